/*
 * Drives a Remote against a FakeService and checks both directions: the address, headers and JSON
 * that go out, and what the client makes of the answers. A test sets the service's answer first,
 * calls the client, then reads back the recorded requests. Remote keeps its last id, synced total
 * and last error between calls, so the order of calls within a test matters. Where a call must be
 * refused before sending, the count of started transport requests is compared.
 */
#include "hosted/remote.h"

#include <gtest/gtest.h>

#include "hosted/fake_service.h"
#include "hosted/hosted_helpers.h"

namespace tavelo::hosted {
namespace {
using fixtures::FakeService;
using fixtures::Received;
using Json = nlohmann::json;

struct RemoteTest : ::testing::Test {
    FakeService fake;
    void reply(std::string body) {
        // The handler holds its own copy of the body and gives the same answer until another
        // handler replaces it.
        fake.set_handler([body](const Received&) {
            return std::pair<int, std::string>{200, body};
        });
    }
};

TEST_F(RemoteTest, ParametersFollowTheConfiguredAddress) {
    struct Case {
        std::string configured, target;
    };
    for (const auto& c : std::vector<Case>{
             {"/page?x=1&", "/page?x=1&a=pending&since=0"},
             {"/page??", "/page?a=pending&since=0"},
             {"/page", "/page?a=pending&since=0"},
         }) {
        fake.clear();
        Remote r(fake.url() + c.configured, "dj-key");
        // url() has neither the parameters nor their separator, hence the - 1:
        // /page?x=1&a=pending&since=0 is cut back to /page?x=1.
        EXPECT_EQ(r.url(), fake.url() + c.target.substr(0, c.target.find("a=pending") - 1));
        r.poll_requests();
        ASSERT_EQ(fake.received().size(), 1u);
        EXPECT_EQ(fake.received()[0].raw_target, c.target);
        EXPECT_EQ(fake.received()[0].headers.at("X-DJ-Key"), "dj-key");
    }
}

TEST_F(RemoteTest, CatalogueGoesOutInChunksOnlyTheFirstReplacing) {
    std::vector<library::TrackPtr> tracks;
    for (int i = 0; i < 2 * 6000 + 1000; ++i)
        tracks.push_back(fixtures::track(i, "Artist " + std::to_string(i), "Title"));
    // Neither the missing track nor the one without artist and title becomes a row, so 13002
    // tracks yield 13000 rows. Both sit near the front, and the first chunk must still hold 6000,
    // so filtering has to come before chunking.
    auto missing = fixtures::track(-1, "Gone", "x");
    missing->is_missing = true;
    tracks.insert(tracks.begin() + 5, missing);
    tracks.insert(tracks.begin() + 7, fixtures::track(-2, "", ""));
    tracks[0]->bpm = 127.96;
    tracks[0]->genre = "House";
    tracks[0]->genre_detail = "Tech House";
    std::atomic<int> calls{0};
    fake.set_handler([&calls](const Received&) {
        ++calls;
        // The + binds tighter than the ?:, so the second answer is a bare {} and the others carry
        // totals of 10 and 30. A missing total in the middle does not stop the upload, and the
        // last one is the result.
        return std::pair<int, std::string>{
            200, calls == 2 ? "{}" : R"({"total":)" + std::to_string(calls * 10) + "}"};
    });
    std::vector<std::pair<std::size_t, std::size_t>> progress;
    Remote r(fake.url() + "/req", "k");
    EXPECT_EQ(
        r.sync_catalogue(tracks, [&](std::size_t d, std::size_t t) { progress.emplace_back(d, t); })
            .value(),
        30);
    EXPECT_EQ(r.synced(), 30);
    auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::size_t> sizes;
    for (auto& g : got) {
        EXPECT_EQ(g.headers.at("Content-Encoding"), "gzip");
        EXPECT_EQ(g.query.at("a"), "sync");
        sizes.push_back(g.json()["tracks"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{6000, 6000, 1000}));
    EXPECT_EQ(got[0].json()["replace"], true);
    EXPECT_EQ(got[1].json()["replace"], false);
    EXPECT_EQ(got[2].json()["replace"], false);
    auto first = got[0].json()["tracks"][0];
    EXPECT_EQ(
        first,
        Json::parse(
            R"({"id":"0","artist":"Artist 0","title":"Title","bpm":128.0,"camelot":"","genre":"Tech House"})"));
    EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{
                            {6000, 13000}, {12000, 13000}, {13000, 13000}}));

