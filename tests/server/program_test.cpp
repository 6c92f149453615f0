// The console service as a program: start-up lines, a refused second instance, a clean stop.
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
#include <sstream>
#include <thread>

#include "fixtures/loopback.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

using tavelo::fixtures::answers;
using tavelo::fixtures::free_port;

// Runs the service with its own HOME; standard output and error go to `log`.
pid_t launch(const std::vector<std::string>& args, const std::filesystem::path& home,
             const std::filesystem::path& log) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> argv;
        std::string program = TAVELO_SERVER_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home_var = "HOME=" + home.string();
        char* env[] = {home_var.data(), nullptr};
        execve(program.c_str(), argv.data(), env);
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Program, ASecondInstanceIsRefusedAndCtrlCStopsTheFirst) {
    TempDir dir;
    write_test_pages(dir / "ui");
    const int port = free_port();
    const std::vector<std::string> args = {"--ui", (dir / "ui").string(), "--port",
                                           std::to_string(port), demo_library().string()};
    pid_t first = launch(args, dir / "home", dir / "first.log");
    // Wait for the first to listen (or to die).
    for (int i = 0; i < 6000 && !answers(port); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(first, &status, WNOHANG), 0) << read_text(dir / "first.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(answers(port)) << read_text(dir / "first.log");

    pid_t second = launch(args, dir / "home2", dir / "second.log");
    EXPECT_NE(wait_exit(second), 0);
    const std::string refused = read_text(dir / "second.log");
    EXPECT_NE(refused.find("Tavelo is already running - it's in your menu bar / system tray."),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("loading"), std::string::npos) << refused;  // refused before loading
    EXPECT_FALSE(std::filesystem::exists(dir / "home2" / ".tavelo"));

    kill(first, SIGINT);
    EXPECT_EQ(wait_exit(first), 0);
    const std::string out = read_text(dir / "first.log");
    const std::string p = std::to_string(port);
    for (const std::string& line : std::vector<std::string>{
             "loading Serato library ...", "  On this computer:    http://localhost:" + p,
             "  Streaming overlay:   http://localhost:" + p + "/overlay",
             "  The phone must be on the same Wi-Fi network as this computer.",
             "Press Ctrl-C here to stop Tavelo.", "\n\nstopped\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("  On your phone:       http://"), std::string::npos) << out;
}

TEST(Program, SigtermStopsAndAMissingPageFailsTheStart) {
    TempDir dir;
    write_test_pages(dir / "ui");
    const int port = free_port();
    // No library under the empty home: the service starts without one.
    pid_t svc = launch(
        {"--ui", (dir / "ui").string(), "--port", std::to_string(port), "--library-kind", "serato"},
        dir / "home", dir / "run.log");
    for (int i = 0; i < 6000 && !answers(port); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(svc, &status, WNOHANG), 0) << read_text(dir / "run.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(svc, SIGTERM);
    EXPECT_EQ(wait_exit(svc), 0);
    const std::string out = read_text(dir / "run.log");
    EXPECT_NE(out.find("  no DJ library found -- open http://localhost:" + std::to_string(port) +
                       "/status and browse for it manually"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("stopped"), std::string::npos) << out;

    std::filesystem::remove(dir / "ui" / "overlay.html");
    pid_t broken = launch({"--ui", (dir / "ui").string(), "--port", std::to_string(port)},
                          dir / "home", dir / "broken.log");
    EXPECT_NE(wait_exit(broken), 0);
    EXPECT_NE(read_text(dir / "broken.log").find("overlay.html"), std::string::npos);
}

}  // namespace
}  // namespace tavelo::testing
