// The Brain's links to the hosted service and the request page, against fakes on loopback.
#include <gtest/gtest.h>

#include "brain/brain_fixture.h"
#include "hosted/fake_service.h"
#include "hosted/hostclient.h"
#include "hosted/hosted_helpers.h"
#include "hosted/remote.h"
#include "server/http_routes.h"
#include "server/request_follower.h"

namespace tavelo::testing {
namespace {

using fixtures::eventually;
using fixtures::FakeService;
using fixtures::Received;
using library::TrackKey;
using nlohmann::json;
using Answer = std::pair<int, std::string>;

// Fixture for a Brain linked to the fake service. Members are destroyed in reverse order, so this
// reference to the Brain goes first and the fake last; keep the fake declared above the others,
// because the constructor also needs its address for the settings.
class HostedBrain : public ::testing::Test {
  protected:
    HostedBrain() : env(false) {
        // The trailing slash is there on purpose: the first test expects the page at fake.url() +
        // "/requests", with a single slash.
        env.settings.HOST_URL = fake.url() + "/";
        env.settings.HOST_SECRET = "acct-key-1234";
        env.settings.HOST_MACHINE_ID = "dj-box";
        // This state is reached through a global function, so a test would otherwise inherit what
        // the one before it left. With cleared false, the first poll clears the page again, and
        // local_at 0 leaves no recent local close in force.
        auto& state = server::requests_state();
        core::MutexLock g(state.m);
        state.open = true;
        state.cleared = false;
        state.local_at = 0;
    }
    // Settings must be final before this call unless connect_host is run again. The fixture keeps
    // the shared pointer, so the returned reference holds until the next make().
    server::Brain& make() {
        brain = env.make_brain();
        return *brain;
    }
    TrackKey id(int i) { return BrainEnv::id_of(env.tracks().at(i)); }
    // The text id that goes over the wire, as opposed to the local key from id(). It needs make()
    // first and a track that the library knows, since both pointers are used unchecked.
    std::string portable(int i) { return brain->lib().find(id(i))->track_id(); }

