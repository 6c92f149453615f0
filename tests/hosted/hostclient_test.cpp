/*
 * Drives HostClient over real loopback HTTP and checks both the requests that arrive and the
 * results the caller gets. Debounce and back-off periods run on a fake clock that the tests
 * advance by hand, while sending can happen on another thread, so tests wait in real time for its
 * effect before they assert. The outbox is a plain file with one JSON object per line, holding a
 * path and a body; tests seed it and read it back directly to check what is kept, dropped or sent
 * later.
 */
#include "hosted/hostclient.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/temp_dir.h"
#include "hosted/fake_service.h"
#include "hosted/hosted_helpers.h"

namespace tavelo::hosted {
namespace {
using fixtures::eventually;
using fixtures::FakeService;
using fixtures::file_lines;
using fixtures::Received;
using fixtures::TempDir;

// Clients point at this fixture's clock and service, so they must not outlive it. Tests hold them
// as locals, which are gone before the fixture's members are destroyed.
struct HostTest : ::testing::Test {
    TempDir dir;
    FakeService fake;
    core::FakeClock clock;
    std::filesystem::path outbox = dir / "outbox.jsonl";

    std::unique_ptr<HostClient> client(HttpOptions tls = {}) {
        // The extra slash checks that a base URL ending in one still gives paths such as
        // /api/plans, without a doubled slash.
        return std::make_unique<HostClient>(fake.url() + "/", "k3y-secret", "dj-laptop", outbox,
                                            HostOptions{.clock = &clock, .tls = tls});
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (auto& r : fake.received()) out.push_back(r.path);
        return out;
    }
};

TEST_F(HostTest, EveryCallSpeaksItsMethodPathBodyAndEncoding) {
    auto host = client();
    fake.set_handler([](const Received& r) -> std::pair<int, std::string> {
        if (r.path == "/api/plans") return {200, R"({"ok":true,"plans":[{"id":3}]})"};
        if (r.path == "/api/plan") return {200, R"({"ok":true,"plan":{"id":3,"tracks":[]}})"};
        if (r.path == "/api/plan/replan")
            return {200, R"({"ok":true,"tracks":[{"track_id":"x"}]})"};
        if (r.path == "/api/support") return {200, R"({"ok":true,"reference":"R-17"})"};
        if (r.path == "/api/sync_library") return {200, R"({"tracks":2})"};
        // The remaining calls get an empty 200 reply, which must count as success: their cases
        // expect ok() and an empty last_error().
        return {200, ""};
    });
    // One row per call. keys is the complete set of top-level body fields, so an unexpected extra
    // field fails as well as a missing one; GET rows leave it empty because they are checked by
    // query instead.
    struct Case {
        std::function<bool()> call;
        std::string method, path;
        bool gzip;
        std::vector<std::string> keys;
    };
    // The calls are wrapped in lambdas so that none runs until the loop has cleared the recorded
    // requests.
    std::vector<Case> cases = {
        {[&] { return host->sync_library({fixtures::track(1, "A", "B")}).value() == 2; },
         "POST",
         "/api/sync_library",
         true,
         {"machine_id", "tracks", "tz_offset_s"}},
        {[&] { return host->reset_session().ok(); },
         "POST",
         "/api/reset_session",
         false,
         {"machine_id", "at"}},
        {[&] {
             return host->rate({{"t1", "yes"}}).ok();
         },
         "POST",
         "/api/rate",
         false,
         {"machine_id", "ratings"}},
        {[&] { return host->session_end().ok(); },
         "POST",
         "/api/session_end",
         false,
         {"machine_id"}},
        {[&] { return host->import_plays("pioneer", nlohmann::json::array()).ok(); },
         "POST",
         "/api/import_plays",
         false,
         {"machine_id", "origin", "lists"}},
        {[&] { return host->plans().value() == nlohmann::json::parse(R"([{"id":3}])"); },
         "GET",
         "/api/plans",
         false,
         {}},
        {[&] { return host->plan(3).value().value_or(nullptr)["id"] == 3; },
         "GET",
         "/api/plan",
         false,
         {}},
        {[&] {
             // value() unwraps the result and value_or(nullptr) turns an absent list into JSON
             // null, whose size is 0, so that case fails the comparison.
             return host->replan({"a"}, {"b"}, 1, -1, true).value().value_or(nullptr).size() == 1;
         },
         "POST",
         "/api/plan/replan",
         false,
         {"machine_id", "history", "remaining", "slots", "lean", "lift"}},
        {[&] {
             return host->send_support("help", {{"v", 1}}).value() == "R-17";
         },
         "POST",
         "/api/support",
         true,
         {"machine_id", "note", "diagnostics"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fake.clear();
        EXPECT_TRUE(c.call());
        EXPECT_EQ(host->last_error(), "");
        auto got = fake.received();
        // Exactly one request since the clear: the call neither retried nor sent anything besides
        // its own message.
        ASSERT_EQ(got.size(), 1u);
        const Received& r = got[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.headers.count("X-Tavelo-Key") ? r.headers.at("X-Tavelo-Key") : "",
                  "k3y-secret");
        // An absent header reads as an empty string, so this also checks that the small calls are
        // sent uncompressed.
        EXPECT_EQ(r.headers.count("Content-Encoding") ? r.headers.at("Content-Encoding") : "",
                  c.gzip ? "gzip" : "");
        if (c.method == "GET") {
            EXPECT_EQ(r.query.at("machine_id"), "dj-laptop");
            continue;
        }
        EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
        auto body = r.json();
        ASSERT_TRUE(body.is_object()) << r.body;
        std::vector<std::string> keys;
        for (auto& [k, v] : body.items()) keys.push_back(k);
        // Both lists are sorted, so the comparison is about which fields are present and not about
        // their order.
        std::sort(keys.begin(), keys.end());
        auto want = c.keys;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want);
        EXPECT_EQ(body["machine_id"], "dj-laptop");
    }
    fake.clear();
    // The loop checks only machine_id in a GET query, so the plan's id gets its own check.
    host->plan(3);
    EXPECT_EQ(fake.received("/api/plan").at(0).query.at("id"), "3");
}

// Four tracks go in and two rows come out. A track is dropped when it is marked missing or has
// neither artist nor title; a title alone is enough to keep it, with null for values it lacks.
TEST_F(HostTest, LibraryRowsLeaveOutMissingAndNamelessTracks) {
    auto host = client();
    auto kept = fixtures::track(7, "Artist", "Title");
    kept->genre = "House";
    kept->genre_detail = "Deep House";
    kept->bpm = 123.456;
    kept->camelot = "8A";
    kept->crates = {"Warmup"};
    auto missing = fixtures::track(8, "Gone", "Track");
    missing->is_missing = true;
    auto nameless = fixtures::track(9, "", "");
    auto no_bpm = fixtures::track(10, "", "Only Title");
    no_bpm->duration_s.reset();
    fake.set_handler([](const Received&) {
        return std::pair<int, std::string>{200, R"({"tracks":1234})"};
    });

    // The answer is the count the service reports, 1234 here, and not the two rows that were sent.
    EXPECT_EQ(host->sync_library({kept, missing, nameless, no_bpm}).value(), 1234);
    auto body = fake.received("/api/sync_library").at(0).json();
    ASSERT_EQ(body["tracks"].size(), 2u);
    auto row = body["tracks"][0];
    EXPECT_EQ(row["track_id"], kept->track_id());
    // The detailed genre wins over the plain one when both are set.
    EXPECT_EQ(row["genre"], "Deep House");
    EXPECT_EQ(row["key"], "8A");
    // The tempo is sent with one decimal: 123.456 becomes 123.5.
    EXPECT_DOUBLE_EQ(row["bpm"].get<double>(), 123.5);
    EXPECT_TRUE(row["bpm_alt"].is_null());
    EXPECT_EQ(row["crates"], nlohmann::json::array({"Warmup"}));
    // The track's library key, 7, travels as a string alias beside its track_id.
    EXPECT_EQ(row["aliases"], nlohmann::json::array({"7"}));
    EXPECT_EQ(row["duration_s"], 240);
    EXPECT_TRUE(body["tracks"][1]["bpm"].is_null());
    EXPECT_TRUE(body["tracks"][1]["duration_s"].is_null());
    EXPECT_TRUE(body["tz_offset_s"].is_number_integer());
}

// Each failed call answers its reason; the last one also stays in last_error() for diagnostics.
TEST_F(HostTest, ErrorStatusesBadRepliesAndNoServiceAnswerTheirReason) {
    auto host = client();
    fake.set_handler([](const Received& r) -> std::pair<int, std::string> {
        if (r.path == "/api/plans") return {200, "<html>not json</html>"};
        if (r.path == "/api/plan") return {500, "oops"};
        return {401, R"({"error":"bad key"})"};
    });
    // The message joins the status with the reply's error field. send_support() below returns that
    // field alone, since its text is the service's own reason.
    EXPECT_EQ(host->rate({{"t", "yes"}}).error(), "HTTP 401: bad key");
    EXPECT_EQ(host->last_error(), "HTTP 401: bad key");
    EXPECT_FALSE(host->unreachable());
    EXPECT_EQ(host->send_support("hi", {}).error(), "bad key");
    // A refused item is not kept for later.
    EXPECT_TRUE(file_lines(outbox).empty());

    // The body "oops" is not JSON and offers no reason, so only the status is left to report.
    EXPECT_EQ(host->plan(1).error(), "HTTP 500");
    EXPECT_EQ(host->plans().error(), "the service's reply is not a JSON object");
    // A 500 and then an unreadable 200 have followed the 401, and the client now counts as
    // unreachable, which the 401 alone did not cause.
    EXPECT_TRUE(host->unreachable());

    fake.set_handler([](const Received&) {
        return std::pair<int, std::string>{200, R"({"ok":false})"};
    });
    // The status is 200, but ok is false in the body, so the call still fails. An empty reason
    // also replaces the earlier text in last_error(), while send_support() fills in its own
    // wording.
    auto refused = host->plans();
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), "") << "not ok, and no reason given";
    EXPECT_EQ(host->last_error(), "");
    EXPECT_EQ(host->send_support("hi", {}).error(), "no answer");

