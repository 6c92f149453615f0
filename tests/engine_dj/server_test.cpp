// The console service on a unit cache of two drives: suggestions name tracks of both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fixtures/loopback.h"
#include "engine_dj_support.h"

namespace tavelo::engine_dj {
namespace {

using tavelo::fixtures::free_port;

namespace fs = std::filesystem;

int loopback_socket(int port, bool bind_only) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = bind_only ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)
                             : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}


// One request on its own connection; the whole answer, headers included.
std::string http(int port, const std::string& method, const std::string& path,
                 const std::string& body = {}) {
    int fd = loopback_socket(port, false);
    if (fd < 0) return {};
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    req += "\r\n" + body;
    ::send(fd, req.data(), req.size(), 0);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    ::close(fd);
    return out;
}

nlohmann::json json_body(const std::string& answer) {
    auto at = answer.find("\r\n\r\n");
    return nlohmann::json::parse(at == std::string::npos ? "" : answer.substr(at + 4), nullptr,
                                 false);
}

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

// Stops the service (SIGINT) when the test ends, however it ends; `stop` gives its exit status.
class Running {
  public:
    explicit Running(pid_t pid) : _pid(pid) {}
    ~Running() { stop(); }
    pid_t pid() const { return _pid; }
    int stop() {
        if (_pid <= 0) return _status;
        kill(_pid, SIGINT);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = 0;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return _status;
    }

  private:
    pid_t _pid;
    int _status = -1;
};

std::vector<std::string> suggestion_ids(const nlohmann::json& snapshot) {
    std::vector<std::string> ids;
    for (const auto& s : snapshot.at("suggestions")) ids.push_back(s.at("id").get<std::string>());
    return ids;
}

TEST(Service, SuggestsFromBothDrivesOfTheUnitCache) {
    testing::TempHome home;
    const fs::path cache = testing::mixable_unit_cache(home / ".tavelo", 3, 30);
    const int port = free_port();
    const fs::path log = home / "service.log";
    Running svc(launch({"--library-kind", "engine", "--port", std::to_string(port), cache.string()},
                       home.path(), log));
    bool up = false;
    for (int i = 0; i < 6000 && !up; ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(svc.pid(), &status, WNOHANG), 0) << fixtures::read_text_file(log);
        up = !http(port, "GET", "/api/status").empty();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << fixtures::read_text_file(log);

    const std::regex source_id("[01]:[0-9]+");
    const std::string answer = http(port, "POST", "/api/pick", R"({"id": "0:1"})");
    auto first = json_body(answer);
    ASSERT_TRUE(first.is_object()) << answer << fixtures::read_text_file(log);
    EXPECT_EQ(first["current"]["id"], "0:1");
    auto ids = suggestion_ids(first);
    ASSERT_EQ(ids.size(), 5u);
    bool other_drive = false;
    for (const auto& id : ids) {
        EXPECT_TRUE(std::regex_match(id, source_id)) << id;
        other_drive = other_drive || id.rfind("1:", 0) == 0;
    }
    EXPECT_TRUE(other_drive) << "the second drive has 30 of the 32 candidates";

    auto second = json_body(http(port, "POST", "/api/pick", R"({"id": "1:7"})"));
    EXPECT_EQ(second["current"]["id"], "1:7");
    EXPECT_EQ(second["current"]["artist"], "SD Artist 7");
    EXPECT_EQ(suggestion_ids(second).size(), 5u);

    EXPECT_EQ(svc.stop(), 0);
    const std::string out = fixtures::read_text_file(log);
    EXPECT_NE(out.find("loading Engine DJ library (from the unit's drives) ..."), std::string::npos)
        << out;
    EXPECT_NE(out.find("33 tracks"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavelo::engine_dj