    FakeService fake;
    BrainEnv env;
    std::shared_ptr<server::Brain> brain;
};

TEST_F(HostedBrain, UploadRetriesThenSendsWhatWaitedTheVerdictsAndLinksTheRequestPage) {
    auto& b = make();
    b.rate(id(3), "yes");  // before any link: only the upload carries it over
    // Zero waits between attempts, so the three refused uploads below cost no real time.
    b.set_sync_retry_s({0, 0, 0, 0});
    // One JSON object on a line of its own stands for a play that an earlier run could not send.
    // It must be in place before connect_host, which leads to the queue being sent.
    core::write_file_atomic(b.outbox_path(), R"({"path":"/api/play","body":{"track_id":"queued"}})"
                                             "\n");
    std::atomic<int> syncs{0};
    fake.set_handler([&syncs](const Received& r) -> Answer {
        // Uploads 1, 2 and 3 get a 503 and the fourth succeeds, which gives the four sync_library
        // entries expected in the path list.
        if (r.path == "/api/sync_library")
            return ++syncs < 4 ? Answer{503, R"({"error":"busy"})"}
                               : Answer{200, R"({"tracks":40})"};
        return {200, "{}"};
    });
    // The wait belongs inside the capture, because the upload goes on after connect_host returns
    // and its later lines would miss the captured text. /api/rate is the last request expected. A
    // failed ASSERT here leaves only the lambda, so the checks below still run.
    std::string out = capture_stdout([&] {
        b.connect_host(true);
        ASSERT_TRUE(
            fake.wait_until([](auto& r) { return !r.empty() && r.back().path == "/api/rate"; }));
    });
    std::vector<std::string> paths;
    for (auto& r : fake.received()) paths.push_back(r.path);
    // The order matters: the library goes first, then the queued play, then the verdicts, so the
    // host knows the tracks before anything refers to them.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/sync_library", "/api/sync_library",
                                               "/api/sync_library", "/api/sync_library",
                                               "/api/play", "/api/rate"}));
    EXPECT_EQ(fake.received("/api/sync_library")[0].json()["tracks"].size(), FIXTURE_TRACKS);
    EXPECT_EQ(fake.received("/api/rate")[0].json()["ratings"],
              json::parse(R"([{"track_id":")" + portable(3) + R"(","verdict":"yes"}])"));
    EXPECT_NE(out.find("  host sync failed: HTTP 503: busy - will retry\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("  host has 40 tracks for this machine\n"), std::string::npos);
    EXPECT_NE(out.find("  sent 1 play/deck event(s) queued while offline\n"), std::string::npos);
    // Polled, because the host can receive the last request before the Brain has finished its own
    // bookkeeping and emptied the error.
    EXPECT_TRUE(eventually([&] { return b.host_sync_error().empty(); }));
    EXPECT_TRUE(b.host_enabled());
    ASSERT_TRUE(b.remote_link());
    EXPECT_EQ(b.remote_link()->url(), fake.url() + "/requests");
    // Searching for only the start of the key also catches a shortened copy in the log or the
    // views.
    for (const auto& line : b.recent_log()) EXPECT_EQ(line.find("acct-key"), std::string::npos);
    EXPECT_EQ(b.status_summary().dump().find("acct-key"), std::string::npos);
    EXPECT_EQ(b.diagnostics().dump().find("acct-key"), std::string::npos);

    // Without the key the links go.
    env.settings.HOST_SECRET.clear();
    // The key was removed from settings that the Brain was already using, so it is this second
    // connect_host that takes the change up and drops both links.
    b.connect_host(false);
    EXPECT_FALSE(b.host_link());
    EXPECT_FALSE(b.remote_link());
}

TEST_F(HostedBrain, HostedSuggestionsWinUnlessACrateIsSetOrNoneIsKnown) {
    auto& b = make();
    b.connect_host(false);
    fake.set_handler([this](const Received& r) -> Answer {
        if (r.path != "/api/suggest") return {200, "{}"};
        // The unknown track has the higher score, so a Brain that kept it would show it first. The
        // second entry carries a portable id and must come back under the local key, with the
        // number 1 for wildcard turned into true.
        json list = json::array({{{"track_id", "not-in-library"}, {"score", 0.99}},
                                 {{"track_id", portable(7)},
                                  {"score", 0.8},
                                  {"reason", "host pick"},
                                  {"wildcard", 1},
                                  {"crate", "Peak"},
                                  {"why", "lifts"}}});
        return {200, json{{"ok", true}, {"suggestions", list}}.dump()};
    });
    b.set_current(id(0), "manual");
    auto s = b.snapshot()["suggestions"];
    // One known pick is enough: the list is not filled up to five from the local engine.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["id"], json(id(7).as_int()));
    EXPECT_EQ(s[0]["reason"], "host pick");
    EXPECT_EQ(s[0]["wildcard"], true);
    EXPECT_EQ(s[0]["crate"], "Peak");
    EXPECT_EQ(s[0]["why"], "lifts");
    auto asked = fake.received("/api/suggest");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query.at("track_id"), portable(0));
    EXPECT_EQ(asked[0].query.count("seed_title"), 0u) << "a library track is sent without a seed";

    // Playing the hosted pick counts as a taken suggestion.
    b.set_current(id(7), "manual");
    // Track 7 was the one hosted suggestion on show when it was played, so the counter goes from 0
    // to 1.
    EXPECT_EQ(b.live().took_suggestions, 1);

    b.set_controls(std::nullopt, std::nullopt, std::string(GIG_CRATE));
    // Forgets the requests recorded so far, so that the next check sees only what this track
    // change sends.
    fake.clear();
    b.set_current(id(1), "manual");
    EXPECT_TRUE(fake.received("/api/suggest").empty()) << "a crate filter keeps it local";
    EXPECT_FALSE(b.snapshot()["suggestions"].empty());

    // Lifts the crate filter; with it still set, the next track would never reach the host and the
    // count of 1 below would fail.
    b.set_controls(std::nullopt, std::nullopt, std::string());
    fake.clear();
    fake.set_handler([](const Received&) -> Answer {
        return {200, R"({"ok":true,"suggestions":[{"track_id":"nobody-knows"}]})"};
    });
    b.set_current(id(2), "manual");
    EXPECT_EQ(fake.received("/api/suggest").size(), 1u);
    // The host answered, but its only track is unknown here. Nothing usable is left, so the five
    // local picks take its place.
    EXPECT_EQ(b.snapshot()["suggestions"].size(), 5u) << "the local engine answers instead";
}

