// The plan, request and support routes with a host link to a fake hosted service.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "hosted/fake_service.h"
#include "hosted/hostclient.h"
#include "hosted/hosted_helpers.h"
#include "hosted/remote.h"
#include "server/brain.h"
#include "server/http_routes.h"
#include "server/request_follower.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

using fixtures::FakeService;
using fixtures::Received;
using nlohmann::json;
using Answer = std::pair<int, std::string>;

// The HTTP layer's reasons carry how long a connection took ("after 3 ms"); two failures say the
// same thing when they differ only there.
std::string without_times(const std::string& text) {
    // Static, so the pattern is compiled once. "after 3 ms" and "after 12 ms" both become "after _
    // ms".
    static const std::regex took{R"(after [0-9]+ ms)"};
    return std::regex_replace(text, took, "after _ ms");
}

// Members are destroyed in reverse order: the brain reference goes first, then the service, and
// the fake last, so the fake outlives the service that holds its address.
struct HostedRoutes : ::testing::Test {
    FakeService fake;
    std::unique_ptr<ServiceHarness> h;
    std::shared_ptr<server::Brain> brain;
    std::string first_portable;

    void SetUp() override {
        server::Settings s;
        s.HOST_URL = fake.url();
        s.HOST_SECRET = "k-9876";
        s.HOST_MACHINE_ID = "box";
        h = std::make_unique<ServiceHarness>(s);
        brain = h->load_demo();
        // Plans and requests name a track by this text, while /api/pick takes the integer id of
        // the same track.
        first_portable = brain->lib().all_tracks().at(0)->track_id();
        auto plan = json{{"id", 4},
                         {"name", "Night"},
                         {"tracks", json::array({{{"track_id", first_portable}, {"title", "x"}}})}};
        // The plan is captured by value, because the handler is called long after SetUp has
        // returned.
        fake.set_handler([plan](const Received& r) -> Answer {
            if (r.path == "/api/plans")
                return {200, R"({"ok":true,"plans":[{"id":4,"name":"Night"}]})"};
            if (r.path == "/api/plan") return {200, json{{"ok", true}, {"plan", plan}}.dump()};
            if (r.path == "/api/plan/replan") return {200, R"({"ok":true,"tracks":[]})"};
            if (r.path == "/api/support") return {200, R"({"ok":true,"reference":"T-1"})"};
            if (r.path == "/api/sync_library") return {200, R"({"tracks":600})"};
            if (r.path == "/api/suggest") return {200, R"({"ok":true,"suggestions":[]})"};
            // Paths not named above are accepted with an empty object: the request page, the deck
            // events, the plays and the session end all land here.
            return {200, "{}"};
        });
        // The upload runs on its own thread; the tests look at what follows it.
        ASSERT_TRUE(fake.wait_until([](auto& r) {
            // Without this wait the upload could arrive after fake.clear() in the stopping test
            // and turn up in the order compared there. A timeout is a fatal failure in SetUp, so
            // the test body does not run.
            for (auto& x : r)
                if (x.path == "/api/sync_library") return true;
            return false;
        }));
    }
};

