// rekordbox's master database opened read-only from its decrypted image in memory
// (sqlite3_deserialize), with the committed -wal frames applied.
//
// Opening the same database again is cheap: a closed MasterDb leaves its image in a one-slot
// process cache, and the next open of that path with that passphrase takes it over and only
// brings it up to date (two stat() calls when the files did not change). The long-lived poller
// keeps its image for itself (`Keep::own`).
//
// `refresh` brings the connection up to date with the files; statements prepared before a
// refresh that returned true must not be used after it. Throws as MasterImage does. One thread
// at a time per object; objects on different threads are independent.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/sqlite.h"
#include "sources/rekordbox/master_image.h"

namespace tavelo::rekordbox {

class MasterDb {
  public:
    enum class Keep { park_on_close, own };

    MasterDb(const std::filesystem::path& path, const std::string& passphrase,
             Keep keep = Keep::park_on_close);
    ~MasterDb();
    MasterDb(const MasterDb&) = delete;
    MasterDb& operator=(const MasterDb&) = delete;

    // True when the files changed and the connection now reads the new contents.
    bool refresh();

    core::Db& db() { return _db; }
    const MasterImage& image() const { return *_image; }
    const std::filesystem::path& path() const { return _image->path(); }

    // Frees the parked image, if any (when the service stops).
    static void drop_parked();

  private:
    void _attach();

    std::unique_ptr<MasterImage> _image;
    Keep _keep;
    core::Db _db;
};

}  // namespace tavelo::rekordbox
