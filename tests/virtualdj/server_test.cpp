// The console service on a VirtualDJ library follows a play appended to the newest history file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures/loopback.h"
#include "core/atomic_file.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"

namespace fs = std::filesystem;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;

namespace {

using tavelo::fixtures::free_port;
using tavelo::fixtures::answers;



pid_t launch(const std::vector<std::string>& args, const fs::path& home, const fs::path& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::string program = TAVELO_SERVER_PROGRAM;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{program.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home_var = "HOME=" + home.string();
        char* env[] = {home_var.data(), nullptr};
        execve(program.c_str(), argv.data(), env);
        _exit(127);
    }
    return pid;
}

std::string log_of(const fs::path& p) { return tavelo::core::read_file(p).value_or(""); }

// Waits (up to a minute) for `done`, failing early when the service has exited.
template <typename F>
bool wait_for(pid_t pid, F&& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(VirtualDJService, FollowsALineAppendedToTheNewestHistoryFile) {
    TempDir dir;
    VdjHome home(dir / "user" / "VirtualDJ");
    home.settings();
    home.database(
        {{.path = "/m/a.mp3", .author = "Opener", .title = "First", .bpm = "124", .length = "300"},
         {.path = "/m/b.mp3",
          .author = "Closer",
          .title = "Second",
          .bpm = "126",
          .length = "280"}});
    auto day = home.history("2026/12/20.m3u", {{.path = "/m/a.mp3", .start = 1000}});

    const int port = free_port();
    const fs::path log = dir / "service.log";
    pid_t svc = launch(
        {"--port", std::to_string(port), "--library-kind", "virtualdj", home.folder().string()},
        dir / "user", log);
    ASSERT_TRUE(wait_for(svc, [&] { return answers(port); })) << log_of(log);
    EXPECT_NE(log_of(log).find("loading VirtualDJ library ..."), std::string::npos) << log_of(log);

    // The first play may be met by the watcher's first look; the second comes after it for sure.
    auto play = [&](const std::string& path, const std::string& display) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::ofstream(day, std::ios::app) << "#EXTVDJ:<lastplaytime>" << now << "</lastplaytime>\n"
                                          << path << "\n";
        return wait_for(
            svc, [&] { return log_of(log).find("  virtualdj: " + display) != std::string::npos; });
    };
    const bool second = play("/m/b.mp3", "Closer - Second");
    // The play that had ended before the service started was not reported.
    EXPECT_EQ(log_of(log).find("  virtualdj: Opener - First"), std::string::npos) << log_of(log);
    const bool first_again = second && play("/m/a.mp3", "Opener - First");
    kill(svc, SIGTERM);
    int status = 0;
    waitpid(svc, &status, 0);
    EXPECT_TRUE(second) << log_of(log);
    EXPECT_TRUE(first_again) << log_of(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log_of(log);
}
