// The console service on a rekordbox library of our own: a row appended to the song history in
// the -wal while the service runs becomes the current track, with five suggestions.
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
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fixtures/rekordbox_fixture.h"

namespace tavelo::rekordbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int _free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The body of the answer to `request` from 127.0.0.1:port, or empty when nothing answers.
std::string _ask(int port, const std::string& req) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[8192];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                out.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    const auto body = out.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : out.substr(body + 4);
}

std::string _get(int port, const std::string& path) {
    return _ask(port, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}

std::string _post(int port, const std::string& path, const std::string& body) {
    return _ask(port, "POST " + path +
                          " HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string _read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t _launch(const std::vector<std::string>& args, const fs::path& home, const fs::path& log) {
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

void _library(fixtures::RekordboxWriter& w, const fs::path& music) {
    const char* keys[] = {"Am", "Em", "C", "G", "Dm", "F"};
    const char* genres[] = {"House", "Deep House", "Tech House"};
    fs::create_directories(music);
    for (int i = 1; i <= 24; ++i) {
        const std::string file = (music / ("t" + std::to_string(i) + ".mp3")).string();
        std::ofstream(file) << "audio";
        w.track({.id = std::to_string(i),
                 .title = "Title " + std::to_string(i),
                 .artist = "Artist " + std::to_string(i % 7),
                 .genre = genres[i % 3],
                 .key = keys[i % 6],
                 .length = 300 + i,
                 .folder_path = file,
                 .bpm = 12000 + 50 * (i % 9)});
    }
}

TEST(Service, NewHistoryRowsInTheLogBecomeTheCurrentTrack) {
    fixtures::TempDir dir;
    fixtures::RekordboxWriter w(dir / "rekordbox" / "master.db");
    _library(w, dir / "music");
    w.write();
    w.start_wal();
    w.history("h1", "s1", "3", "2024-05-01 21:00:00.000 +00:00");  // playing before the start
    w.write();

    const int port = _free_port();
    const fs::path log = dir / "service.log";
    pid_t svc = _launch({"--library-kind", "rekordbox", "--port", std::to_string(port),
                         "--poll-seconds", "0.1", w.path().string()},
                        dir / "home", log);
    auto wait_for = [&](const std::function<bool()>& done) {
        for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
            int status = 0;
            if (waitpid(svc, &status, WNOHANG) != 0) return false;
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    auto state = [&] {
        auto body = _get(port, "/api/state");
        return nlohmann::json::parse(body, nullptr, false);
    };
    ASSERT_TRUE(wait_for([&] { return state().is_object(); })) << _read_text(log);
    EXPECT_TRUE(state()["current"].is_null()) << state().dump();

    w.history("h2", "s1", "17", "2024-05-01 21:05:00.000 +00:00");
    w.write();
    // The current track is set first and its suggestions follow it.
    ASSERT_TRUE(wait_for([&] {
        auto s = state();
        return s.is_object() && s["current"].is_object() && s["current"]["id"] == "17" &&
               !s["suggestions"].empty();
    })) << _read_text(log)
        << state().dump(2);
    const auto s = state();
    EXPECT_EQ(s["current"]["title"], "Title 17");
    EXPECT_EQ(s["suggestions"].size(), 5u) << s.dump(2);

    // A streaming track rekordbox added since the start is looked up and becomes current.
    w.track({.id = "99",
             .title = "Streamed",
             .artist = "Web",
             .folder_path = "tidal:tracks:99",
             .ext_info = R"({"StreamingInfo":{"service":"tidal"}})"});
    w.history("h3", "s1", "99", "2024-05-01 21:10:00.000 +00:00");
    w.write();
    ASSERT_TRUE(wait_for([&] {
        auto st = state();
        return st.is_object() && st["current"].is_object() && st["current"]["id"] == "99";
    })) << _read_text(log)
        << state().dump(2);
    EXPECT_EQ(state()["current"]["title"], "Streamed");

    kill(svc, SIGTERM);
    int status = 0;
    waitpid(svc, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string out = _read_text(log);
    EXPECT_NE(out.find("loading Rekordbox library ..."), std::string::npos) << out;
    EXPECT_NE(out.find("  rekordbox: Artist 3 - Title 17"), std::string::npos) << out;
    EXPECT_NE(out.find("  rekordbox: Web - Streamed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Title 3\n"), std::string::npos) << out;  // already playing at start
}

TEST(Service, TheStatusPageFindsRekordboxAndSwitchesToIt) {
    fixtures::TempDir dir;
    const fs::path home = dir / "home";
    fixtures::RekordboxWriter w(home / "Library/Pioneer/rekordbox/master.db");
    _library(w, dir / "music");
    w.write();
    const fs::path options =
        home / "Library/Application Support/Pioneer/rekordboxAgent/storage/options.json";
    fs::create_directories(options.parent_path());
    std::ofstream(options) << R"({"options":[["db-path",")" << w.path().string() << R"("]]})";

    const int port = _free_port();
    const fs::path log = dir / "service.log";
    // Serato, which this home folder does not have: the service waits in no-library mode.
    pid_t svc = _launch({"--library-kind", "serato", "--port", std::to_string(port)}, home, log);
    nlohmann::json status;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
        status = nlohmann::json::parse(_get(port, "/api/status"), nullptr, false);
        if (status.is_object()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(status.is_object()) << _read_text(log);
    bool found = false;
    for (const auto& k : status["kinds"])
        if (k["name"] == "rekordbox")
            found = k["found"] == true && k["library_file"] == "master.db";
    EXPECT_TRUE(found) << status.dump(2);

    const auto answer = nlohmann::json::parse(
        _post(port, "/api/library_kind", R"({"kind":"rekordbox"})"), nullptr, false);
    EXPECT_EQ(answer["ok"], true) << answer.dump(2) << _read_text(log);
    const auto state = nlohmann::json::parse(_get(port, "/api/state"), nullptr, false);
    EXPECT_EQ(state["library_kind"], "rekordbox") << state.dump(2);

    kill(svc, SIGTERM);
    int exit_status = 0;
    waitpid(svc, &exit_status, 0);
    const std::string out = _read_text(log);
    EXPECT_NE(out.find("loading Rekordbox library ..."), std::string::npos) << out;
    EXPECT_NE(out.find("24 tracks, 24 never played (100%), 0 crates"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavelo::rekordbox
