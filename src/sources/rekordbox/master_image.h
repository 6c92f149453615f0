// The plain SQLite image of rekordbox's encrypted master database and the committed frames of
// the -wal file beside it, held in memory. The files are only read.
//
// Keys are derived once per database salt and passphrase in the process (kept in a small cache);
// `refresh` costs two stat() calls when neither file changed, decrypts only the pages whose
// IV and HMAC changed when the database was rewritten, and only the log's newest committed
// pages when the log changed.
//
// Failures throw RekordboxError with one line for a DJ that names the path (a wrong key, a file
// that is not a rekordbox database, a cut-off file, a page that fails its HMAC);
// library::NotFound when the database file does not exist. After a failed refresh the image is
// in an unspecified state: drop the object. One thread at a time.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sources/rekordbox/sqlcipher_page.h"

namespace tavelo::rekordbox {

class RekordboxError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// "{path} isn't a rekordbox library, or the key is wrong".
std::string not_a_library_message(const std::filesystem::path& path);

// Identity of a file's current contents as far as stat() tells: absent files compare equal.
struct FileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const std::filesystem::path& path);

// Counters for tests and benchmarks: what the image has cost so far.
struct ImageCounters {
    std::uint64_t pages_decrypted = 0;
    std::uint64_t key_derivations = 0;  // this object's share of the process cache's misses
    std::uint64_t refreshes_changed = 0;
};

// The plain image's bytes. Growing keeps the bytes held and leaves new ones uninitialised (the
// image writes every page before SQLite reads it; zero-filling 150 MB costs as much as reading
// it); capacity grows in steps so that a growing log does not copy the image each time.
class PageBuffer {
  public:
    PageBuffer() = default;
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() { return _bytes; }
    const std::uint8_t* data() const { return _bytes; }
    std::size_t size() const { return _size; }
    void resize(std::size_t n);
    void clear() { _size = 0; }

  private:
    std::uint8_t* _bytes = nullptr;
    std::size_t _size = 0, _capacity = 0;
};

class MasterImage {
  public:
    MasterImage(std::filesystem::path db_path, std::string passphrase);
    ~MasterImage();
    MasterImage(const MasterImage&) = delete;
    MasterImage& operator=(const MasterImage&) = delete;

    // Re-reads what changed on disk; true when the plain image changed.
    bool refresh();

    // The plain database (journal mode set to rollback). Valid until the next refresh.
    std::span<std::uint8_t> bytes() { return {_image.data(), _image.size()}; }
    std::size_t size() const { return _image.size(); }
    const std::filesystem::path& path() const { return _db_path; }
    std::filesystem::path wal_path() const;
    const ImageCounters& counters() const { return _counters; }
    // Whether this image reads `path` with `passphrase` (to reuse it for another open).
    bool opened_as(const std::filesystem::path& path, const std::string& passphrase) const {
        return path == _db_path && passphrase == _passphrase;
    }
    // False after a failed refresh: the image holds nothing until the next good one.
    bool usable() const { return _base_pages != 0; }

  private:
    void _load_db();
    void _load_wal();
    void _restore_base();
    void _use_keys(const Salt& salt);
    void _decode_batch(std::span<const std::uint8_t> batch, std::uint32_t start,
                       const std::vector<std::uint32_t>& todo);
    void _forget();

    std::filesystem::path _db_path;
    std::string _passphrase;
    std::shared_ptr<const PageKeys> _keys;
    std::unique_ptr<PageDecoder> _decoder;
    FileStamp _db_stamp, _wal_stamp;
    PageBuffer _image;
    std::uint32_t _base_pages = 0;
    // IV and HMAC of every page of the database file, to spot the pages a write replaced.
    std::vector<std::array<std::uint8_t, RESERVED_SIZE>> _trailers;
    // Base pages the log's pages replaced (restored before the log is applied again).
    std::map<std::uint32_t, std::vector<std::uint8_t>> _saved;
    // Decrypted log pages by page number, with the IV and HMAC they were decrypted from.
    struct WalPlain {
        std::array<std::uint8_t, RESERVED_SIZE> trailer;
        std::vector<std::uint8_t> page;
    };
    std::map<std::uint32_t, WalPlain> _wal_cache;
    ImageCounters _counters;
};

}  // namespace tavelo::rekordbox