// The steps build on each other: the replan needs the loaded plan and then a played track, and the
// request page messages at the end come from the request routes called before them.
TEST_F(HostedRoutes, PlansRequestsAndSupportGoThroughTheLinks) {
    ASSERT_TRUE(brain->host_enabled());
    auto plans = body_json(h->get("/api/plans"));
    EXPECT_EQ(plans["ok"], true);
    EXPECT_EQ(plans["error"], "");
    EXPECT_EQ(plans["plans"][0]["name"], "Night");

    auto loaded = body_json(h->post("/api/plan/load", {{"id", 4}}));
    EXPECT_EQ(loaded["plan_error"], "");
    EXPECT_EQ(loaded["plan"]["name"], "Night");
    auto replan = body_json(h->post("/api/plan/replan", json::object()));
    // A loaded plan alone is not enough. The refusal comes back in plan_error, the same field that
    // is empty on success.
    EXPECT_EQ(replan["plan_error"], "Load a plan and play a track first.");
    // The pick supplies the missing half, so the same replan now succeeds. The fake answers it
    // with an empty track list, which still counts as a replan.
    h->post("/api/pick", {{"id", brain->lib().all_tracks().at(1)->id.as_int()}});
    replan = body_json(h->post("/api/plan/replan", json::object()));
    EXPECT_EQ(replan["plan_error"], "");
    EXPECT_EQ(replan["plan"]["replanned"], true);

    std::string long_note(5000, 'n');
    // The note is 5001 characters long but 5002 bytes, since "é" takes two bytes in UTF-8. That
    // makes a cut by characters differ from a cut by bytes.
    auto support = body_json(h->post("/api/support", {{"note", "é" + long_note}}));
    EXPECT_EQ(support, json::parse(R"({"ok":true,"reference":"T-1","error":""})"));
    auto sent = fake.received("/api/support").at(0);
    EXPECT_EQ(sent.headers.at("Content-Encoding"), "gzip");
    auto body = sent.json();
    // The 4000 characters kept are one "é" and 3999 times "n", which is 2 + 3999 = 4001 bytes. A
    // cut at 4000 bytes would fail here.
    EXPECT_EQ(body["note"].get<std::string>().size(), 3999u + 2u) << "4000 characters";
    EXPECT_TRUE(body["diagnostics"].contains("recent_log"));
    EXPECT_EQ(sent.body.find("k-9876"), std::string::npos) << "the key is not in the diagnostics";

    // Requests reach the phone page and their fate reaches the request page.
    brain->add_requests(
        {hosted::Request{.id = 5, .track_id = first_portable, .artist = "A", .title = "B"},
         hosted::Request{.id = 6, .track_id = "elsewhere", .artist = "C", .title = "D"}});
    auto state = body_json(h->get("/api/state"));
    ASSERT_EQ(state["requests"].size(), 2u);
    // Playing a request makes its track the current one and takes the request off the list.
    state = body_json(
        h->post("/api/request", {{"id", 5}, {"action", "play"}, {"track_id", first_portable}}));
    EXPECT_EQ(state["current"]["id"], brain->lib().all_tracks().at(0)->id.as_int());
    // No action is given, and the request is dismissed, as its message to the page below shows.
    // Its track is not in this library, so it also covers a request that cannot be matched.
    state = body_json(h->post("/api/request", {{"id", 6}}));
    EXPECT_TRUE(state["requests"].empty());
    state = body_json(h->post("/api/requests_open", {{"open", false}}));
    EXPECT_EQ(state["requests_open"], false);
    // Drained before the fake's list is read, as a message still waiting in the queue would be
    // absent from it.
    server::drain_request_page_queue();
    std::vector<std::string> page;
    for (auto& r : fake.received("/requests")) page.push_back(r.query.at("a") + " " + r.body);
    // The whole list is compared, so an extra, repeated or reordered message fails as well as a
    // lost one.
    EXPECT_EQ(page, (std::vector<std::string>{R"(ack {"ids":[5],"state":"played"})",
                                              R"(ack {"ids":[6],"state":"dismissed"})",
                                              R"(open {"open":false})"}));
    EXPECT_EQ(h->get("/api/status").body.find("k-9876"), std::string::npos);
}

TEST_F(HostedRoutes, StoppingClosesTheRequestPageThenSendsTheLastTrackAndTheRecap) {
    auto host = brain->host_link();
    // Leaves a track that has not been reported yet. Stopping has to send it, which is where the
    // deck event and the play in the list below come from.
    host->note_track_change(first_portable, false, "A", "B", "", std::nullopt, "");
    // Forgets the upload from SetUp, so the list starts with what stopping sends.
    fake.clear();
    ::testing::internal::CaptureStdout();
    h->svc->stop();
    // The capture works on the file descriptor, so text still held in the stream's buffer would be
    // missing from it.
    std::cout.flush();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> order;
    // A request to /requests with a=offline is listed as "/requests?offline"; one without that
    // parameter is listed by its path alone.
    for (auto& r : fake.received())
        order.push_back(r.path + (r.query.count("a") ? "?" + r.query.at("a") : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"/requests?offline", "/api/deck_event", "/api/play",
                                               "/api/session_end"}));
    EXPECT_EQ(fake.received("/api/deck_event").at(0).json()["reported"], false);
    // (The upload thread may print its line in between.)
    EXPECT_NE(out.find("closing requests ..."), std::string::npos) << out;
    EXPECT_NE(out.find("done\n"), std::string::npos) << out;
    // In this order, with the upload thread's line possibly in between.
    const auto sent = out.find("sent the last track ...");
    // Each search starts at the previous match, so a text printed too early is not found. After a
    // miss the search starts at 0, and the check below fails on the miss anyway.
    const auto recap = out.find("sending session recap ...", sent == std::string::npos ? 0 : sent);
    const auto nothing = out.find("nothing to send", recap == std::string::npos ? 0 : recap);
    EXPECT_TRUE(sent != std::string::npos && recap != std::string::npos &&
                nothing != std::string::npos)
        << out;
}

