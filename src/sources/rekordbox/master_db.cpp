/*
 * Serves a decrypted database image to SQLite as an in-memory connection and hands images on
 * between successive openings. Opening takes over the parked image if path and passphrase match,
 * refreshes it, then attaches a connection that reads the image's own bytes. A changed image
 * therefore needs a fresh attach.
 */
#include "sources/rekordbox/master_db.h"

#include <mutex>

namespace tavelo::rekordbox {
namespace {

std::mutex g_parked_lock;
std::unique_ptr<MasterImage> g_parked;

std::unique_ptr<MasterImage> _take_parked(const std::filesystem::path& path,
                                          const std::string& passphrase) {
    std::lock_guard lock(g_parked_lock);
    // Moving out empties the slot, so two openings never share an image; a mismatch leaves the
    // parked one in place.
    if (g_parked && g_parked->opened_as(path, passphrase)) return std::move(g_parked);
    return nullptr;
}

}  // namespace

MasterDb::MasterDb(const std::filesystem::path& path, const std::string& passphrase, Keep keep)
    : _image(_take_parked(path, passphrase)), _keep(keep) {
    if (_image)
        _image->refresh();
    else
        _image = std::make_unique<MasterImage>(path, passphrase);
    _attach();
}

MasterDb::~MasterDb() {
    // Close before parking: another thread may take the image at once and rewrite the bytes this
    // connection reads.
    _db.close();
    if (_keep != Keep::park_on_close || !_image->usable()) return;
    std::lock_guard lock(g_parked_lock);
    g_parked = std::move(_image);
}

void MasterDb::drop_parked() {
    // Declared before the lock, so the image is freed after the lock is released.
    std::unique_ptr<MasterImage> dropped;
    std::lock_guard lock(g_parked_lock);
    dropped = std::move(g_parked);
}

bool MasterDb::refresh() {
    bool changed = false;
    try {
        changed = _image->refresh();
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
    auto bytes = _image->bytes();
    // Without the FREEONCLOSE flag SQLite borrows the buffer, which the image still owns and
    // frees.
    const int rc = sqlite3_deserialize(
        _db.handle(), "main", bytes.data(), static_cast<sqlite3_int64>(bytes.size()),
        static_cast<sqlite3_int64>(bytes.size()), SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) {
        _db.close();
        throw RekordboxError(not_a_library_message(_image->path()));
    }
    // A decrypted page that is not a database page shows here, not as garbage rows later.
    try {
        _db.exec("PRAGMA query_only = 1");
        auto st = _db.prepare("SELECT count(*) FROM sqlite_master");
        st.step();
    } catch (const core::SqliteError&) {
        _db.close();
        throw RekordboxError(not_a_library_message(_image->path()));
    }
}

}  // namespace tavelo::rekordbox
