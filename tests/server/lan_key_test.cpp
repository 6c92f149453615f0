// The LAN key: requests from other computers carry it, this computer needs none, and a phone
// that opened the address with it keeps it in a cookie. The last test runs a real client in a
// network namespace of its own, joined to this one by a veth pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "server/http_addresses.h"
#include "server/http_checks.h"
#include "server/settings.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

using nlohmann::json;

// An empty result means that no cookie was set, which is what most callers' cases expect. The name
// is compared with its exact case.
std::string _set_cookie(const server::Reply& r) {
    for (const auto& [name, value] : r.headers)
        if (name == "Set-Cookie") return value;
    return {};
}

// The key is made on the first call and read back from the config after that, so a phone that has
// it keeps working.
TEST(LanKey, IsMadeOnceSavedOwnerOnlyAndReused) {
    TempDir home;
    server::Settings s;
    s.HOME = home.path();
    const std::string key = server::lan_key(s);
    EXPECT_EQ(key.size(), 43u);
    // These characters need no escaping in a query string or a cookie, so the key can be put into
    // both as it is.
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(server::lan_key(s), key);
    EXPECT_EQ(server::load_config(s).value("lan_key", ""), key);
    struct stat st {};
    ASSERT_EQ(stat(server::config_path(s).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another computer's key differs; a damaged saved key is replaced, other keys survive.
    TempDir other;
    server::Settings o;
    o.HOME = other.path();
    EXPECT_NE(server::lan_key(o), key);
    // Spoils the saved key by giving it five characters, and adds an unrelated entry that a
    // careless rewrite of the file would lose.
    server::update_config(o, [](json& c) {
        c["lan_key"] = "short";
        c["machine_id"] = "booth";
    });
    const std::string fresh = server::lan_key(o);
    EXPECT_EQ(fresh.size(), 43u);
    EXPECT_EQ(server::load_config(o).value("machine_id", ""), "booth");
}

TEST(LanKey, CookieValueAndSecretComparison) {
    using server::cookie_value;
    EXPECT_EQ(cookie_value(std::string("a=1; tavelo_key=abc; b=2"), "tavelo_key"), "abc");
    // The quotes around a value are not part of it.
    EXPECT_EQ(cookie_value(std::string("tavelo_key=\"abc\""), "tavelo_key"), "abc");
    // The name must match as a whole; a plain search for "tavelo_key=" would find it inside this
    // longer name.
    EXPECT_FALSE(cookie_value(std::string("xtavelo_key=abc"), "tavelo_key"));
    EXPECT_FALSE(cookie_value(std::nullopt, "tavelo_key"));
    EXPECT_TRUE(server::same_secret("abc", "abc"));
    EXPECT_FALSE(server::same_secret("abc", "abd"));
    // A right beginning is not enough: a value that only starts with the secret differs from it.
    EXPECT_FALSE(server::same_secret("abc", "abcd"));
    EXPECT_FALSE(server::same_secret("", "a"));
}

// Every way a request may or may not carry the key, through the service's own handling.
TEST(LanKey, RequestsFromOtherComputersNeedTheKey) {
    ServiceHarness h;
    h.load_demo();
    const std::string key = h.svc->lan_key();
    ASSERT_EQ(key.size(), 43u);

    // A second service with the check turned off runs beside the first, so the same loop can send
    // its rows to either one.
    ServiceHarness open_booth([] {
        server::Settings s;
        s.LAN_KEY_REQUIRED = false;
        return s;
    }());
    open_booth.load_demo();

    // The key can come in three ways, each with a field of its own. An empty field means that the
    // request does not carry it.
    struct Case {
        const char* what;
        ServiceHarness* on;
        std::string remote, path, query_key, cookie, header;
        int status;
        bool sets_cookie;
    };
    const std::string lan = "192.168.1.20";
    // The wrong key keeps the right length, as it drops the first character and adds one at the
    // end, so its content has to be compared. The wrong cookie is the right key with one character
    // too many.
    const std::vector<Case> cases = {
        {"loopback, no key", &h, "127.0.0.1", "/", "", "", "", 200, false},
        {"loopback status page", &h, "::1", "/status", "", "", "", 200, false},
        {"LAN, no key", &h, lan, "/", "", "", "", 403, false},
        {"LAN API, no key", &h, lan, "/api/status", "", "", "", 403, false},
        {"LAN, wrong key", &h, lan, "/", key.substr(1) + "x", "", "", 403, false},
        {"LAN, wrong cookie", &h, lan, "/", "", "tavelo_key=" + key + "x", "", 403, false},
        {"LAN, ?key=", &h, lan, "/", key, "", "", 200, true},
        {"LAN, cookie", &h, lan, "/api/state", "", "theme=dark; tavelo_key=" + key, "", 200, false},
        {"LAN state, no key", &h, lan, "/api/state", "", "", "", 403, false},
        {"LAN state, ?key=", &h, lan, "/api/state", key, "", "", 200, true},
        {"LAN, header", &h, lan, "/api/status", "", "", key, 200, false},
        {"open booth, no key", &open_booth, lan, "/", "", "", "", 200, false},
    };
    // The answers given on the HTTP loops pass the same checks: the state text is built, so the
    // state is one of them.
    h.svc->brain()->state_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server::RequestView req;
        req.method = "GET";
        req.host = "djbox.local:7777";
        req.remote_addr = c.remote;
        req.path = c.path;
        // An empty field leaves the request's own field unset, which is not the same as sending an
        // empty key.
        if (!c.query_key.empty()) req.query.emplace("key", c.query_key);
        if (!c.cookie.empty()) req.cookie = c.cookie;
        if (!c.header.empty()) req.key_header = c.header;
        auto r = c.on->svc->handle(req);
        EXPECT_EQ(r.status, c.status) << r.body;
        // handle_ready may decline to answer. When it does answer, it must agree with handle in
        // status, body and headers, so neither way round lets a request past the key.
        if (auto ready = c.on->svc->handle_ready(req)) {
            EXPECT_EQ(ready->status, r.status);
            EXPECT_EQ(ready->body, r.body);
            EXPECT_EQ(ready->headers, r.headers);
        } else {
            // Only paths that begin with /api/status may be declined. The search from position 0
            // is a test for that beginning.
            EXPECT_EQ(c.path.rfind("/api/status", 0), 0u) << "a built answer went to a worker";
        }
        const std::string cookie = _set_cookie(r);
        // The cookie is set only when the key came in the address. A request that already has the
        // cookie, or sends the header, gets none. The age of 31536000 seconds is 365 days.
        if (c.sets_cookie) {
            EXPECT_EQ(cookie, "tavelo_key=" + key +
                                  "; Path=/; SameSite=Strict; HttpOnly; Max-Age=31536000");
        } else {
            EXPECT_EQ(cookie, "");
        }
        if (r.status == 403) {
            EXPECT_NE(r.body.find("key"), std::string::npos);
        } else {
            // An accepted answer must not repeat the key. A loopback row for /api/status would
            // fail here, because that answer does show the keyed address.
            EXPECT_EQ(r.body.find(key), std::string::npos) << "key leaked";
        }
    }
}

TEST(LanKey, OnlyThisComputerIsShownTheKeyedAddress) {
    ServiceHarness h;
    h.load_demo();
    const std::string key = h.svc->lan_key();
    auto local = body_json(h.get("/api/status"));
    EXPECT_TRUE(local["phone_url"].get<std::string>().ends_with("/?key=" + key));
    // The overlay address for a program on this computer is made without a key, as loopback needs
    // none.
    EXPECT_EQ(local["overlay_url"], server::overlay_url("computer", "", h.svc->port()));

    server::RequestView req;
    req.method = "GET";
    req.path = "/api/status";
    // Built by hand to set a remote address. The key it sends is right, so the answer is 200, and
    // even then the key is not repeated to it.
    req.remote_addr = "192.168.1.20";
    req.key_header = key;
    auto remote = h.svc->handle(req);
    ASSERT_EQ(remote.status, 200);
    EXPECT_EQ(remote.body.find(key), std::string::npos);
    EXPECT_EQ(server::overlay_url("tablet", "10.0.0.5", 7777, key),
              "http://10.0.0.5:7777/overlay?key=" + key);

    // With the check off, the addresses are as they always were.
    server::Settings s;
    // With the check off no key is made at all: lan_key gives an empty text and nothing is written
    // to the config.
    s.LAN_KEY_REQUIRED = false;
    ServiceHarness open_booth(s);
    open_booth.load_demo();
    auto plain = body_json(open_booth.get("/api/status"));
    EXPECT_EQ(plain["phone_url"].get<std::string>().find("key"), std::string::npos);
    EXPECT_EQ(open_booth.svc->lan_key(), "");
    EXPECT_FALSE(server::load_config(open_booth.svc->settings()).contains("lan_key"));
}

// ---- a real second address: a client in a network namespace of its own ----

int _run(const std::string& command) {
    // A program the shell cannot find gives 127, which is how the checks for ip and curl see that
    // it is absent. A command ended by a signal gives -1.
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string _output(const std::string& command) {
    std::string out;
    // If the command cannot be started the result is empty, which equals none of the status codes
    // the test compares. The command's own exit code is not looked at.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// A namespace "tvl<pid>" joined to this one by a veth pair: 10.200.7.1 here, 10.200.7.2 there.
// Deleting the namespace deletes the pair too.
struct Namespace {
    // The process id keeps these names apart from those of another run. With three letters and up
    // to seven digits they stay under Linux's limit of 15 characters for an interface name.
    std::string name = "tvl" + std::to_string(getpid());
    std::string here = "tvh" + std::to_string(getpid());
    std::string there = "tvt" + std::to_string(getpid());
    bool up = false;
    Namespace() {
        // The chain stops at the first step that fails and leaves up false. The far end is moved
        // before it gets its address, since a move between namespaces drops the addresses. A /30
        // network has just two usable addresses, .1 and .2.
        up = _run("ip netns add " + name) == 0 &&
             _run("ip link add " + here + " type veth peer name " + there) == 0 &&
             _run("ip link set " + there + " netns " + name) == 0 &&
             _run("ip addr add 10.200.7.1/30 dev " + here) == 0 &&
             _run("ip link set " + here + " up") == 0 &&
             _run("ip netns exec " + name + " ip addr add 10.200.7.2/30 dev " + there) == 0 &&
             _run("ip netns exec " + name + " ip link set " + there + " up") == 0 &&
             _run("ip netns exec " + name + " ip link set lo up") == 0;
    }
    // Runs after a half-finished set-up too, so both deletions are tried and their failures
    // ignored.
    ~Namespace() {
        _run("ip link del " + here);
        _run("ip netns del " + name);
    }
    // The status code curl gets from inside the namespace, with its extra arguments.
    std::string curl(const std::string& args) const {
        // The body is dropped and only the code is printed. Without any answer curl prints 000, so
        // a refused or timed-out connection fails the comparison instead of passing as a refusal.
        return _output("ip netns exec " + name + " curl -s -o /dev/null -m 20 -w '%{http_code}' " +
                       args);
    }
};

TEST(LanKeyNetwork, ASecondAddressNeedsTheKeyEvenBesideASlowCrowd) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (_run("ip -V") != 0 || _run("curl --version") != 0)
        GTEST_SKIP() << "needs the ip and curl programs";
    // Declared before the service, so it is destroyed after it and the addresses exist as long as
    // the service does.
    Namespace ns;
    if (!ns.up) GTEST_SKIP() << "could not make a network namespace with a veth pair here";

    TempDir home;
    server::Settings s;
    // Port 0 lets the system choose a free one; svc.port() tells which it was.
    s.PORT = 0;
    s.HOME = home.path();
    s.BIND_ADDRESS = "0.0.0.0";  // the setting, not a test override, decides where it listens
    server::ServiceOptions options;
    options.hostname = TEST_HOSTNAME;
    options.start_watchers = false;
    server::Service svc(s, test_pages(), options);
    ASSERT_TRUE(svc.start(demo_library().string()));
    const std::string key = svc.lan_key();
    const std::string base = "http://10.200.7.1:" + std::to_string(svc.port());

    // 300 connections from one address that send a few bytes and then nothing.
    std::vector<int> crowd;
    // The request line is never finished, so the server is left waiting on each of these
    // connections. They stay open until all the checks are done.
    for (int i = 0; i < 300; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(svc.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // With MSG_NOSIGNAL a connection the server has closed shows up as a failed send and not
        // as a signal that ends the test program.
        ASSERT_EQ(send(fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
        crowd.push_back(fd);
    }

    EXPECT_EQ(ns.curl(base + "/"), "403");
    EXPECT_EQ(ns.curl(base + "/api/status"), "403");
    // The single quotes keep the shell from treating the question mark as a pattern. The key is
    // there in full, with one character in front, so a mere search for it would wrongly let this
    // in.
    EXPECT_EQ(ns.curl("'" + base + "/?key=x" + key + "'"), "403");
    EXPECT_EQ(ns.curl("'" + base + "/?key=" + key + "'"), "200");
    // Each curl run starts without stored cookies, so the 200 before this one does not help it:
    // the cookie and the header are each tested alone.
    EXPECT_EQ(ns.curl("-H 'Cookie: tavelo_key=" + key + "' " + base + "/api/state"), "200");
    EXPECT_EQ(ns.curl("-H 'X-Tavelo-Key: " + key + "' " + base + "/api/status"), "200");

    httplib::Client local("127.0.0.1", svc.port());
    // If the crowd held up the server, this would fail after 20 seconds and not hang.
    local.set_read_timeout(20, 0);
    auto r = local.Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The loopback client sent no key and is still shown the keyed address, for passing on to a
    // phone.
    EXPECT_NE(r->body.find("?key=" + key), std::string::npos);

    for (int fd : crowd) close(fd);
    svc.stop();
}

}  // namespace
}  // namespace tavelo::testing