    // Nothing listening: the transport's message, as last_error() has it.
    fake.down();
    auto unanswered = host->replan({"a"}, {"b"}, 1, 0, false);
    EXPECT_FALSE(unanswered);
    EXPECT_NE(unanswered.error(), "");
    EXPECT_EQ(unanswered.error(), host->last_error());
    EXPECT_TRUE(host->unreachable());
    EXPECT_EQ(host->send_support("hi", {}).error(), host->last_error());
}

// A service that is stopping does not wait for a slow upload to finish: the upload ends without
// an answer (the slow service would have answered 200 in the end).
TEST_F(HostTest, AStopEndsAnUploadInFlight) {
    auto host = client();
    // Far longer than the test should take, so the upload can end early only through the stop
    // event.
    fake.set_delay(20.0);
    core::StopEvent stop;
    // Starts as a success value, so the error checked below can only come from the upload.
    core::Result<std::int64_t> result = 7;
    std::thread upload([&] { result = host->sync_library({fixtures::track(1, "A", "B")}, &stop); });
    // The service records a request before it starts its delay, so once this returns the upload is
    // waiting for its answer and the stop hits it in flight.
    ASSERT_TRUE(fake.wait_until([](const auto& got) { return !got.empty(); }));
    stop.set();
    // The join comes before result is read, because the upload thread writes it.
    upload.join();
    EXPECT_EQ(result.error(), "stopped");
    EXPECT_EQ(host->last_error(), "stopped");
}

// Timeline: "a" starts at t0, "b" at t0+10 and "c" at t0+20. Each change closes the track before
// it with a deck event, and a play is sent only once a track has been on for 45 seconds, so "a"
// and "b" give no play.
TEST_F(HostTest, ShortTracksGiveUnreportedDeckEventsAndTheLastOneItsPlay) {
    auto host = client();
    double t0 = clock.now();
    host->note_track_change("a", false, "A", "One", "House", 120.0, "8A");
    clock.advance(10);
    host->note_track_change("b", true, "B", "Two", "", std::nullopt, "");
    clock.advance(10);
    host->note_track_change("c", false, "C", "Three", "", 99.0, "1B");
    ASSERT_TRUE(fake.wait_until([](auto& r) { return r.size() == 2; }));
    // Together these bring "c" to 45 seconds, when its play is due.
    clock.advance(44);
    clock.advance(1);
    ASSERT_TRUE(fake.wait_until([](auto& r) { return r.size() == 3; }));
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"/api/deck_event", "/api/deck_event", "/api/play"}));
    auto ev = fake.received("/api/deck_event");
    auto a = ev[0].json(), b = ev[1].json();
    EXPECT_EQ(a["track_id"], "a");
    EXPECT_EQ(a["reported"], false);
    EXPECT_DOUBLE_EQ(a["played_s"].get<double>(), 10.0);
    // Both deck events and plays carry the moment the track started, not the moment they were
    // sent: t0 for "a", and t0+20 for the play of "c" sent at t0+65.
    EXPECT_DOUBLE_EQ(a["at"].get<double>(), t0);
    EXPECT_EQ(a["bpm"], 120.0);
    EXPECT_EQ(a["camelot"], "8A");
    EXPECT_EQ(b["track_id"], "b");
    EXPECT_EQ(b["from_suggestion"], true);
    EXPECT_TRUE(b["bpm"].is_null());
    auto play = fake.received("/api/play").at(0).json();
    EXPECT_EQ(play["track_id"], "c");
    EXPECT_DOUBLE_EQ(play["at"].get<double>(), t0 + 20);
    EXPECT_EQ(play["title"], "Three");

    // A track on for longer than its 45 seconds closes with reported true.
    clock.advance(100);
    host->note_track_change("d", false, "D", "Four", "", std::nullopt, "");
    ASSERT_TRUE(fake.wait_until([](auto& r) { return r.size() == 4; }));
    auto c = fake.received("/api/deck_event").at(2).json();
    EXPECT_EQ(c["reported"], true);
    // "c" was on for 45 seconds before its play went out and 100 after it, 145 in all.
    EXPECT_DOUBLE_EQ(c["played_s"].get<double>(), 145.0);

    // Stopping 20 seconds into "d": its deck event is unreported and its play goes at once.
    clock.advance(20);
    EXPECT_TRUE(host->flush_deck_event());
    EXPECT_TRUE(host->flush_pending_play());
    // Each flush consumes what was pending, so a second call finds nothing and answers false. That
    // leaves six requests: the earlier four plus the two for "d".
    EXPECT_FALSE(host->flush_deck_event());
    EXPECT_FALSE(host->flush_pending_play());
    auto all = fake.received();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[4].path, "/api/deck_event");
    EXPECT_EQ(all[4].json()["reported"], false);
    EXPECT_EQ(all[5].path, "/api/play");
    EXPECT_EQ(all[5].json()["track_id"], "d");
}

