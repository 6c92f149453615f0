// rekordbox's master database opened read-only from its decrypted image in memory
// (sqlite3_deserialize), with the committed -wal frames applied.
//
// `refresh` brings the connection up to date with the files (cheap when they did not change);
// statements prepared before a refresh that returned true must not be used after it. Throws as
// MasterImage does. One thread at a time.
#pragma once
#include <filesystem>
#include <string>

#include "core/sqlite.h"
#include "sources/rekordbox/master_image.h"

namespace tavelo::rekordbox {

class MasterDb {
public:
    MasterDb(const std::filesystem::path& path, const std::string& passphrase);
    MasterDb(const MasterDb&) = delete;
    MasterDb& operator=(const MasterDb&) = delete;

    // True when the files changed and the connection now reads the new contents.
    bool refresh();

    core::Db& db() { return _db; }
    const MasterImage& image() const { return _image; }
    const std::filesystem::path& path() const { return _image.path(); }

private:
    void _attach();

    MasterImage _image;
    core::Db _db;
};

}  // namespace tavelo::rekordbox
