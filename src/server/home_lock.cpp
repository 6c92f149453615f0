/*
 * Guards a home folder with a non-blocking flock and publishes who holds it. acquire() opens the
 * lock file and ties the descriptor to a HomeLock, whose lifetime is the lock's. The holder then
 * calls announce() to write the details file, which running_service() reads without taking the
 * lock, so a refused process can say where the other one is.
 */
#include "server/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/atomic_file.h"

namespace tavelo::server {

std::unique_ptr<HomeLock> HomeLock::acquire(const std::filesystem::path& folder) {
    std::error_code ec;
    // An error here is not checked, because a folder that is still missing makes the open() below
    // fail, and that throws.
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / HOME_LOCK_FILE;
    // O_CLOEXEC keeps programs started by this service from inheriting the descriptor, which would
    // hold the lock after the service had gone.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("couldn't open " + path.string() + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close() may overwrite it.
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw std::runtime_error("couldn't lock " + path.string() + ": " + std::strerror(err));
    }
    return std::unique_ptr<HomeLock>(new HomeLock(folder, fd));
}

HomeLock::~HomeLock() {
    // What the file says is true only while the lock is held.
    std::error_code ec;
    // The file goes before the lock does. In the other order a new holder could announce itself in
    // between and lose its file to this removal.
    std::filesystem::remove(_folder / RUNNING_FILE, ec);
    close(_fd);
}

void HomeLock::announce(int port, const std::string& running_in) const {
    const nlohmann::json j = {
        {"port", port}, {"pid", static_cast<long>(getpid())}, {"running_in", running_in}};
    try {
        core::write_file_atomic(_folder / RUNNING_FILE, j.dump(2) + "\n");
    } catch (const std::exception&) {
        // Only the refusal of a second service loses its detail.
    }
}

std::optional<RunningService> running_service(const std::filesystem::path& folder) {
    auto text = core::read_file(folder / RUNNING_FILE);
    if (!text) return std::nullopt;
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object and so gives an absent result. A field that is missing or of the wrong type keeps its
    // default.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    RunningService r;
    if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) r.port = *it;
    if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) r.pid = *it;
    if (auto it = j.find("running_in"); it != j.end() && it->is_string()) r.running_in = *it;
    return r;
}

}  // namespace tavelo::server