TEST_F(HostTest, OutboxKeepsOrderAcrossAnOutage) {
    auto host = client();
    fake.down();
    host->note_track_change("a", false, "A", "One", "", std::nullopt, "");
    clock.advance(50);  // play of "a" is due; it cannot leave
    // Waiting for each line before the next step fixes the order in which items enter the file;
    // the sender works apart from this thread.
    ASSERT_TRUE(eventually([&] { return file_lines(outbox).size() == 1; }));
    host->note_track_change("b", false, "B", "Two", "", std::nullopt, "");  // deck event of "a"
    ASSERT_TRUE(eventually([&] { return file_lines(outbox).size() == 2; }));
    clock.advance(50);  // play of "b"
    ASSERT_TRUE(eventually([&] { return file_lines(outbox).size() == 3; }));
    std::vector<std::string> kept;
    for (auto& line : file_lines(outbox)) {
        auto item = nlohmann::json::parse(line);
        kept.push_back(item["path"].get<std::string>() + ":" +
                       item["body"]["track_id"].get<std::string>());
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"/api/play:a", "/api/deck_event:a", "/api/play:b"}));

    fake.up();
    // Sending this play also sends the waiting items first, so the service sees the three old ones
    // before "c" although nobody called flush_outbox().
    host->push_play_debounced("c", 45, false, "C", "Three");
    clock.advance(45);
    ASSERT_TRUE(fake.wait_until([](auto& r) { return r.size() == 4; }));
    std::vector<std::string> got;
    for (auto& r : fake.received())
        got.push_back(r.path + ":" + r.json()["track_id"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{"/api/play:a", "/api/deck_event:a", "/api/play:b",
                                             "/api/play:c"}));
    EXPECT_TRUE(file_lines(outbox).empty());
    EXPECT_EQ(host->flush_outbox(), 0);
}