// The host gets artist and title as a seed for a streaming track, where a library track goes by
// its id alone. The reply has no suggestions key, which the Brain has to accept.
TEST_F(HostedBrain, AStreamingTrackIsSentWithASeed) {
    auto streaming = env.add_streaming_track("Live Artist", "Stream Only", 200);
    auto& b = make();
    b.connect_host(false);
    fake.set_handler([](const Received&) -> Answer { return {200, R"({"ok":true})"}; });
    b.set_current(BrainEnv::id_of(streaming), "manual");
    auto asked = fake.received("/api/suggest");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].query.at("seed_artist"), "Live Artist");
    EXPECT_EQ(asked[0].query.at("seed_title"), "Stream Only");
}

// Builds a plan whose titles equal the track ids. The two additional keys are probes: "owner" on
// the plan must survive a replan, while "extra" on a track must be gone from the played ones.
json _plan_of(std::vector<std::string> ids) {
    json tracks = json::array();
    for (auto& tid : ids)
        tracks.push_back({{"track_id", tid},
                          {"artist", "a"},
                          {"title", tid},
                          {"key", "8A"},
                          {"bpm", 120},
                          {"genre", "House"},
                          {"extra", 1}});
    return {
        {"id", 9}, {"name", "Friday"}, {"series", "Club"}, {"tracks", tracks}, {"owner", "kept"}};
}

TEST_F(HostedBrain, PlansLoadAndReplanAroundTheCurrentTrack) {
    auto& b = make();
    const auto none = b.plan_list();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), server::PLANS_NEED_HOST);
    // Neither a plan nor a current track exists yet, and replan reports that before it looks for a
    // host.
    EXPECT_EQ(b.replan().error(), "Load a plan and play a track first.");

    b.connect_host(false);
    const json plan = _plan_of({portable(0), portable(1), portable(2), portable(3)});
    fake.set_handler([plan](const Received& r) -> Answer {
        if (r.path == "/api/plans")
            return {200, json{{"ok", true}, {"plans", json::array({{{"id", 9}}})}}.dump()};
        // The fake compares the id as text, so the number 8 and the text "9" both arrive as query
        // strings, and only the latter finds a plan.
        if (r.path == "/api/plan")
            return r.query.at("id") == "9" ? Answer{200, json{{"ok", true}, {"plan", plan}}.dump()}
                                           : Answer{404, R"({"error":"no such plan"})"};
        if (r.path == "/api/plan/replan")
            return {200,
                    json{{"ok", true}, {"tracks", json::array({{{"track_id", "new-1"}}})}}.dump()};
        return {200, R"({"ok":true})"};
    });
    const auto plans = b.plan_list();
    ASSERT_TRUE(plans);
    EXPECT_EQ(*plans, json::parse(R"([{"id":9}])"));
    // The fake answers every id but 9 with a 404. The different message therefore shows that "x9"
    // is refused before a request goes out.
    EXPECT_EQ(b.load_plan("x9").error(), "Couldn't load that plan.");
    EXPECT_EQ(b.load_plan(8).error(), "HTTP 404: no such plan");
    EXPECT_TRUE(b.load_plan("9"));
    // On a missing plan, value_or gives a null json whose "owner" is null too, so the check fails
    // cleanly instead of reading an empty optional.
    EXPECT_EQ(b.active_plan().value_or(json())["owner"], "kept");

    b.set_current(id(0), "manual");
    b.set_current(id(1), "manual");
    b.set_current(id(20), "manual");  // off plan
    auto state = b.snapshot()["plan"];
    // Tracks 0 and 1 are plan entries 0 and 1, so pos is 1 and next is 2. Track 20 is not in the
    // plan: it raises off_plan but does not move pos.
    EXPECT_EQ(state["pos"], 1);
    EXPECT_EQ(state["next"], 2);
    EXPECT_EQ(state["off_plan"], true);

    EXPECT_TRUE(b.replan());
    auto sent = fake.received("/api/plan/replan").at(0).json();
    // History holds what was really played, the off-plan track included. Remaining starts after
    // pos, so it has entries 2 and 3, and slots is their count, 2.
    EXPECT_EQ(sent["history"], json({portable(0), portable(1), portable(20)}));
    EXPECT_EQ(sent["remaining"], json({portable(2), portable(3)}));
    EXPECT_EQ(sent["slots"], 2);
    auto replanned = *b.active_plan();
    EXPECT_EQ(replanned["replanned"], true);
    EXPECT_EQ(replanned["owner"], "kept");
    std::vector<std::string> order;
    for (auto& t : replanned["tracks"]) order.push_back(t["track_id"]);
    // The three played tracks stay in front in playing order, and the reply's single track
    // replaces both planned ones that were left.
    EXPECT_EQ(order, (std::vector<std::string>{portable(0), portable(1), portable(20), "new-1"}));
    EXPECT_FALSE(replanned["tracks"][0].contains("extra")) << "played tracks are cut to their keys";
    // Track 20 had no plan entry to copy from, so its title has to come from the library.
    EXPECT_EQ(replanned["tracks"][2]["title"], env.tracks()[20].title);
    // The plan file holds it for the next Brain.
    EXPECT_EQ(env.make_brain()->active_plan().value_or(json())["replanned"], true);
}

