// The service over real sockets on 127.0.0.1: headers, body limits, refusals and many clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "json_shape.h"
#include "server/brain.h"
#include "server/http_checks.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

using nlohmann::json;

class Sockets : public ::testing::Test {
  protected:
    void SetUp() override {
        server::Settings s;
        s.PORT = 0;
        h = std::make_unique<ServiceHarness>(s);
        brain = h->svc->start(demo_library().string());
        ASSERT_TRUE(brain);
        port = h->svc->port();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(true);
        c.set_read_timeout(30, 0);
        return c;
    }
    // Sends raw bytes on a new connection and reads until the server closes it (or 10 s pass).
    std::pair<std::string, bool> raw(const std::string& bytes) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        std::string got;
        bool closed = false;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0) closed = true;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        close(fd);
        return {got, closed};
    }
    std::unique_ptr<ServiceHarness> h;
    std::shared_ptr<server::Brain> brain;
    int port = 0;
};

TEST_F(Sockets, EveryAnswerHasLengthTypeAndNoStore) {
    auto c = client();
    auto t = brain->lib().all_tracks().front();
    auto picked = c.Post("/api/pick", json{{"id", t->id.text()}}.dump(), "application/json");
    ASSERT_TRUE(picked);
    // JSON is plain ASCII on the wire: the reasons' middle dots travel as \u escapes.
    for (unsigned char ch : picked->body) ASSERT_LT(ch, 0x80);
    EXPECT_NE(picked->body.find("\\u00b7"), std::string::npos);
    EXPECT_EQ(json::parse(picked->body)["current"]["id"], t->id.as_int());

    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    for (const auto& c2 : std::vector<Case>{{"/api/state", 200, "application/json"},
                                            {"/status", 200, "text/html; charset=utf-8"},
                                            {"/api/qr.svg", 200, "image/svg+xml"},
                                            {"/nowplaying.txt", 200, "text/plain; charset=utf-8"},
                                            {"/missing", 404, "text/plain"}}) {
        auto r = c.Get(c2.path.c_str());
        ASSERT_TRUE(r) << c2.path;
        EXPECT_EQ(r->status, c2.status) << c2.path;
        EXPECT_EQ(r->get_header_value("Content-Type"), c2.type) << c2.path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << c2.path;
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size())) << c2.path;
    }
}

TEST_F(Sockets, OversizedBodiesAre413AndTheConnectionEnds) {
    const std::string headers = "POST /api/pick HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(50 * 1024 * 1024) + "\r\n\r\n";
    auto [got, closed] = raw(headers + std::string(1000, 'x'));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_TRUE(closed);
    // A body just over the limit, sent whole, is refused the same way; a chunked one too.
    auto [got2, closed2] = raw("POST /api/pick HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                               std::to_string(server::MAX_BODY_BYTES + 1) + "\r\n\r\n" +
                               std::string(server::MAX_BODY_BYTES + 1, ' '));
    EXPECT_TRUE(got2.starts_with("HTTP/1.1 413")) << got2;
    EXPECT_TRUE(closed2);
    std::string chunked =
        "POST /api/pick HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i) chunked += "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
    auto [got3, closed3] = raw(chunked);
    EXPECT_TRUE(got3.starts_with("HTTP/1.1 413")) << got3;
    EXPECT_TRUE(closed3);
    // A length that is not a number.
    auto [got4, closed4] =
        raw("POST /api/pick HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1e3\r\n\r\n{}");
    EXPECT_TRUE(got4.starts_with("HTTP/1.1 400")) << got4;
    EXPECT_TRUE(closed4);
    // Nothing changed and the service still serves.
    EXPECT_FALSE(brain->current_id());
    auto r = client().Get("/api/state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Sockets, ForeignHostAndOriginAreRefused) {
    auto c = client();
    auto r = c.Get("/api/state", httplib::Headers{{"Host", "evil.example:7777"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "forbidden");
    auto t = brain->lib().all_tracks().front();
    auto p = c.Post("/api/pick", httplib::Headers{{"Origin", "http://evil.example"}},
                    json{{"id", t->id.text()}}.dump(), "application/json");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 403);
    EXPECT_FALSE(brain->current_id());
    // Other methods are not served.
    auto put = c.Put("/api/pick", "{}", "application/json");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 501);
}

// 200 phones poll the state while the tracks change: every answer is whole and consistent.
TEST_F(Sockets, TwoHundredClientsPollWhileTracksChange) {
    constexpr int CLIENTS = 200;
    constexpr int POLLS = 15;
    std::vector<library::TrackKey> ids;
    for (const auto& t : brain->lib().all_tracks())
        if (!t->is_missing && ids.size() < 40) ids.push_back(t->id);
    std::atomic<bool> done{false};
    std::atomic<long> polls{0};
    // Each change is followed by about one poll per client before the next, as when a DJ plays.
    std::thread changer([&] {
        for (std::size_t i = 0; !done; ++i) {
            brain->set_current(ids[i % ids.size()], "serato", "1");
            const long seen = polls;
            while (!done && polls < seen + CLIENTS / 4) std::this_thread::yield();
        }
    });
    std::atomic<int> failures{0}, torn{0}, with_suggestions{0};
    // One request before the clients start: the HTTP client library builds its function-local
    // regular expressions on first use, in code the thread sanitizer cannot see into, so a first
    // use from 200 threads at once reads as a race there.
    ASSERT_TRUE(client().Get("/api/state"));
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&] {
            auto c = client();
            for (int n = 0; n < POLLS; ++n) {
                auto r = c.Get("/api/state");
                ++polls;
                if (!r || r->status != 200) {
                    ++failures;
                    continue;
                }
                auto j = json::parse(r->body, nullptr, false);
                if (j.is_discarded() || !j.is_object()) {
                    ++torn;
                    continue;
                }
                const auto& sf = j["suggestions_for"];
                const auto& cur = j["current"];
                if (!j["suggestions"].empty()) {
                    ++with_suggestions;
                    if (sf.is_null() || !cur.is_object() || sf != cur["id"]) ++torn;
                } else if (!sf.is_null() && (!cur.is_object() || sf != cur["id"])) {
                    ++torn;
                }
            }
        });
    for (auto& t : clients) t.join();
    done = true;
    changer.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_GT(with_suggestions, 0);
}

}  // namespace
}  // namespace tavelo::testing

namespace tavelo::testing {
namespace {

// A route that fails ends only its own request.
TEST(HttpServer, AFailingRouteEndsOnlyItsRequest) {
    server::HttpServer http(
        [](const server::RequestView& req) -> server::Reply {
            if (req.path == "/boom") throw std::runtime_error("route failed");
            return server::text_reply(200, "fine");
        },
        [](const server::RequestView&) { return std::optional<server::Reply>(); });
    http.bind("127.0.0.1", 0);
    http.start();
    httplib::Client c("127.0.0.1", http.port());
    c.set_keep_alive(true);
    auto boom = c.Get("/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    auto post = c.Post("/boom", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 500);
    auto ok = c.Get("/fine");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "fine");
    http.stop();
    EXPECT_FALSE(http.running());
}

}  // namespace
}  // namespace tavelo::testing
