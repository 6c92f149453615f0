// One service per home data folder. Two services on one home would write one learning store and
// one config.json, so a service holds an flock on `tavelo.lock` there for as long as it runs; the
// kernel releases it when the process ends, however it ends, so a crash leaves no stale lock.
// Beside it, `tavelo.running.json` (written whole) says where the holder is ({"port", "pid",
// "running_in"}), for the message that refuses a second one.
//
// A lock is one open file description: a second HomeLock on the same folder in the same process
// is refused too. Any thread; a HomeLock belongs to one owner.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavelo::server {

inline constexpr const char* HOME_LOCK_FILE = "tavelo.lock";
inline constexpr const char* RUNNING_FILE = "tavelo.running.json";

// Where the running service is, as the holder wrote it.
struct RunningService {
    int port = 0;  // 0: not known yet (the holder has not bound its port)
    long pid = 0;
    std::string running_in;  // "terminal", "tray", or empty when unknown
};

class HomeLock {
  public:
    // Takes the lock on `folder` (created when missing). Absent when another process holds it;
    // throws std::runtime_error when the lock file cannot be opened.
    static std::unique_ptr<HomeLock> acquire(const std::filesystem::path& folder);
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;

    // Records where this service is; a failure to write is ignored (the lock still holds).
    void announce(int port, const std::string& running_in) const;

  private:
    HomeLock(std::filesystem::path folder, int fd) : _folder(std::move(folder)), _fd(fd) {}
    std::filesystem::path _folder;
    int _fd;
};

// What the holder of the lock on `folder` wrote, or absent when nothing readable is there.
std::optional<RunningService> running_service(const std::filesystem::path& folder);

}  // namespace tavelo::server
