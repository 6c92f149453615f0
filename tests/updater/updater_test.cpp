// The update check: version reading, the manifest rules, and the check against manifests served
// on loopback (newer, same, older, malformed, slow, down), and that nothing configured asks
// nothing.
#include "hosted/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <mutex>
#include <thread>

namespace tavelo::hosted {
namespace {

TEST(UpdateVersions, ReadAndCompareAsTheManifestMeansThem) {
    EXPECT_EQ(parse_version("v0.3.80"), (std::vector<std::int64_t>{0, 3, 80}));
    // The digits of a part are joined and other characters dropped, so "75-beta2" reads as 752. A
    // part without digits counts as 0.
    EXPECT_EQ(parse_version(" 0.3.75-beta2 "), (std::vector<std::int64_t>{0, 3, 752}));
    EXPECT_EQ(parse_version(""), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(parse_version("1..x"), (std::vector<std::int64_t>{1, 0, 0}));
    EXPECT_EQ(parse_version("99999999999999999999999").size(), 1u);  // no overflow
    struct Case {
        const char* candidate;
        bool newer;
    };
    // Parts are compared as numbers from the left, so 0.4 beats 0.3.75 and 0.3.7 does not. When
    // one version is the start of the other, the longer one is newer. The beta counts as newer
    // than 0.3.75 because 752 is above 75.
    for (const Case& c : {Case{"0.3.76", true}, Case{"0.4", true}, Case{"0.3.75.1", true},
                          Case{"v0.3.80", true}, Case{"0.3.75-beta2", true}, Case{"0.3.75", false},
                          Case{"0.3.7", false}, Case{"0.3", false}, Case{"", false}})
        EXPECT_EQ(version_newer(c.candidate, "0.3.75"), c.newer) << c.candidate;
}

TEST(UpdateManifest, NewerEntryNeedsAVersionAndALinkForThisSystem) {
    const auto m = nlohmann::json::parse(R"({"version": "0.3.76", "notes": "faster",
        "linux": {"url": "https://example.invalid/t.deb", "sha256": "ab"},
        "win": {"sha256": "cd"}})");
    auto linux_entry = newer_entry(m, "0.3.75", "linux");
    ASSERT_TRUE(linux_entry);
    EXPECT_EQ(linux_entry->version, "0.3.76");
    EXPECT_EQ(linux_entry->url, "https://example.invalid/t.deb");
    EXPECT_EQ(linux_entry->sha256, "ab");
    EXPECT_EQ(linux_entry->notes, "faster");
    EXPECT_FALSE(newer_entry(m, "0.3.75", "win"));  // no download link
    EXPECT_FALSE(newer_entry(m, "0.3.75", "mac"));  // no entry
    EXPECT_FALSE(newer_entry(m, "0.3.76", "linux"));
    // A manifest that is not an object gives no entry instead of an exception, and so does one
    // whose version is a number and that has no entry for the system.
    EXPECT_FALSE(newer_entry(nlohmann::json::array(), "0.3.75", "linux"));
    EXPECT_FALSE(newer_entry(nlohmann::json::parse(R"({"version": 4})"), "0.3.75", "linux"));
}

// A manifest server on a free loopback port; `body` and `delay_ms` decide its answer.
class ManifestServer {
  public:
    ManifestServer() {
        _srv.Get("/updates/manifest.json",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     std::unique_lock<std::mutex> g(m);
                     ++hits;
                     agent = req.get_header_value("User-Agent");
                     // The hook runs after the hit is counted and before the answer is read, so a
                     // change it makes already shows in this response. The mutex is held here, so
                     // the hook must not lock it again.
                     if (on_hit) on_hit(*this);
                     const int delay = delay_ms;
                     res.status = status;
                     res.set_content(body, "application/json");
                     // The lock is released before the wait, so a slow answer does not block the
                     // test from setting up its next case.
                     g.unlock();
                     if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                 });
        // Binding before the thread starts means the port is known as soon as the constructor
        // returns.
        port = _srv.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _srv.listen_after_bind(); });
        // stop() is ignored until the loop runs.
        while (!_srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ManifestServer() {
        // The loop has to end before the join, or the join would wait forever.
        _srv.stop();
        _thread.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port) + "/updates/manifest.json";
    }

    std::mutex m;  // guards what the handler reads; tests set it between requests
    std::function<void(ManifestServer&)> on_hit;
    std::string body;
    int status = 200;
    int delay_ms = 0;
    int hits = 0;
    std::string agent;
    int port = 0;

  private:
    httplib::Server _srv;
    std::thread _thread;
};

std::string manifest(const std::string& version) {
    // The entry is written for the system the test runs on, since the check looks up its own
    // platform key.
    return R"({"version": ")" + version + R"(", ")" + platform_key() +
           R"(": {"url": "https://example.invalid/download"}})";
}