TEST_F(HostedBrain, RequestsArriveAreMarkedAndFollowThePage) {
    auto& b = make();
    b.connect_host(false);
    b.set_current(id(0), "manual");
    json page_requests = json::array();
    // Seventy requests are ten more than the Brain keeps. Only the newest, 70, names a library
    // track, and it has two votes, which yields the "(x2)" in the log.
    for (int i = 1; i <= 70; ++i)
        page_requests.push_back(
            {{"id", i},
             {"track_id", i == 70 ? portable(5) : "unknown-" + std::to_string(i)},
             {"artist", "A"},
             {"title", "T" + std::to_string(i)},
             {"votes", i == 70 ? 2 : 1}});
    std::atomic<int> page_open{-1};  // -1: the page does not say
    fake.set_handler([&page_open, page_requests](const Received& r) -> Answer {
        const std::string a = r.query.count("a") ? r.query.at("a") : "";
        if (a == "clear") return {200, R"({"cleared":3})"};
        if (a == "pending") {
            // Only a poll from 0 gets the list; later polls, asking from the max_id of 70, get
            // nothing new.
            json reply = {{"requests", r.query.at("since") == "0" ? page_requests : json::array()},
                          {"max_id", 70}};
            if (page_open >= 0) reply["open"] = page_open == 1;
            return {200, reply.dump()};
        }
        return {200, "{}"};
    });
    server::FollowerState follower;
    std::string out = capture_stdout([&] { server::follow_request_page_once(b, follower); });
    EXPECT_NE(out.find("  cleared 3 leftover requests from last time\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  request: A - T70 (x2)\n"), std::string::npos);
    auto reqs = b.snapshot()["requests"];
    // Of 70 requests the newest 60 stay, newest first, so index 0 is id 70 and index 59 is id 11.
    ASSERT_EQ(reqs.size(), 60u);
    EXPECT_EQ(reqs[0]["id"], 70);
    EXPECT_EQ(reqs[59]["id"], 11);
    EXPECT_EQ(reqs[0]["playable"], true);
    EXPECT_EQ(reqs[0]["camelot"], b.lib().find(id(5))->camelot);
    // Whether track 5 fits depends on the current track, so either a number or the stated reason
    // will do.
    EXPECT_TRUE(reqs[0]["fit"].is_number() || reqs[0]["why"] == "doesn't fit what's playing");
    EXPECT_EQ(reqs[1]["playable"], false);
    EXPECT_TRUE(reqs[1]["fit"].is_null());
    std::vector<std::string> actions;
    for (auto& r : fake.received("/requests")) actions.push_back(r.query.at("a"));
    // Clearing comes before the first fetch, or last time's leftovers would be taken for new
    // requests.
    EXPECT_EQ(actions, (std::vector<std::string>{"clear", "pending", "ack", "nowplaying"}));
    // All 70 are acknowledged, also the ten that no longer fit in the list; otherwise the page
    // would keep them as undelivered.
    EXPECT_EQ(fake.received("/requests")[2].json()["ids"].size(), 70u);
    auto np = fake.received("/requests")[3].json();
    EXPECT_EQ(np["title"], env.tracks()[0].title);
    EXPECT_EQ(np["open"], true) << "a fresh connection tells the page the local open state";

    // The DJ plays one and dismisses another; the page hears both, in order.
    fake.clear();
    b.clear_request(70, "played");
    b.clear_request(69, "dismissed");
    // Sends the queued answers before returning, so the fake can be read straight away.
    server::drain_request_page_queue();
    auto acks = fake.received("/requests");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].body, R"({"ids":[70],"state":"played"})");
    EXPECT_EQ(acks[1].body, R"({"ids":[69],"state":"dismissed"})");
    EXPECT_EQ(b.snapshot()["requests"].size(), 58u);

    // A local close holds for 20 seconds against the page's own state.
    b.set_requests_open(false);
    {
        // The time of the close is set by hand from the test clock, and the inner block frees the
        // lock before the next poll.
        auto& state = server::requests_state();
        core::MutexLock g(state.m);
        state.local_at = env.clock.now();
    }
    page_open = 1;
    // After 10 seconds the page's "open" is still ignored. Another 15 make 25, past the 20, and
    // the page wins.
    env.clock.advance(10);
    server::follow_request_page_once(b, follower);
    EXPECT_FALSE(b.requests_open());
    env.clock.advance(15);
    server::follow_request_page_once(b, follower);
    EXPECT_TRUE(b.requests_open());

    // A second Brain (a library switch) does not clear the page again.
    fake.clear();
    // Both the Brain and the follower state are new here, so the memory of the clear has to live
    // outside them, as the cleared flag in requests_state() does.
    auto second = env.make_brain();
    second->connect_host(false);
    server::FollowerState fresh;
    server::follow_request_page_once(*second, fresh);
    for (auto& r : fake.received("/requests")) EXPECT_NE(r.query.at("a"), "clear");
}

