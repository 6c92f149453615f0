#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tavelo::core {
namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t EARLY_WRITE_BYTES = 8 << 20;

std::string _unique_suffix() {
    static std::atomic<unsigned long> counter{0};
    return std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}
[[noreturn]] void _fail(const fs::path& path, const std::string& what) {
    throw std::runtime_error("could not write " + path.string() + ": " + what);
}
}  // namespace

namespace {
// A fresh temporary sibling of `path` (parent folders made), open for writing.
int _open_temp(const fs::path& path, unsigned mode, fs::path& tmp) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) _fail(path, ec.message());
    }
    tmp = path;
    tmp += ".tmp." + _unique_suffix();
    int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) _fail(path, std::strerror(errno));
    return fd;
}

// All of `data` to `fd`; on failure the descriptor is closed, the sibling removed, and it throws.
void _write_all(int fd, const fs::path& tmp, const fs::path& path, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string why = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            _fail(path, why);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Flushes and closes `fd`; the descriptor is closed whether or not the flush worked, and either
// failing fails the write (the sibling removed).
void _finish(int fd, const fs::path& tmp, const fs::path& path) {
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        std::string why = std::strerror(synced != 0 ? synced : closed);
        ::unlink(tmp.c_str());
        _fail(path, why);
    }
}

void _rename_over(const fs::path& tmp, const fs::path& path) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(tmp.c_str());
        _fail(path, why);
    }
}

// Writes `data` to a fresh temporary sibling of `path`, flushed to disk; answers its path.
fs::path _write_temp(const fs::path& path, std::string_view data, unsigned mode) {
    fs::path tmp;
    const int fd = _open_temp(path, mode, tmp);
    _write_all(fd, tmp, path, data);
    _finish(fd, tmp, path);
    return tmp;
}
}  // namespace

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
    _rename_over(_write_temp(path, data, mode), path);
}

AtomicFileWriter::AtomicFileWriter(const fs::path& path, unsigned mode)
    : _path(path), _fd(_open_temp(path, mode, _tmp)) {}

AtomicFileWriter::~AtomicFileWriter() {
    if (_fd < 0) return;
    ::close(_fd);
    ::unlink(_tmp.c_str());
}

void AtomicFileWriter::write(std::string_view data) {
    if (_fd < 0) _fail(_path, "already finished");
    const int fd = std::exchange(_fd, -1);  // a failed write closes it
    _write_all(fd, _tmp, _path, data);
    _fd = fd;
    _size += data.size();
    // Starts writing what has piled up to the disk without waiting for it, so that the flush at
    // commit() finds little left to do. Only a hint: a file system without it loses nothing.
    if (_size - _started >= EARLY_WRITE_BYTES) {
        (void)::sync_file_range(_fd, static_cast<off_t>(_started),
                                static_cast<off_t>(_size - _started), SYNC_FILE_RANGE_WRITE);
        _started = _size;
    }
}

void AtomicFileWriter::flush() {
    if (_fd < 0) _fail(_path, "already finished");
    if (::fdatasync(_fd) == 0) return;
    const std::string why = std::strerror(errno);
    ::close(std::exchange(_fd, -1));
    ::unlink(_tmp.c_str());
    _fail(_path, why);
}

void AtomicFileWriter::commit() {
    if (_fd < 0) _fail(_path, "already finished");
    _finish(std::exchange(_fd, -1), _tmp, _path);
    _rename_over(_tmp, _path);
}

// A hard link, unlike a rename, fails when the name is taken, so the check and the write are one
// step.
bool write_new_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
    const fs::path tmp = _write_temp(path, data, mode);
    const int linked = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(tmp.c_str());
    if (linked == EEXIST) return false;
    if (linked != 0) _fail(path, std::strerror(linked));
    return true;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

}  // namespace tavelo::core