TEST_F(HostedRoutes, TheServiceDownGivesTheDjAMessage) {
    // Taken down only after SetUp has seen the upload, so the link is configured and working up to
    // this point and only the answers are missing.
    fake.down();
    auto plans = body_json(h->get("/api/plans"));
    EXPECT_EQ(plans["ok"], false);
    // The plans route gives a fixed sentence, while support and plan loading pass on the reason
    // the connection failed. That is why only those two are compared with each other.
    EXPECT_EQ(plans["error"], "Couldn't get your plans from Tavelo Cloud. Try again in a moment.");
    auto support = body_json(h->post("/api/support", {{"note", "x"}}));
    EXPECT_EQ(support["ok"], false);
    EXPECT_FALSE(support["error"].get<std::string>().empty());
    auto loaded = body_json(h->post("/api/plan/load", {{"id", 4}}));
    EXPECT_FALSE(loaded["plan_error"].get<std::string>().empty());
    EXPECT_EQ(without_times(loaded["plan_error"]), without_times(support["error"]))
        << "both say why nothing answered";
    // A failed load leaves no half-filled plan behind.
    EXPECT_TRUE(loaded["plan"].is_null());

    // Stopping: the request page and the recap each say why, not "no response" (the recap is
    // kept for later, and its own answer still carries the reason).
    const std::string why = without_times(support["error"]);
    ::testing::internal::CaptureStdout();
    h->svc->stop();
    std::cout.flush();
    // The times are masked here as they are in the expected reason; otherwise a different number
    // of milliseconds would hide a match.
    const std::string out = without_times(::testing::internal::GetCapturedStdout());
    std::size_t said = 0;
    // Counts the matches by searching on from one character past each hit. Two are expected, one
    // for the request page and one for the recap.
    for (auto at = out.find("FAILED: " + why + "\n"); at != std::string::npos;
         at = out.find("FAILED: " + why + "\n", at + 1))
        ++said;
    EXPECT_EQ(said, 2u) << out;
    EXPECT_NE(out.find("(the request page may still show a set running)"), std::string::npos);
}

}  // namespace
}  // namespace tavelo::testing

namespace tavelo::testing {
namespace {

// With no hosted address, key or request page configured, nothing the pages can do makes the
// HTTP layer open a connection.
TEST(UnconfiguredService, NoRouteAsksTheHttpLayerToConnect) {
    // The counter is shared by the whole process and other tests may have raised it, so the test
    // compares it with this starting value and not with zero.
    const auto before = hosted::CurlTransport::requests_started();
    {
        // The inner block destroys the service before the counter is read again, so a connection
        // made while shutting down is counted too.
        ServiceHarness h({}, true);
        auto brain = h.load_demo();
        const auto tracks = brain->lib().all_tracks();
        for (int i = 0; i < 3; ++i) h.post("/api/pick", {{"id", tracks.at(i)->id.as_int()}});
        h.post("/api/rate", {{"id", tracks.at(0)->id.as_int()}, {"verdict", "yes"}});
        // The answers to these calls are not looked at. What matters is that each route runs its
        // course without a connection.
        h.post("/api/requests_open", {{"open", false}});
        h.post("/api/request", {{"id", 1}, {"action", "dismiss"}});
        h.post("/api/plan/load", {{"id", 1}});
        h.post("/api/plan/replan", json::object());
        auto support = body_json(h.post("/api/support", {{"note", "x"}}));
        EXPECT_EQ(support["error"], server::SUPPORT_NEEDS_HOST);
        auto plans = body_json(h.get("/api/plans"));
        EXPECT_EQ(plans["error"], server::PLANS_NEED_HOST);
        h.post("/api/reset", json::object());
        auto status = body_json(h.get("/api/status"));
        EXPECT_EQ(status["host"], false);
        EXPECT_EQ(status["host_configured"], false);
        // A message left in the queue could connect after the counter has been read, so the queue
        // is emptied while it still counts.
        server::drain_request_page_queue();
        EXPECT_FALSE(brain->host_link());
        EXPECT_FALSE(brain->remote_link());
        h.svc->stop();
    }
    EXPECT_EQ(hosted::CurlTransport::requests_started(), before);
}

}  // namespace
}  // namespace tavelo::testing
