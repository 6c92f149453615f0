#include "sources/rekordbox/master_db.h"

namespace tavelo::rekordbox {

MasterDb::MasterDb(const std::filesystem::path& path, const std::string& passphrase)
    : _image(path, passphrase) {
    _attach();
}

bool MasterDb::refresh() {
    // The connection reads the image in place: close it before the image changes under it.
    bool changed = false;
    try {
        changed = _image.refresh();
    } catch (...) {
        _db.close();  // the image it read is gone
        throw;
    }
    if (changed) _attach();
    return changed;
}

void MasterDb::_attach() {
    _db.close();
    _db = core::Db(":memory:", core::Db::Mode::ReadOnly);
    auto bytes = _image.bytes();
    const int rc = sqlite3_deserialize(_db.handle(), "main", bytes.data(),
                                       static_cast<sqlite3_int64>(bytes.size()),
                                       static_cast<sqlite3_int64>(bytes.size()),
                                       SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) {
        _db.close();
        throw RekordboxError(not_a_library_message(_image.path()));
    }
    // A decrypted page that is not a database page shows here, not as garbage rows later.
    try {
        _db.exec("PRAGMA query_only = 1");
        auto st = _db.prepare("SELECT count(*) FROM sqlite_master");
        st.step();
    } catch (const core::SqliteError&) {
        _db.close();
        throw RekordboxError(not_a_library_message(_image.path()));
    }
}

}  // namespace tavelo::rekordbox
