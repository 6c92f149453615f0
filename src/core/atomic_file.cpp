#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavelo::core {
namespace fs = std::filesystem;

namespace {
std::string _unique_suffix() {
    static std::atomic<unsigned long> counter{0};
    return std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}
[[noreturn]] void _fail(const fs::path& path, const std::string& what) {
    throw std::runtime_error("could not write " + path.string() + ": " + what);
}
}  // namespace

void write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) _fail(path, ec.message());
    }
    fs::path tmp = path;
    tmp += ".tmp." + _unique_suffix();
    int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) _fail(path, std::strerror(errno));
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
    // The descriptor is closed whether or not the flush worked; either failing fails the write.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        std::string why = std::strerror(synced != 0 ? synced : closed);
        ::unlink(tmp.c_str());
        _fail(path, why);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        ::unlink(tmp.c_str());
        _fail(path, why);
    }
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