TEST(UpdateCheck, AnswersFromTheManifestOnLoopback) {
    ManifestServer srv;
    UpdateSettings s{srv.url(), "https://example.invalid/download", "0.3.75"};
    // The slow case waits 2.5 seconds, far enough over this limit to fail reliably.
    s.timeout_s = 1.0;
    struct Case {
        std::string body;
        int status;
        int delay_ms;
        std::string expect;  // "available", "current", or the start of the failure's reason
    };
    const std::vector<Case> cases = {
        {manifest("0.3.76"), 200, 0, "available"},
        {manifest("0.3.75"), 200, 0, "current"},
        {manifest("0.3.7"), 200, 0, "current"},
        {"{not json", 200, 0, "the update manifest is not a JSON object"},
        {"[1, 2]", 200, 0, "the update manifest is not a JSON object"},
        {manifest("0.3.76"), 500, 0, "update check failed: the server answered 500"},
        {manifest("0.3.76"), 200, 2500, "update check failed: "},  // slower than the time limit
    };
    for (const auto& c : cases) {
        {
            // The block ends the lock before the checks below; otherwise the handler would wait
            // for it and the request would time out.
            std::lock_guard<std::mutex> g(srv.m);
            srv.body = c.body;
            srv.status = c.status;
            srv.delay_ms = c.delay_ms;
        }
        SCOPED_TRACE(c.body + " " + std::to_string(c.status) + " " + std::to_string(c.delay_ms));
        // Both forms send their own request and must agree. The first names the status; the second
        // returns a record that is empty when there is nothing newer.
        const auto st = check_update_status(s);
        const auto record = check_for_update(s);
        if (c.expect == "available" || c.expect == "current") {
            ASSERT_TRUE(st) << st.error();
            EXPECT_EQ(st->status, c.expect);
            ASSERT_TRUE(record) << record.error();
            // The outer result says whether the check worked, the inner one whether there is an
            // update.
            EXPECT_EQ(record->has_value(), c.expect == "available");
            if (c.expect == "available") {
                EXPECT_EQ(st->version, "0.3.76");
                EXPECT_EQ((*record)->version, "0.3.76");
            }
        } else {
            // A failed check is a failure with its reason, never "current".
            ASSERT_FALSE(st);
            // Only the start is compared, because the rest of the text depends on how the request
            // failed.
            EXPECT_EQ(st.error().rfind(c.expect, 0), 0u) << st.error();
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error().rfind(c.expect, 0), 0u) << record.error();
        }
    }
    std::lock_guard<std::mutex> g(srv.m);
    EXPECT_EQ(srv.agent, "tavelo/0.3.75");
}

TEST(UpdateCheck, ASiteThatIsDownIsAnErrorOnDemandAndSilentInTheBackground) {
    int port = 0;
    {
        ManifestServer gone;
        // Leaving this block stops the server, so the port was valid a moment ago but nobody
        // answers on it now.
        port = gone.port;
    }
    UpdateSettings s{"http://127.0.0.1:" + std::to_string(port) + "/updates/manifest.json", "",
                     "0.3.75"};
    s.timeout_s = 1.0;
    const auto st = check_update_status(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("update check failed: ", 0), 0u) << st.error();
    // This is a failed result, not a successful one that holds no update.
    EXPECT_FALSE(check_for_update(s));
}

TEST(UpdateCheck, NothingConfiguredMeansNoRequestAndOnlyHttpsLeavesTheMachine) {
    // The counter may already hold requests from other tests in this process, so the test compares
    // with its earlier value and not with zero.
    const auto before = update_requests_made();
    UpdateSettings none{"", "", "0.3.75"};
    const auto current = check_update_status(none);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, "current");
    const auto record = check_for_update(none);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->has_value());
    core::StopEvent stop;
    watch_for_updates(
        none, [](const std::string&) { FAIL(); }, stop);  // returns at once
    EXPECT_EQ(update_requests_made(), before);
    // Plain http is accepted for the loopback servers above but refused for another host, and the
    // unchanged counter shows that this happens before a request is made.
    UpdateSettings plain{"http://example.invalid/updates/manifest.json", "", "0.3.75"};
    const auto st = check_update_status(plain);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("https"), std::string::npos);
    EXPECT_EQ(update_requests_made(), before);
}

TEST(UpdateWatch, AnnouncesEachNewVersionOnce) {
    ManifestServer srv;
    srv.body = manifest("0.3.76");
    UpdateSettings s{srv.url(), "", "0.3.75"};
    s.first_wait_s = 0;
    // The waits are cut to nothing and to 10 ms, so the repeated checks finish quickly.
    s.interval_s = 0.01;
    // Three checks see 0.3.76, the later ones 0.3.77.
    srv.on_hit = [](ManifestServer& m) {
        if (m.hits == 4) m.body = manifest("0.3.77");
    };
    core::StopEvent stop;
    std::vector<std::string> announced;
    watch_for_updates(
        s,
        [&](const std::string& v) {
            announced.push_back(v);
            // The watch ends when the event is set, so the callback stops it once the second
            // version has arrived.
            if (v == "0.3.77") stop.set();
        },
        stop);
    // Three checks saw 0.3.76, yet it is announced once; the watch remembers what it has already
    // reported.
    EXPECT_EQ(announced, (std::vector<std::string>{"0.3.76", "0.3.77"}));
    std::lock_guard<std::mutex> g(srv.m);
    EXPECT_GE(srv.hits, 4);
}

}  // namespace
}  // namespace tavelo::hosted
