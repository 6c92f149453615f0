// The service under hostile clients: floods of headers, crowds of slow connections, deeply nested
// bodies and numbers at the edges of their types. After each, ordinary clients are served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>

#include "core/atomic_file.h"
#include "core/json_depth.h"
#include "library/normalize.h"
#include "server/brain.h"
#include "server/http_checks.h"
#include "server/http_server.h"
#include "server/settings.h"
#include "server_fixture.h"
#include "sources/serato/demo_library.h"
#include "suggest/pair_scores.h"

namespace tavelo::testing {
namespace {

using nlohmann::json;

long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// A connection to 127.0.0.1:port from `from` (any 127.x.y.z address).
int connect_from(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what the server sends until it closes the connection (or 10 s pass).
std::string read_to_close(int fd) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}

class Attack : public ::testing::Test {
  protected:
    void SetUp() override {
        server::Settings s;
        s.PORT = 0;
        h = std::make_unique<ServiceHarness>(s);
        brain = h->svc->start(demo_library().string());
        ASSERT_TRUE(brain);
        port = h->svc->port();
    }
    // An ordinary client on this computer gets the state.
    void expect_served() {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(5, 0);
        auto r = c.Get("/api/state");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_TRUE(json::parse(r->body, nullptr, false).is_object());
    }
    httplib::Result post(const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        return c.Post(path.c_str(), body, "application/json");
    }
    std::unique_ptr<ServiceHarness> h;
    std::shared_ptr<server::Brain> brain;
    int port = 0;
};

// 200 connections each send headers that never end: each is answered 431 and closed once past the
// header limit, and memory stays flat. A finished request with too many headers is refused too.
TEST_F(Attack, HeaderFloodIsCutOffAtTheLimit) {
    const long before = rss_kb();
    constexpr int CONNECTIONS = 200;
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int i = 0; i < CONNECTIONS; ++i)
        senders.emplace_back([&] {
            int fd = connect_from("127.0.0.1", port);
            if (fd < 0) return;
            std::string chunk = "GET /api/state HTTP/1.1\r\nHost: localhost\r\n";
            for (int k = 0; k < 2000; ++k) chunk += "X-Flood-" + std::to_string(k) + ": y\r\n";
            // Up to 1 MB of headers; the server stops reading long before.
            for (std::size_t sent = 0; sent < (1u << 20);) {
                ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            shutdown(fd, SHUT_WR);
            if (read_to_close(fd).starts_with("HTTP/1.1 431")) ++refused;
            close(fd);
        });
    for (auto& t : senders) t.join();
    EXPECT_GT(refused, 0);
    EXPECT_LT(rss_kb() - before, 300 * 1024);

    std::string many = "GET /api/state HTTP/1.1\r\nHost: localhost\r\n";
    for (std::size_t k = 0; k <= server::HTTP_MAX_HEADERS; ++k)
        many += "X-" + std::to_string(k) + ": y\r\n";
    int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    send(fd, (many + "\r\n").data(), many.size() + 2, MSG_NOSIGNAL);
    EXPECT_TRUE(read_to_close(fd).starts_with("HTTP/1.1 431"));
    close(fd);
    // A long URL, likewise.
    fd = connect_from("127.0.0.1", port);
    std::string url =
        "GET /api/state?x=" + std::string(server::HTTP_MAX_URL_BYTES, 'a') + " HTTP/1.1\r\n\r\n";
    send(fd, url.data(), url.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(read_to_close(fd).starts_with("HTTP/1.1 414"));
    close(fd);
    expect_served();
}

// 300 connections that send one byte and then nothing hold no thread: an ordinary client is
// served while they are open. From one address other than this computer's, connections beyond
// the cap are closed at once.
TEST_F(Attack, ASlowCrowdDoesNotStarveOtherClients) {
    constexpr int CROWD = 300;
    struct Case {
        const char* from;
        int expected_refused;
    };
    for (const Case& c :
         {Case{"127.0.0.1", 0}, Case{"127.0.0.2", CROWD - server::HTTP_MAX_PER_ADDRESS}}) {
        SCOPED_TRACE(c.from);
        std::vector<pollfd> crowd;
        for (int i = 0; i < CROWD; ++i) {
            int fd = connect_from(c.from, port);
            ASSERT_GE(fd, 0);
            send(fd, "G", 1, MSG_NOSIGNAL);
            crowd.push_back({fd, POLLIN, 0});
        }
        expect_served();
        // Refused connections see their end; the others stay open until their request times out.
        int closed = 0;
        for (int round = 0; round < 100 && closed < c.expected_refused; ++round) {
            poll(crowd.data(), crowd.size(), 50);
            closed = 0;
            for (auto& p : crowd) {
                char b;
                if ((p.revents & (POLLIN | POLLHUP | POLLERR)) &&
                    recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                    ++closed;
            }
        }
        EXPECT_EQ(closed, c.expected_refused);
        expect_served();
        for (auto& p : crowd) close(p.fd);
    }
}

// Nesting is refused before any route runs, whichever field carries it.
TEST_F(Attack, DeeplyNestedBodiesAre400) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    for (const char* field : {"action", "track_id", "crate", "verdict", "id"})
        for (const char* path : {"/api/request", "/api/rate", "/api/controls", "/api/pick"}) {
            auto r = post(path, std::string("{\"") + field + "\": " + nested(20000) + "}");
            ASSERT_TRUE(r) << path << " " << field;
            EXPECT_EQ(r->status, 400) << path << " " << field;
        }
    expect_served();
}

TEST(JsonDepth, CountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        int depth;
    };
    for (const auto& c : std::vector<Case>{{"{}", 1},
                                           {"{\"a\": [1, {\"b\": []}]}", 4},
                                           {"{\"a\": \"[[[[{{{{\"}", 1},
                                           {"{\"a\": \"\\\"[[[\"}", 1},
                                           {"]]]]{", 1}}) {
        EXPECT_EQ(core::json_depth(c.text, 64), c.depth) << c.text;
    }
    const auto deep = [](int n) {
        return "{\"a\":" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}";
    };
    const std::string at_limit = deep(server::MAX_JSON_DEPTH),
                      past = deep(server::MAX_JSON_DEPTH + 1);
    EXPECT_TRUE(server::parse_body(std::to_string(at_limit.size()), at_limit));
    EXPECT_FALSE(server::parse_body(std::to_string(past.size()), past));
}

// Our own files nested a million deep (a hand edit, another program) would overflow the stack
// when read, copied or written: config.json is kept aside, the plan and the outbox line are
// dropped, and the service starts and saves its settings.
TEST(AttackFiles, DeeplyNestedFilesOfOursAreMalformed) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    server::Settings s;
    s.PORT = 0;
    ServiceHarness h(s);
    const auto config = server::config_path(h.svc->settings());
    std::filesystem::create_directories(config.parent_path());
    core::write_file_atomic(config, "{\"library_kind\": " + deep + "}");
    core::write_file_atomic(server::active_plan_path(h.svc->settings()),
                            "{\"tracks\": " + deep + "}");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(h.svc->start(demo_library().string()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("config.json was not valid JSON"), std::string::npos) << out;
    EXPECT_FALSE(h.svc->brain()->active_plan());
    EXPECT_EQ(h.post("/api/controls", {{"lean", 1}}).status, 200);
    EXPECT_EQ(server::load_config(h.svc->settings())["controls"]["lean"], 1);
    bool aside = false;
    for (const auto& f : std::filesystem::directory_iterator(config.parent_path()))
        aside |= f.path().filename().string().starts_with("config.json.bad-");
    EXPECT_TRUE(aside);
}

// Another master.sqlite moved over the loaded one: the watcher follows the new history, and the
// library is read again once (a switch to the same kind and path), so the status shows the new
// library's tracks.
TEST(AttackFiles, AReplacedLibraryIsReadAgain) {
    TempDir dir;
    const auto loaded = dir / "loaded" / "master.sqlite";
    std::filesystem::create_directories(loaded.parent_path());
    std::filesystem::copy_file(demo_library(), loaded);
    server::Settings s;
    s.PORT = 0;
    s.POLL_SECONDS = 0.05;
    ServiceHarness h(s, /*start_watchers=*/true);
    ::testing::internal::CaptureStdout();
    auto first = h.svc->start(loaded.string());
    ASSERT_TRUE(first);
    const auto tracks = [&] { return body_json(h.get("/api/status"))["tracks"]; };
    const json before = tracks();

    const auto other = dir / "other" / "master.sqlite";
    serato::write_demo_library(other, 300, 9);
    std::filesystem::rename(other, loaded);
    bool followed = false;
    for (int i = 0; i < 1000 && !followed; ++i) {
        followed = h.svc->brain() != first && tracks() != before;
        if (!followed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(followed) << out;
    EXPECT_NE(out.find("serato: the library file was replaced - reading the library again"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("reading the library again"), out.rfind("reading the library again")) << out;
}

// Ids outside the range of a whole number pick nothing; nothing converts them with undefined
// behaviour (the sanitizer build checks float-to-int conversion).
TEST_F(Attack, ExtremeIdsPickNothing) {
    for (const char* id :
         {"1e300", "-1e300", "9.3e18", "-9.3e18", "18446744073709551615", "9223372036854775807",
          "-9223372036854775808", "1.5", "\"99999999999999999999\""}) {
        auto r = post("/api/pick", std::string("{\"id\": ") + id + "}");
        ASSERT_TRUE(r) << id;
        EXPECT_EQ(r->status, 200) << id;
        EXPECT_FALSE(brain->current_id()) << id;
    }
    // A real id as a whole float still picks.
    const auto t = brain->lib().all_tracks().front();
    ASSERT_TRUE(t->id.is_int());
    auto r = post("/api/pick", "{\"id\": " + std::to_string(t->id.as_int()) + ".0}");
    ASSERT_TRUE(r);
    EXPECT_EQ(brain->current_id(), t->id);
}

// The state carries a tag: an unchanged state answers 304, a change answers the new text.
TEST_F(Attack, StateTagsAnswer304UntilTheStateChanges) {
    httplib::Client c("127.0.0.1", port);
    auto first = c.Get("/api/state");
    ASSERT_TRUE(first);
    const std::string tag = first->get_header_value("ETag");
    ASSERT_FALSE(tag.empty());
    auto same = c.Get("/api/state", httplib::Headers{{"If-None-Match", tag}});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    EXPECT_TRUE(same->body.empty());
    const auto t = brain->lib().all_tracks().front();
    brain->set_current(t->id, "serato", "1");
    auto changed = c.Get("/api/state", httplib::Headers{{"If-None-Match", tag}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), tag);
    EXPECT_EQ(json::parse(changed->body)["current"]["id"], t->id.as_int());
}

// A client that sends request after request without reading the answers is not read from while
// its answers wait; once it reads, every request is answered, in order, those the server had
// already taken in but left unparsed included.
TEST(Pipeline, RequestsWhoseAnswersWaitUnreadAreHeldBackThenAnsweredInOrder) {
    constexpr int REQUESTS = 300;                    // about 7 KB: taken in at once
    constexpr std::size_t ANSWER_BYTES = 64 * 1024;  // 19 MB in all: more than socket buffers hold
    auto answer = [&](const server::RequestView& req) {
        return server::text_reply(200, req.path + std::string(ANSWER_BYTES, '.'));
    };
    server::HttpServer http(
        answer, [](const server::RequestView&) { return std::optional<server::Reply>(); },
        [&](const server::RequestView& req) { return std::optional(answer(req)); });
    http.bind("127.0.0.1", 0);
    http.start();
    int fd = connect_from("127.0.0.1", http.port());
    ASSERT_GE(fd, 0);
    std::string pipeline;
    for (int i = 0; i < REQUESTS; ++i)
        pipeline += "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(pipeline.size()));
    // The answers pile up unread for a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    int answered = 0;
    char buf[64 * 1024];
    while (answered < REQUESTS) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end;
             (end = got.find(std::string(ANSWER_BYTES, '.'))) != std::string::npos;) {
            const std::string want = "\r\n\r\n/" + std::to_string(answered);
            ASSERT_EQ(got.compare(end - want.size(), want.size(), want), 0)
                << "answer " << answered;
            got.erase(0, end + ANSWER_BYTES);
            ++answered;
        }
    }
    close(fd);
    EXPECT_EQ(answered, REQUESTS);
    http.stop();
}

// What a connection receives until `want` arrives (or 5 s pass without a byte).
std::string read_until(int fd, const std::string& want) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (got.find(want) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string event_of(std::uint64_t version) {
    return "data: {\"version\": " + std::to_string(version) + "}\n\n";
}

// An open event stream hears of each change; it holds no worker, so the state is still served.
TEST_F(Attack, EventStreamsHearOfEachChange) {
    std::vector<int> streams;
    for (int i = 0; i < 20; ++i) {
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        const std::string req = "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        streams.push_back(fd);
    }
    for (int fd : streams) {
        const std::string head = read_until(fd, "\n\n");
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    }
    expect_served();
    const auto t = brain->lib().all_tracks().front();
    brain->set_current(t->id, "serato", "1");
    const std::string want = event_of(brain->state_version());
    for (int fd : streams) {
        EXPECT_NE(read_until(fd, want).find(want), std::string::npos);
        close(fd);
    }
}

// Nobody reads the state, yet a change the pages see reaches the streams as the next version; one
// they do not see (a log line) is no version of its own.
TEST_F(Attack, AChangeNobodyReadsIsAnnouncedOnce) {
    int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const auto v = brain->state_version();
    EXPECT_NE(read_until(fd, event_of(v)).find(event_of(v)), std::string::npos);
    brain->note("a line for the log");
    brain->state_text();  // as a page would: the same text, no version
    brain->set_notice("the library moved");
    const std::string got = read_until(fd, event_of(v + 1));
    EXPECT_NE(got.find(event_of(v + 1)), std::string::npos) << got;
    EXPECT_EQ(brain->state_version(), v + 1);
    close(fd);
}

// Counts the answers in what a connection received.
int answers_in(const std::string& got, const std::string& status_line) {
    int n = 0;
    for (std::size_t at = 0; (at = got.find(status_line, at)) != std::string::npos; ++at) ++n;
    return n;
}

// 64 keyless connections from other computers each pipeline 200 requests, again and again:
// each gets one 403 and is closed, and this computer's requests are answered meanwhile (the
// 99th percentile and the slowest are printed).
TEST_F(Attack, PipeliningStrangersDoNotDelayThisComputer) {
    constexpr int CONNECTIONS = 64, PIPELINED = 200, POLLS = 2000;
    std::string pipeline;
    for (int i = 0; i < PIPELINED; ++i)
        pipeline += "GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n";
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0}, extra_answers{0}, unanswered{0};
    // One thread per address, each keeping its 16 connections busy: a crowd from other
    // computers costs this one little CPU of its own.
    std::vector<std::thread> strangers;
    for (int a = 0; a < 4; ++a)
        strangers.emplace_back([&, a] {
            const std::string from = "127.0.0." + std::to_string(2 + a);
            struct Peer {
                int fd = -1;
                std::string got;
            };
            std::vector<Peer> peers(CONNECTIONS / 4);
            auto start = [&](Peer& p) {
                p.got.clear();
                p.fd = connect_from(from.c_str(), port);
                if (p.fd >= 0) send(p.fd, pipeline.data(), pipeline.size(), MSG_NOSIGNAL);
            };
            for (auto& p : peers) start(p);
            std::vector<pollfd> fds(peers.size());
            while (!done) {
                for (std::size_t i = 0; i < peers.size(); ++i) fds[i] = {peers[i].fd, POLLIN, 0};
                if (poll(fds.data(), fds.size(), 50) <= 0) continue;
                for (std::size_t i = 0; i < peers.size(); ++i) {
                    if (!fds[i].revents) continue;
                    Peer& p = peers[i];
                    char buf[4096];
                    const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        p.got.append(buf, static_cast<std::size_t>(n));
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    const int answers = answers_in(p.got, "HTTP/1.1 403");
                    if (answers == 0) ++unanswered;
                    if (answers > 1) ++extra_answers;
                    ++rounds;
                    close(p.fd);
                    start(p);
                }
            }
            for (auto& p : peers)
                if (p.fd >= 0) close(p.fd);
        });
    while (rounds < CONNECTIONS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    c.set_keep_alive(true);  // as a page on this computer polls
    std::vector<double> ms;
    for (int i = 0; i < POLLS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto r = c.Get("/api/state");
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    done = true;
    for (auto& t : strangers) t.join();
    std::sort(ms.begin(), ms.end());
    std::printf(
        "/api/state beside %d pipelining strangers (%d connections served): median "
        "%.1f ms, p99 %.1f ms, slowest %.1f ms\n",
        CONNECTIONS, rounds.load(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
    EXPECT_EQ(extra_answers, 0) << "a stranger refused once is not served more";
    EXPECT_EQ(unanswered, 0) << "the 403 reaches the stranger before the connection closes";
}

// Requests that abuse the framing: a GET with a body must not run the body as a second request,
// a 20 KB URL is a long URL (414), not too many headers.
TEST_F(Attack, ABodyOnAGetIsRefusedAndALongUrlIs414) {
    struct Case {
        std::string request;
        std::string status_line;
    };
    const std::string inner = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET /api/state HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
             std::to_string(inner.size()) + "\r\n\r\n" + inner,
         "HTTP/1.1 400"},
        {"GET /api/state HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string("5\r\nhello\r\n0\r\n\r\n"),
         "HTTP/1.1 400"},
        {"OPTIONS /api/state HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
             std::to_string(inner.size()) + "\r\n\r\n" + inner,
         "HTTP/1.1 400"},
        {"GET /api/state?x=" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
         "HTTP/1.1 414"},
        {"GET /api/state?x=" + std::string(20 * 1024, 'a'), "HTTP/1.1 414"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request.substr(0, 60));
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        send(fd, k.request.data(), k.request.size(), MSG_NOSIGNAL);
        const std::string got = read_to_close(fd);
        close(fd);
        EXPECT_TRUE(got.starts_with(k.status_line)) << got.substr(0, 80);
        EXPECT_EQ(answers_in(got, "HTTP/1.1 "), 1) << "the body is not a second request";
    }
    expect_served();
}

// A refused request whose client goes on sending gets its answer whole: the server shuts down
// its side and reads on for a moment instead of resetting the connection.
TEST_F(Attack, ARefusedClientThatKeepsSendingStillReadsItsAnswer) {
    for (int round = 0; round < 20; ++round) {
        int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        std::string req = "GET /api/state HTTP/1.1\r\nHost: localhost\r\n";
        for (std::size_t k = 0; k <= server::HTTP_MAX_HEADERS; ++k)
            req += "X-" + std::to_string(k) + ": y\r\n";
        req += "\r\n" + std::string(200 * 1024, 'z');  // unread input behind the refused request
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string got = read_to_close(fd);
        close(fd);
        ASSERT_TRUE(got.starts_with("HTTP/1.1 431")) << "round " << round << ": " << got;
        EXPECT_NE(got.find("\r\n\r\n"), std::string::npos);
    }
    expect_served();
}

// A server out of descriptors keeps serving the connections it has, and answers each new one
// 503 instead of leaving it waiting (or spinning on the listening socket). It runs in a child
// process with a descriptor limit of its own.
TEST(AttackLimits, OutOfDescriptorsNewClientsGet503AndOpenOnesAreServed) {
    int ports[2];
    ASSERT_EQ(pipe(ports), 0);
    int quit[2];
    ASSERT_EQ(pipe(quit), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ports[0]);
        close(quit[1]);
        rlimit lim{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(2);
        server::HttpOptions options;
        options.loops = 1;
        server::HttpServer http(
            [](const server::RequestView&) { return server::text_reply(200, "fine"); },
            [](const server::RequestView&) { return std::optional<server::Reply>(); },
            [](const server::RequestView&) {
                return std::optional(server::text_reply(200, "fine"));
            },
            options);
        http.bind("127.0.0.1", 0);
        http.start();
        const int p = http.port();
        if (write(ports[1], &p, sizeof p) != sizeof p) _exit(3);
        char ch;
        [[maybe_unused]] auto r = read(quit[0], &ch, 1);
        http.stop();
        _exit(0);
    }
    close(ports[1]);
    close(quit[0]);
    int port = 0;
    ASSERT_EQ(read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    const std::string get = "GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto ask = [&](int fd) {
        send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    // A keep-alive connection from this computer, open before the flood.
    int mine = connect_from("127.0.0.1", port);
    ASSERT_GE(mine, 0);
    EXPECT_TRUE(ask(mine).starts_with("HTTP/1.1 200"));
    std::vector<int> flood;
    for (int i = 0; i < 100; ++i) {
        int fd = connect_from(("127.0.0." + std::to_string(2 + i % 3)).c_str(), port);
        if (fd >= 0) flood.push_back(fd);
    }
    // Those past the limit hear 503 (without sending anything); the others wait for a request.
    int refused = 0;
    std::vector<pollfd> waiting;
    for (int fd : flood) waiting.push_back({fd, POLLIN, 0});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until && !waiting.empty()) {
        if (poll(waiting.data(), waiting.size(), 50) <= 0) continue;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (!it->revents) {
                ++it;
                continue;
            }
            char b[256];
            ssize_t n = recv(it->fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0 &&
                std::string_view(b, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503"))
                ++refused;
            it = waiting.erase(it);
        }
    }
    EXPECT_GT(refused, 0) << "the server ran out of descriptors and said so";
    EXPECT_TRUE(ask(mine).starts_with("HTTP/1.1 200")) << "an open connection is still served";
    int late = connect_from("127.0.0.1", port);
    ASSERT_GE(late, 0);
    timeval tv{5, 0};
    setsockopt(late, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[256];
    ssize_t n = recv(late, b, sizeof b, 0);
    EXPECT_TRUE(n > 0 &&
                std::string_view(b, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503"))
        << "a new connection is answered, not left waiting";
    // Once some close, new connections are served again.
    for (int fd : flood) close(fd);
    close(late);
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        int fd = connect_from("127.0.0.1", port);
        served = fd >= 0 && ask(fd).starts_with("HTTP/1.1 200");
        if (fd >= 0) close(fd);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
    close(mine);
    close(quit[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A request trickled in more slowly than the receive limit is answered 408 and its connection
// closed, while a prompt request on another connection is served meanwhile.
TEST(RequestTimeout, ATrickledRequestIs408AndOthersAreServed) {
    server::HttpOptions options;
    options.request_timeout_s = 0.3;
    server::HttpServer http(
        [](const server::RequestView&) { return server::text_reply(200, "fine"); },
        [](const server::RequestView&) { return std::optional<server::Reply>(); }, {}, options);
    http.bind("127.0.0.1", 0);
    http.start();
    int slow = connect_from("127.0.0.1", http.port());
    ASSERT_GE(slow, 0);
    std::atomic<bool> done{false};
    // One byte every 50 ms: never idle, never whole (the headers would take seconds).
    std::thread trickle([&] {
        const std::string req =
            "GET /slow HTTP/1.1\r\nHost: localhost\r\nX-Padding: " + std::string(200, 'p') +
            "\r\n\r\n";
        for (char ch : req) {
            if (done || send(slow, &ch, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    httplib::Client prompt("127.0.0.1", http.port());
    auto r = prompt.Get("/fast");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "fine");
    const std::string answer = read_to_close(slow);
    char after = 0;
    EXPECT_EQ(recv(slow, &after, 1, 0), 0) << "the connection is closed";
    done = true;
    trickle.join();
    close(slow);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    http.stop();
}

TEST(Rounding, SaturatesOutsideTheRangeOfLongLong) {
    EXPECT_EQ(suggest::round_half_even(2.5), 2);
    EXPECT_EQ(suggest::round_half_even(1e308), LLONG_MAX);
    EXPECT_EQ(suggest::round_half_even(-1e308), LLONG_MIN);
    EXPECT_EQ(suggest::round_half_even(std::numeric_limits<double>::infinity()), LLONG_MAX);
    EXPECT_EQ(suggest::round_half_even(std::nan("")), 0);
    // Numbers read from the DJ's files: outside the range of int64 they are absent.
    struct Case {
        double v;
        std::optional<std::int64_t> whole;
    };
    for (const Case& c : {Case{2.5, 2}, Case{-3.5, -4}, Case{-9223372036854775808.0, INT64_MIN},
                          Case{9223372036854775808.0, std::nullopt}, Case{1e300, std::nullopt},
                          Case{-1e300, std::nullopt}, Case{std::nan(""), std::nullopt},
                          Case{std::numeric_limits<double>::infinity(), std::nullopt}})
        EXPECT_EQ(library::whole_number(c.v), c.whole) << c.v;
}

}  // namespace
}  // namespace tavelo::testing
