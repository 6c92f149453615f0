// The console service on a djay library, as a program: it loads the library djay keeps under
// the Music folder, follows history items appended while it runs (a library track, then a
// streaming track it adds live), and switches to djay from the status page when djay is found.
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
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fixtures/loopback.h"
#include "djay/sample_library.h"
#include "fixtures/temp_dir.h"

using namespace tavelo::djay_test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using tavelo::fixtures::free_port;


// One HTTP/1.0 exchange with 127.0.0.1; the body of the answer, or empty when nothing answers.
std::string http(int port, const std::string& method, const std::string& path,
                 const std::string& body = {}) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return {};
    }
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    req += "\r\n" + body;
    (void)!write(fd, req.data(), req.size());
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    const auto p = out.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : out.substr(p + 4);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_pages(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* page : {"phone.html", "overlay.html", "status.html"})
        std::ofstream(dir / page) << "<!doctype html><title>" << page << "</title>";
}

class Service {
  public:
    Service(const std::vector<std::string>& args, const fs::path& home, fs::path log)
        : _log(std::move(log)) {
        _pid = fork();
        if (_pid == 0) {
            int out = open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<std::string> copy = args;
            std::string program = TAVELO_SERVER_BIN;
            std::vector<char*> argv{program.data()};
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::string home_var = "HOME=" + home.string();
            char* env[] = {home_var.data(), nullptr};
            execve(program.c_str(), argv.data(), env);
            _exit(127);
        }
    }
    ~Service() {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
    std::string log() const { return read_text(_log); }
    bool running() const { return waitpid(_pid, nullptr, WNOHANG) == 0; }

  private:
    pid_t _pid = -1;
    fs::path _log;
};

// Polls `done` every 20 ms while the service runs, for at most 30 seconds.
template <class Fn>
bool eventually(const Service& svc, Fn&& done) {
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        if (!svc.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Installed {
    tavelo::fixtures::TempDir dir;
    fs::path home = dir / "home";
    SampleLibrary lib;
    Installed() {
        write_pages(dir / "ui");
        lib = write_sample_library(home / "Music" / "djay" / "djay Media Library");
    }
};

TEST(DjayService, FollowsHistoryItemsAppendedWhileItRuns) {
    Installed inst;
    const int port = free_port();
    Service svc({"--ui", (inst.dir / "ui").string(), "--port", std::to_string(port),
                 "--library-kind", "djay", "--poll-seconds", "0.05"},
                inst.home, inst.dir / "service.log");
    ASSERT_TRUE(eventually(svc, [&] { return !http(port, "GET", "/api/status").empty(); }))
        << svc.log();
    const json status = json::parse(http(port, "GET", "/api/status"));
    EXPECT_EQ(status["library_kind"], "djay");
    EXPECT_EQ(status["tracks"], 2);

    tavelo::fixtures::DjayFixture djay(inst.lib.db);
    // The poller's first look only notes where the history stands; until the service shows a
    // track, each new item could still be that first look's, so append until one is taken.
    double start = 5000;
    ASSERT_TRUE(eventually(svc, [&] {
        if (http(port, "GET", "/nowplaying.txt").find("Kim - Night Drive") != std::string::npos)
            return true;
        djay.history_item(
            {.session = "s9", .title = "Night Drive", .artist = "Kim", .start = start += 10});
        return false;
    })) << svc.log();

    // A streaming title djay learnt after the load becomes a live track.
    djay.history_item({.session = "s9", .title = "Cloud Song", .artist = "Sky", .start = 9000});
    ASSERT_TRUE(eventually(svc, [&] {
        return http(port, "GET", "/nowplaying.txt").find("Sky - Cloud Song") != std::string::npos;
    })) << svc.log();
    // The watcher prints its line just after it sets the track.
    EXPECT_TRUE(eventually(svc, [&] {
        return svc.log().find("  djay: Sky - Cloud Song") != std::string::npos;
    })) << svc.log();
    const std::string log = svc.log();
    EXPECT_NE(log.find("loading djay Pro library ..."), std::string::npos) << log;
    EXPECT_NE(log.find("  djay: Kim - Night Drive"), std::string::npos) << log;
}

TEST(DjayService, StatusFindsDjayAndSwitchesToIt) {
    Installed inst;
    const int port = free_port();
    // Started on Serato, which is not installed here: no library until one is chosen.
    Service svc({"--ui", (inst.dir / "ui").string(), "--port", std::to_string(port),
                 "--library-kind", "serato"},
                inst.home, inst.dir / "service.log");
    ASSERT_TRUE(eventually(svc, [&] { return !http(port, "GET", "/api/status").empty(); }))
        << svc.log();
    json status = json::parse(http(port, "GET", "/api/status"));
    bool listed = false;
    for (const auto& k : status["kinds"])
        if (k["name"] == "djay") {
            listed = true;
            EXPECT_EQ(k["found"], true) << k;
            EXPECT_EQ(k["display_name"], "djay Pro");
        }
    EXPECT_TRUE(listed) << status;

    const json answer =
        json::parse(http(port, "POST", "/api/library_kind", json{{"kind", "djay"}}.dump()));
    EXPECT_EQ(answer, (json{{"ok", true}, {"kind", "djay"}, {"switched", true}})) << svc.log();
    status = json::parse(http(port, "GET", "/api/status"));
    EXPECT_EQ(status["library_kind"], "djay");
    EXPECT_EQ(status["tracks"], 2);
}

}  // namespace