TEST_F(HostedBrain, AnExplicitRequestPageGetsTheCatalogueAndWinsOverTheHostedOne) {
    // An address with its own parameter and a trailing "&": the log shows it without the "&", and
    // dj=7 must stay on each request next to the added "a".
    env.settings.REMOTE_URL = fake.url() + "/mypage?dj=7&";
    env.settings.REMOTE_SECRET = "page-key";
    auto& b = make();
    fake.set_handler([](const Received& r) -> Answer {
        if (r.query.count("a") && r.query.at("a") == "sync") return {200, R"({"total":40})"};
        if (r.query.count("a") && r.query.at("a") == "clear") return {200, R"({"cleared":1})"};
        return {200, "{}"};
    });
    const std::string out = capture_stdout([&] { server::publish_request_page(b); });
    EXPECT_NE(out.find("syncing 40 tracks to " + fake.url() + "/mypage?dj=7 ..."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  catalogue live: 40 tracks"), std::string::npos);
    EXPECT_NE(out.find("  cleared 1 leftover request from last time"), std::string::npos);
    std::vector<std::string> actions;
    for (auto& r : fake.received("/mypage")) {
        EXPECT_EQ(r.query.at("dj"), "7");
        EXPECT_EQ(r.headers.at("X-DJ-Key"), "page-key");
        actions.push_back(r.query.at("a"));
    }
    // The catalogue is up and the leftovers are gone before the page is opened to guests.
    EXPECT_EQ(actions, (std::vector<std::string>{"sync", "clear", "open"}));
    EXPECT_EQ(fake.received("/mypage").back().body, R"({"open":true})");
    auto page = b.remote_link();
    b.connect_host(false);
    EXPECT_EQ(b.remote_link(), page) << "the explicit page stays";
    EXPECT_TRUE(b.host_enabled());
}

TEST(UnlinkedBrain, NothingConfiguredMakesNoRequest) {
    BrainEnv env;
    auto& b = env.brain();
    // The counter is shared by the whole process and may already include other tests' requests, so
    // only its change counts.
    const auto before = hosted::CurlTransport::requests_started();
    b.connect_host(true);
    b.set_current(BrainEnv::id_of(env.tracks()[0]), "manual");
    b.rate(BrainEnv::id_of(env.tracks()[1]), "yes");
    b.reset();
    EXPECT_EQ(b.plan_list().error(), server::PLANS_NEED_HOST);
    EXPECT_EQ(b.load_plan(1).error(), server::PLANS_NEED_HOST);
    b.clear_request(1, "dismissed");
    // Polling and draining must also cope with a Brain that has no page at all.
    server::FollowerState follower;
    server::follow_request_page_once(b, follower);
    server::drain_request_page_queue();
    EXPECT_FALSE(b.host_link());
    EXPECT_FALSE(b.remote_link());
    EXPECT_EQ(hosted::CurlTransport::requests_started(), before);
}

}  // namespace
}  // namespace tavelo::testing