// A service that answers 5xx or 429 is failing, not refusing: the outbox keeps what it would not
// take, stops the flush there, and keeps a live play too; once it answers 200, every item arrives
// once, in order. A 4xx other than 429 drops the item (it would never succeed).
TEST_F(HostTest, OutboxKeepsItemsThroughAFailingService) {
    for (int failing : {503, 500, 429}) {
        SCOPED_TRACE(failing);
        // Each status starts with no outbox file and no recorded requests, so the counts below
        // belong to this round alone.
        std::filesystem::remove(outbox);
        fake.clear();
        std::string text;
        for (int i = 0; i < 3; ++i)
            text +=
                nlohmann::json{{"path", "/api/play"}, {"body", {{"track_id", std::to_string(i)}}}}
                    .dump() +
                "\n";
        core::write_file_atomic(outbox, text);
        // Atomic because the server's thread reads it while the test changes it. host is declared
        // later and so is destroyed first, before the handler's reference to status ends.
        std::atomic<int> status{failing};
        fake.set_handler([&](const Received&) {
            return std::pair<int, std::string>{status.load(), "{}"};
        });
        auto host = client();
        // The answer counts delivered items. The first one fails, so nothing is counted, all three
        // lines stay, and the other two are not tried.
        EXPECT_EQ(host->flush_outbox(), 0);
        EXPECT_EQ(file_lines(outbox).size(), 3u);
        EXPECT_EQ(fake.received().size(), 1u) << "the flush stops at the first failure";
        // A live play the service fails is kept behind them.
        host->push_play_debounced("live", 0, false, "L", "Live");
        ASSERT_TRUE(eventually([&] { return file_lines(outbox).size() == 4; }));

        status = 200;
        fake.clear();
        // The sender may still hold the outbox lock a moment after its rename (a flush then
        // answers 0 and sends nothing).
        EXPECT_TRUE(eventually([&] { return host->flush_outbox() == 4; }));
        std::vector<std::string> got;
        for (auto& r : fake.received()) got.push_back(r.json()["track_id"]);
        // The live play comes last although it was tried while the others waited: new items join
        // the end of the queue.
        EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "live"}));
        EXPECT_TRUE(file_lines(outbox).empty());
    }
    // Refused for good: dropped, and the flush goes on to the next item.
    core::write_file_atomic(outbox,
                            "{\"path\":\"/api/rate\",\"body\":{\"n\":1}}\n"
                            "{\"path\":\"/api/rate\",\"body\":{\"n\":2}}\n");
    fake.clear();
    fake.set_handler([](const Received& r) {
        // The first item gets 400 and the second 200, so two requests arrive but only one counts
        // as delivered.
        return std::pair<int, std::string>{r.json()["n"] == 1 ? 400 : 200, "{}"};
    });
    EXPECT_EQ(client()->flush_outbox(), 1);
    EXPECT_EQ(fake.received().size(), 2u);
    EXPECT_TRUE(file_lines(outbox).empty());
}

