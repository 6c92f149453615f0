/*
 * Compares the executable's folder with the install folder, and swaps the descriptors under stdout
 * and stderr for an appending log file.
 */
#include "desktop/desktop_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace tavelo::desktop {

namespace fs = std::filesystem;

bool running_installed() {
#ifdef TAVELO_INSTALL_BINDIR
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return !ec && self.parent_path() == fs::path(TAVELO_INSTALL_BINDIR);
#else
    return false;
#endif
}

bool redirect_console_to_log(const fs::path& data_folder) {
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    const fs::path log = data_folder / "desktop.log";
    // For a missing log file_size sets ec, so the second test prevents a rename on the first run.
    if (fs::file_size(log, ec) > DESKTOP_LOG_MAX_BYTES && !ec)
        fs::rename(log, data_folder / "desktop.log.1", ec);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // Text still buffered belongs to the old console and must go out before the descriptors
    // change.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Line by line, so a crash keeps what was printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}

}  // namespace tavelo::desktop