    // A chunk without an answer stops the upload; synced stays as it was. The page holds the
    // chunks it reported, so that size is the answer; before any, the failure is.
    fake.clear();
    calls = 0;
    fake.set_handler([&calls](const Received&) {
        return ++calls == 1 ? std::pair<int, std::string>{200, R"({"total":6000})"}
                            : std::pair<int, std::string>{502, "{}"};
    });
    EXPECT_EQ(r.sync_catalogue(tracks).value(), 6000);
    EXPECT_EQ(r.synced(), 30);
    EXPECT_EQ(fake.received().size(), 2u);
    // calls stands at 2 here, so this upload's first chunk is the third call and gets the 502.
    EXPECT_EQ(r.sync_catalogue(tracks).error(), "HTTP 502");
    EXPECT_EQ(fake.received().size(), 3u);
    EXPECT_EQ(r.sync_catalogue({missing}).value(), 0);
    EXPECT_EQ(fake.received().size(), 3u) << "no rows, no call";
}

TEST_F(RemoteTest, PollReadsRequestsQueueAndOpenState) {
    Remote r(fake.url() + "/req", "k");
    // In the queue, 3 and the text "4" are ids, while "x" and -1 are dropped without failing the
    // poll. The third request has no id and still comes through, with id 0.
    reply(R"({"open":false,"queued":[3,"4","x",-1],"max_id":45,"requests":[
        {"id":44,"track_id":"abc","artist":"","title":"Solo","votes":0,"created":1700},
        {"id":45,"track_id":"def","artist":"A","title":"B","note":"please","who":"Kim","votes":3,"state":"queued"},
        {"track_id":"ghi"}]})");
    auto polled = r.poll_requests();
    ASSERT_TRUE(polled) << polled.error();
    const auto& got = *polled;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].display(), "Solo");
    // A vote count of 0 is read as 1, and a request without a state counts as new.
    EXPECT_EQ(got[0].votes, 1);
    EXPECT_EQ(got[0].created, 1700);
    EXPECT_EQ(got[0].state, "new");
    EXPECT_EQ(got[1].display(), "A - B");
    EXPECT_EQ(got[1].votes, 3);
    EXPECT_EQ(got[1].who, "Kim");
    EXPECT_EQ(got[1].state, "queued");
    EXPECT_EQ(got[2].id, 0);
    EXPECT_EQ(r.server_open(), false);
    EXPECT_EQ(r.queued_ids(), (std::set<std::int64_t>{3, 4}));
    EXPECT_EQ(r.last_id(), 45);

    reply(R"({"max_id":40,"open":"yes"})");
    auto none = r.poll_requests();
    EXPECT_TRUE(none && none->empty());
    EXPECT_EQ(r.last_id(), 45) << "last_id only rises";
    // since carries last_id as it stood before this poll, 45 from the first answer.
    EXPECT_EQ(fake.received().back().query.at("since"), "45");
    EXPECT_FALSE(r.server_open());
    // This answer has no queued list, and the set from the poll before is not carried over.
    EXPECT_FALSE(r.queued_ids());
}

TEST(PrivateAddress, HttpsOrThisComputer) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://requests.example/page", true},
        {"HTTPS://Requests.Example/", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://localhost/x", true},
        {"http://[::1]:9/x", true},
        {"http://requests.example/page", false},
        {"http://10.0.0.2/x", false},
        {"http://127.0.0.1.example/x", false},
        {"ftp://127.0.0.1/x", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(private_address(url), want) << url;
}

// The key would travel in clear: nothing is sent, and the page says why.
TEST(RemoteKey, NeverGoesOutOverPlainHttpToAnotherComputer) {
    // An error alone would not tell a refused call from one that was sent and failed, so the
    // counter is read before and compared after.
    const auto before = CurlTransport::requests_started();
    Remote r("http://requests.example/page", "dj-key");
    EXPECT_FALSE(r.set_open(true));
    const auto polled = r.poll_requests();
    EXPECT_NE(polled.error().find("https://"), std::string::npos) << polled.error();
    EXPECT_EQ(r.last_error(), polled.error());
    EXPECT_EQ(CurlTransport::requests_started(), before);
}

TEST_F(RemoteTest, CallsAnswerAndFailQuietly) {
    Remote r(fake.url() + "/req", "k");
    reply(R"({"cleared":4})");
    EXPECT_TRUE(r.push_now_playing("A", "B"));
    EXPECT_TRUE(r.push_now_playing("", "", true));
    EXPECT_TRUE(r.set_open(false));
    EXPECT_TRUE(r.ack({7, 8}, "played"));
    EXPECT_TRUE(r.ack({}));
    EXPECT_EQ(r.clear_requests().value(), 4);
    EXPECT_TRUE(r.go_offline());
    EXPECT_EQ(r.stats().value(), Json::parse(R"({"cleared":4})"));
    auto got = fake.received();
    ASSERT_EQ(got.size(), 7u) << "an empty ack makes no call";
    std::vector<std::string> actions;
    for (auto& g : got) actions.push_back(g.method + " " + g.query.at("a") + " " + g.body);
    // Bodies are compared as text, which works because nlohmann::json writes object keys in sorted
    // order, here artist, open, title.
    EXPECT_EQ(actions,
              (std::vector<std::string>{R"(POST nowplaying {"artist":"A","title":"B"})",
                                        R"(POST nowplaying {"artist":"","open":true,"title":""})",
                                        R"(POST open {"open":false})",
                                        R"(POST ack {"ids":[7,8],"state":"played"})",
                                        "POST clear {}", "POST offline {}", "GET stats "}));

    fake.set_handler([](const Received&) {
        return std::pair<int, std::string>{403, R"({"error":"wrong key"})"};
    });
    EXPECT_EQ(r.set_open(true).error(), "HTTP 403: wrong key");
    EXPECT_EQ(r.last_error(), "HTTP 403: wrong key");
    EXPECT_EQ(r.clear_requests().error(), "HTTP 403: wrong key");
    fake.down();
    const auto unanswered = r.poll_requests();
    EXPECT_FALSE(unanswered);
    EXPECT_NE(unanswered.error(), "");
    EXPECT_EQ(r.last_error(), unanswered.error());

    // The service is already down, so failing calls prove nothing by themselves; the unchanged
    // counter shows that without an address or a key no request is started.
    auto before = CurlTransport::requests_started();
    for (auto [url, key] :
         std::vector<std::pair<std::string, std::string>>{{"", "k"}, {fake.url(), ""}}) {
        Remote off(url, key);
        EXPECT_FALSE(off.enabled());
        EXPECT_FALSE(off.push_now_playing("A", "B"));
        EXPECT_FALSE(off.poll_requests());
        EXPECT_FALSE(off.clear_requests());
        EXPECT_FALSE(off.sync_catalogue({fixtures::track(1, "A", "B")}));
        EXPECT_FALSE(off.stats());
    }
    EXPECT_EQ(CurlTransport::requests_started(), before);
}

}  // namespace
}  // namespace tavelo::hosted