TEST_F(HostTest, OutboxDropsTheOldestBeyondItsLimit) {
    std::string text;
    // Fills the file to its limit with n running from 0 to OUTBOX_MAX - 1, so one more item must
    // push out n = 0 and leave n = 1 in front.
    for (std::size_t i = 0; i < OUTBOX_MAX; ++i)
        text += nlohmann::json{{"path", "/api/rate"}, {"body", {{"n", i}}}}.dump() + "\n";
    core::write_file_atomic(outbox, text);
    fake.down();
    auto host = client();
    // Kept behind the waiting items: the answer is why the flush before it stopped.
    auto kept = host->rate({{"ünïcode", "yes"}});
    EXPECT_FALSE(kept);
    EXPECT_NE(kept.error(), "");
    EXPECT_EQ(kept.error(), host->last_error());
    auto lines = file_lines(outbox);
    ASSERT_EQ(lines.size(), OUTBOX_MAX);
    EXPECT_EQ(nlohmann::json::parse(lines.front())["body"]["n"], 1);
    // The name survives the round trip although the file is pure ASCII, because JSON can write
    // such letters as escapes.
    EXPECT_EQ(nlohmann::json::parse(lines.back())["body"]["ratings"][0]["track_id"], "ünïcode");
    // unsigned char matters: where plain char is signed, a byte of 0x80 or more would be negative
    // and pass the comparison.
    for (unsigned char ch : lines.back()) EXPECT_LT(ch, 0x80) << "outbox lines are ASCII";

    // Back up: one flush sends them all, in order; a line that is not an item is dropped.
    fake.up();
    auto rest = file_lines(outbox);
    rest.insert(rest.begin() + 2, "not json");
    // Too deep to write out again: dropped like a line that is not JSON.
    rest.insert(rest.begin() + 3, R"({"path": "/api/rate", "body": )" + std::string(100000, '[') +
                                      std::string(100000, ']') + "}");
    // The first seven lines are now n = 1, n = 2, the two unusable ones, then n = 3, 4 and 5. Five
    // items are left to send, and the third to arrive is n = 3.
    rest.resize(7);
    std::string six;
    for (auto& l : rest) six += l + "\n";
    core::write_file_atomic(outbox, six);
    EXPECT_EQ(host->flush_outbox(), 5);
    auto got = fake.received("/api/rate");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].json()["n"], 1);
    EXPECT_EQ(got[1].json()["n"], 2);
    EXPECT_EQ(got[2].json()["n"], 3);
    EXPECT_TRUE(file_lines(outbox).empty());
}

