// The console service as a program: start-up lines, a refused second instance, a clean stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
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
    // Every play counts in the night's list, so two quick picks are two tracks.
    const std::vector<std::string> args = {
        "--ui", (dir / "ui").string(),  "--port", std::to_string(port), "--setlist-min-play-s",
        "0",    demo_library().string()};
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

    httplib::Client cli("127.0.0.1", port);
    auto found = cli.Get("/api/search?q=an");
    ASSERT_TRUE(found && found->status == 200);
    const auto hits = nlohmann::json::parse(found->body);
    ASSERT_GE(hits.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto picked =
            cli.Post("/api/pick", nlohmann::json{{"id", hits[i]["id"]}}.dump(), "application/json");
        ASSERT_TRUE(picked && picked->status == 200);
    }

    kill(first, SIGINT);
    EXPECT_EQ(wait_exit(first), 0);
    const std::string out = read_text(dir / "first.log");
    // The night's list outlives the service: its text and CSV, named after the night's start.
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir / "home" / ".tavelo" / "sets"))
        kept.push_back(e.path());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u) << out;
    EXPECT_EQ(kept[0].extension(), ".csv");
    EXPECT_EQ(kept[1].extension(), ".txt");
    EXPECT_EQ(kept[0].stem(), kept[1].stem());
    EXPECT_TRUE(std::regex_match(kept[0].stem().string(), std::regex(R"(\d{4}-\d\d-\d\d-\d{4})")));
    const std::string text = read_text(kept[1]);
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(text.find(hits[i]["title"].get<std::string>()), std::string::npos) << text;
    EXPECT_NE(out.find("    " + kept[1].string() + "\n"), std::string::npos) << out;
    const std::string p = std::to_string(port);
    for (const std::string& line : std::vector<std::string>{
             "loading Serato library ...", "  On this computer:    http://localhost:" + p,
             "  Streaming overlay:   http://localhost:" + p + "/overlay",
             "  The phone must be on the same Wi-Fi network as this computer.",
             "Press Ctrl-C here to stop Tavelo.", "\nstopped\n"})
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
