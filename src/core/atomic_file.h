// Our own files are written whole: the bytes go to a temporary sibling ("<name>.tmp" plus a
// unique suffix so concurrent writers never share one), are flushed to disk, and the sibling is
// renamed over the target. Readers see the old file or the new one, never a part.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::core {

// Creates missing parent folders. Throws std::runtime_error with the path and reason on failure;
// the target is then unchanged and no temporary file is left behind. `mode` is the new file's
// permission bits (before the umask); files that may hold account keys pass 0600.
void write_file_atomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644);

// The same for a file that must not exist yet: answers false, writing nothing, when `path` is
// taken (by a file, a folder or a link), and never replaces what another writer put there
// meanwhile. Needs a file system with hard links (every one our home data folder lives on).
bool write_new_file_atomic(const std::filesystem::path& path, std::string_view data,
                           unsigned mode = 0644);

// The same for a file made piece by piece, so that a large one need not be held in memory whole:
// write() appends to the temporary sibling, commit() flushes it and renames it over the target.
// Destroyed without commit() (a failure on the way), it removes the sibling and the target stays
// as it was. Throws as write_file_atomic does. One thread at a time.
class AtomicFileWriter {
  public:
    explicit AtomicFileWriter(const std::filesystem::path& path, unsigned mode = 0644);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view data);
    // Waits until what was written is on the disk, so that a commit() after it has little left
    // to do; the file is not yet put in place.
    void flush();
    void commit();
    // Bytes written so far.
    std::uint64_t size() const { return _size; }

  private:
    std::filesystem::path _path, _tmp;
    int _fd = -1;
    std::uint64_t _size = 0;
    std::uint64_t _started = 0;  // bytes whose writing to the disk has been started
};

// The whole file, or absent when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace tavelo::core