TEST_F(HostTest, SuggestionsBackOffAfterATimeOut) {
    // The limit of 0.3 seconds is real time and well below the service's delay of 3, so the
    // request times out after it has been recorded.
    auto host = client({.max_timeout_s = 0.3});
    fake.set_delay(3.0);
    auto timed_out = host->suggest("t1");
    EXPECT_FALSE(timed_out);
    EXPECT_NE(timed_out.error(), "");
    EXPECT_TRUE(host->unreachable());
    ASSERT_EQ(fake.received("/api/suggest").size(), 1u);
    // Still inside the back-off, which runs on the fake clock.
    clock.advance(30);
    // Another call's failure meanwhile does not become the back-off's reason.
    fake.set_delay(0);
    fake.set_handler([](const Received&) {
        return std::pair<int, std::string>{401, R"({"error":"bad key"})"};
    });
    EXPECT_EQ(host->plans().error(), "HTTP 401: bad key");
    EXPECT_EQ(host->suggest("t1").error(), timed_out.error()) << "the reason of the back-off";
    EXPECT_EQ(fake.received("/api/suggest").size(), 1u) << "no request inside the back-off";
    // Now 61 seconds after the time-out, so the next call sends again. The test only fixes the
    // back-off's end between 30 and 61 seconds.
    clock.advance(31);
    fake.set_handler([](const Received&) {
        return std::pair<int, std::string>{200, R"({"ok":true,"suggestions":[{"track_id":"x"}]})"};
    });
    auto got = host->suggest("t1");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0]["track_id"], "x");
    EXPECT_EQ(fake.received("/api/suggest").size(), 2u);
    // An error status is an answer: no back-off.
    fake.set_handler([](const Received&) { return std::pair<int, std::string>{503, "{}"}; });
    EXPECT_FALSE(host->suggest("t1"));
    EXPECT_FALSE(host->suggest("t1"));
    // The two earlier requests plus both calls answered with 503.
    EXPECT_EQ(fake.received("/api/suggest").size(), 4u);
}

TEST_F(HostTest, SuggestQueryOrderAndOptionalControls) {
    auto host = client();
    fake.set_handler([](const Received&) {
        return std::pair<int, std::string>{200, R"({"ok":true})"};
    });
    // A reply that is ok but has no suggestions field gives an empty list, not an error.
    EXPECT_EQ(host->suggest("t1").value(), nlohmann::json::array());
    EXPECT_TRUE(
        host->suggest("t 2&x", 5, -1, true, {{"artist", "Ä B"}, {"title", ""}, {"bpm", "120.5"}}));
    auto got = fake.received("/api/suggest");
    // Compared as raw text because the decoded query is a sorted map and would hide the order.
    // Controls that were not passed, lean and lift, are absent.
    EXPECT_EQ(got[0].raw_target, "/api/suggest?machine_id=dj-laptop&track_id=t1&n=5");
    // A space becomes +, the ampersand %26 and Ä its two UTF-8 bytes. Seed fields gain a seed_
    // prefix, and the empty title is left out.
    EXPECT_EQ(got[1].raw_target,
              "/api/suggest?machine_id=dj-laptop&track_id=t+2%26x&n=5&lean=-1&lift=1"
              "&seed_artist=%C3%84+B&seed_bpm=120.5");
    EXPECT_EQ(got[1].query.at("track_id"), "t 2&x");
}

TEST_F(HostTest, ADisabledClientSendsNothingAndLeavesTheOutbox) {
    core::write_file_atomic(outbox, R"({"path":"/api/play","body":{}})"
                                    "\n");
    // The transport's own counter also catches attempts that could not reach the fake service,
    // such as one made with an empty URL.
    auto before = CurlTransport::requests_started();
    // Each row blanks one of URL, key and machine id; lacking any one of them disables the client.
    for (auto [url, key, id] : std::vector<std::array<std::string, 3>>{
             {"", "k", "m"}, {fake.url(), "", "m"}, {fake.url(), "k", ""}}) {
        HostClient host(url, key, id, outbox, {.clock = &clock});
        EXPECT_FALSE(host.enabled());
        EXPECT_FALSE(host.rate({{"t", "yes"}}));
        EXPECT_FALSE(host.plans());
        EXPECT_FALSE(host.suggest("t"));
        EXPECT_FALSE(host.sync_library({fixtures::track(1, "A", "B")}));
        host.note_track_change("t", false, "", "", "", std::nullopt, "");
        EXPECT_FALSE(host.flush_deck_event());
        EXPECT_FALSE(host.flush_pending_play());
        EXPECT_EQ(host.flush_outbox(), 0);
    }
    EXPECT_EQ(CurlTransport::requests_started(), before);
    EXPECT_TRUE(fake.received().empty());
    // The item seeded at the start is still there: a disabled client neither sends nor drops it,
    // and adds none of its own.
    EXPECT_EQ(file_lines(outbox).size(), 1u);
}

}  // namespace
}  // namespace tavelo::hosted
