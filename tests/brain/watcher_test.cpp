// The Serato deck watcher, stepped cycle by cycle while the fixture plays a set into the database.
#include "server/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "brain/brain_fixture.h"
#include "core/sqlite.h"
#include "sources/serato/history_bridge.h"

namespace tavelo::testing {
namespace {

using library::TrackKey;
using server::Watcher;

// Serato's settle time when the settings leave it alone.
constexpr double DEFAULT_SETTLE_S = 45.0;

class WatcherTest : public ::testing::Test {
  protected:
    WatcherTest() : w(env.brain()) {
        w.cycle();  // opens the poller; its first read primes it
    }
    server::Brain& brain() { return env.brain(); }
    std::optional<TrackKey> current() { return brain().current_id(); }
    // Lets `seconds` pass, then runs one cycle.
    void after(double seconds) {
        env.clock.advance(seconds);
        w.cycle();
    }
    // Loads on a deck and lets it settle (the other deck must be free).
    void play(const std::string& deck, const FixtureTrack& t) {
        env.load(deck, t);
        w.cycle();
        after(DEFAULT_SETTLE_S);
    }
    const FixtureTrack& track(int i) { return env.tracks().at(i); }

    BrainEnv env;
    Watcher w;
};

TEST_F(WatcherTest, DeckTwoWaitsForTheSettleAndForDeckOne) {
    struct Case {
        const char* name;
        bool end_deck_one;  // else deck one runs past its length and the grace
    };
    for (const Case c : {Case{"deck one ends", true}, Case{"deck one runs out", false}}) {
        SCOPED_TRACE(c.name);
        BrainEnv e;
        Watcher watcher(e.brain());
        watcher.cycle();
        const auto& a = e.tracks()[1];  // 187 s long
        const auto& b = e.tracks()[2];
        const auto a_entry = e.load("1", a);
        watcher.cycle();
        e.clock.advance(44);
        watcher.cycle();
        EXPECT_FALSE(e.brain().current_id()) << "applied before 45 s";
        e.clock.advance(1);
        watcher.cycle();
        ASSERT_EQ(e.brain().current_id(), BrainEnv::id_of(a));
        EXPECT_EQ(e.brain().live().deck, "1");
        EXPECT_EQ(e.brain().live().source, "serato");

        e.load("2", b);
        watcher.cycle();
        e.clock.advance(60);
        watcher.cycle();
        EXPECT_EQ(e.brain().current_id(), BrainEnv::id_of(a)) << "deck 1 is still live";
        if (c.end_deck_one) {
            e.end(a_entry);
        } else {
            e.clock.advance(187 + 20 - 105 + 1);  // past start + length + grace
        }
        watcher.cycle();
        EXPECT_EQ(e.brain().current_id(), BrainEnv::id_of(b));
        EXPECT_EQ(e.brain().live().deck, "2");
        EXPECT_EQ(e.brain().live().tracks_played, 2);
    }
}

TEST_F(WatcherTest, ADifferentTrackOnTheSameDeckRestartsTheWait) {
    env.load("2", track(3));
    w.cycle();
    after(30);
    env.load("2", track(4));  // replaces track 3 on deck 2
    w.cycle();
    after(30);
    EXPECT_FALSE(current()) << "track 4 has waited only 30 s";
    after(15);
    ASSERT_EQ(current(), BrainEnv::id_of(track(4)));
    EXPECT_EQ(brain().live().tracks_played, 1) << "track 3 never went through";
}

TEST_F(WatcherTest, TheSameTrackLoadedAgainKeepsItsFirstTime) {
    const auto first = env.load("1", track(5));
    w.cycle();
    after(30);
    env.end(first);
    env.load("1", track(5));
    w.cycle();
    after(15);  // 45 s after the first load, 15 s after the second
    EXPECT_EQ(current(), BrainEnv::id_of(track(5)));
}

TEST_F(WatcherTest, HeldBackEntriesAreDroppedWhenTheyEndOrTheirTrackIsCurrent) {
    play("1", track(1));
    ASSERT_EQ(current(), BrainEnv::id_of(track(1)));

    const auto gone = env.load("2", track(2));
    w.cycle();
    EXPECT_EQ(w.pending_count(), 1u);
    env.end(gone);  // taken off before it settled
    w.cycle();
    EXPECT_EQ(w.pending_count(), 0u);

    env.load("2", track(3));
    w.cycle();
    ASSERT_EQ(w.pending_count(), 1u);
    env.load("2", track(1));  // the current track appears on deck 2
    w.cycle();
    EXPECT_EQ(w.pending_count(), 0u);
    after(300);
    EXPECT_EQ(current(), BrainEnv::id_of(track(1)));
}

TEST_F(WatcherTest, AStreamingTrackBecomesALiveTrackOnceAndResolvesAfterwards) {
    const auto before_map = brain().lib().map_size();
    const auto before_streaming = brain().lib().streaming_tracks().size();
    const auto s = env.add_streaming_track("Stream Artist", "Only On Tidal", 240);

    const auto s_entry = env.load("1", s);
    w.cycle();
    EXPECT_EQ(brain().lib().map_size(), before_map + 1);
    after(45);
    const auto id = current();
    ASSERT_TRUE(id);
    const auto live = brain().lib().find(*id);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->title, "Only On Tidal");
    EXPECT_EQ(brain().snapshot()["current"]["title"], "Only On Tidal");
    EXPECT_EQ(brain().status_summary()["tracks"], brain().lib().all_tracks().size())
        << "a live track is not a library track";

    // Another track, then the streamed one again: resolved, not inserted a second time.
    env.end(s_entry);
    play("2", track(2));
    ASSERT_EQ(current(), BrainEnv::id_of(track(2)));
    env.load("1", s);
    w.cycle();
    EXPECT_EQ(brain().lib().streaming_tracks().size(), before_streaming + 1);
    EXPECT_EQ(brain().lib().map_size(), before_map + 1);
    EXPECT_EQ(brain().resolve(live->track_id(), live->match_key()), id);
}

TEST_F(WatcherTest, AnUnmatchedEntryIsNotedAndTheCurrentTrackStays) {
    play("1", track(1));
    std::string out = capture_stdout([&] {
        env.load("2", "Nobody", "Not In The Library", 200);
        w.cycle();
    });
    EXPECT_NE(out.find("  (couldn't match: Nobody - Not In The Library)"), std::string::npos);
    const auto log = brain().recent_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("couldn't match: Nobody - Not In The Library"), std::string::npos);
    after(300);
    EXPECT_EQ(current(), BrainEnv::id_of(track(1)));
}

TEST_F(WatcherTest, EverySettledTrackHasFiveSuggestionsAndTakenPicksAreCounted) {
    const auto& first = track(1);
    const auto e1 = env.load("1", first);
    w.cycle();
    after(45);
    auto snap = brain().snapshot();
    ASSERT_EQ(snap["suggestions"].size(), 5u);
    EXPECT_EQ(snap["suggestions_for"], first.asset_id);
    EXPECT_EQ(snap["current"]["id"], first.asset_id);

    // The DJ takes the second suggestion.
    const auto picked = brain().local_id(snap["suggestions"][1]["id"]);
    ASSERT_TRUE(picked);
    const auto& second = env.by_id(*picked);
    const auto e2 = env.load("2", second);
    w.cycle();
    env.end(e1);
    after(45);
    ASSERT_EQ(current(), *picked);
    EXPECT_TRUE(brain().current_from_suggestion());
    snap = brain().snapshot();
    EXPECT_EQ(snap["suggestions"].size(), 5u);
    EXPECT_EQ(snap["suggestions_for"], second.asset_id);

    // Then a track that was not offered.
    std::vector<TrackKey> offered;
    for (const auto& s : snap["suggestions"]) offered.push_back(*brain().local_id(s["id"]));
    const FixtureTrack* other = nullptr;
    for (const auto& t : env.tracks())
        if (std::find(offered.begin(), offered.end(), BrainEnv::id_of(t)) == offered.end() &&
            BrainEnv::id_of(t) != *picked && BrainEnv::id_of(t) != BrainEnv::id_of(first) &&
            t.length_sec)
            other = &t;
    ASSERT_TRUE(other);
    env.load("1", *other);
    w.cycle();
    env.end(e2);
    after(45);
    ASSERT_EQ(current(), BrainEnv::id_of(*other));
    EXPECT_FALSE(brain().current_from_suggestion());
    EXPECT_EQ(brain().snapshot()["suggestions"].size(), 5u);

    const auto status = brain().status_summary();
    EXPECT_EQ(status["played_tonight"], 3);
    EXPECT_EQ(status["took_suggestions"], 1);
    ASSERT_TRUE(brain().store());
    const auto stats = brain().store()->pick_stats();
    EXPECT_EQ(stats.offers, 3);
    EXPECT_EQ(stats.taken, 1);
    EXPECT_EQ(stats.by_rank.at(2), 1);
}

TEST_F(WatcherTest, TheLiveEntryFollowsTheCurrentTrack) {
    const auto& t = track(3);
    env.load("1", t, 0);  // Serato does not know the length yet
    w.cycle();
    after(45);
    ASSERT_EQ(current(), BrainEnv::id_of(t));
    w.cycle();
    auto entry = brain().live().live_entry;
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->length_sec(), t.length_sec) << "filled from the library";
    auto air = brain().on_air();
    ASSERT_TRUE(air);
    EXPECT_EQ((*air)["deck"], "1");

    // A manual pick clears the live entry within one cycle.
    brain().set_current(BrainEnv::id_of(track(4)), "manual");
    w.cycle();
    EXPECT_FALSE(brain().live().live_entry);
    EXPECT_EQ(brain().live().source, "manual");
}

// The watcher hands over a fresh entry on every poll: ten seconds of polls every 0.1 s with
// nothing changing publish no version (so no event), while a page reads the state each time; the
// end of the track does.
TEST_F(WatcherTest, TenQuietSecondsOfPollsPublishNothing) {
    const auto& t = track(3);
    const auto loaded = env.load("1", t);
    w.cycle();
    after(45);
    ASSERT_EQ(current(), BrainEnv::id_of(t));
    w.cycle();
    const auto before = brain().state_text();
    std::vector<std::uint64_t> published;
    brain().set_on_change([&](std::uint64_t v) { published.push_back(v); });
    for (int i = 0; i < 100; ++i) {
        after(0.1);
        brain().state_text();
    }
    EXPECT_TRUE(published.empty()) << published.size() << " versions";
    EXPECT_EQ(brain().state_text()->etag, before->etag);
    env.end(loaded);
    after(serato::LIVE_GRACE_S + 1);  // an ended entry stays live for the grace
    brain().state_text();
    EXPECT_EQ(published.size(), 1u) << "the track ended";
}

TEST(WatcherMissingDatabase, TheProblemIsPrintedOnceAndTheDatabaseIsPickedUpWhenItAppears) {
    BrainEnv env;
    const auto away = env.dir.path / "moved.sqlite";
    std::filesystem::rename(env.db_path, away);
    Watcher w(env.brain());
    std::string out = capture_stdout([&] {
        EXPECT_EQ(w.cycle(), env.settings.WATCHER_RETRY_S);
        EXPECT_EQ(w.cycle(), env.settings.WATCHER_RETRY_S);
        EXPECT_EQ(w.cycle(), env.settings.WATCHER_RETRY_S);
    });
    EXPECT_FALSE(w.has_poller());
    const std::string prefix = "serato: library not found (";
    EXPECT_EQ(w.last_problem().rfind(prefix, 0), 0u) << w.last_problem();
    EXPECT_NE(w.last_problem().find(") - will keep looking"), std::string::npos);
    std::size_t printed = 0;
    for (auto at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        ++printed;
    EXPECT_EQ(printed, 1u) << out;
    const auto log = env.brain().recent_log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.find(prefix) != l.npos; }),
              1);

    std::filesystem::rename(away, env.db_path);
    EXPECT_EQ(w.cycle(), env.settings.POLL_SECONDS);
    EXPECT_TRUE(w.has_poller());
    EXPECT_EQ(w.last_problem(), "");
    env.load("1", env.tracks()[2]);
    w.cycle();
    env.clock.advance(45);
    w.cycle();
    EXPECT_EQ(env.brain().current_id(), BrainEnv::id_of(env.tracks()[2]));
}

// A database that cannot be read (here another file put at its path) is said once in the console
// and once on the status page, however many polls fail; once the real file is back, plays are
// followed again.
TEST(WatcherUnreadableDatabase, IsReportedOnceAndFollowedWhenItIsBack) {
    BrainEnv env;
    Watcher w(env.brain());
    w.cycle();  // primes
    const auto keep = env.dir.path / "kept.sqlite";
    const auto junk = env.dir.path / "junk.sqlite";
    // Everything Serato wrote so far goes into the main file, so the log cannot stand in for it.
    core::Db(env.db_path.string(), core::Db::Mode::ReadWriteCreate)
        .exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::filesystem::create_hard_link(env.db_path, keep);
    { std::ofstream(junk, std::ios::binary) << std::string(8192, 'x'); }
    std::filesystem::rename(junk, env.db_path);
    const auto problem_lines = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("file is not a database") != l.npos;
        });
    };
    std::string out = capture_stdout([&] {
        for (int i = 0; i < 3; ++i) {
            env.clock.advance(2);
            std::filesystem::last_write_time(
                env.db_path,
                std::filesystem::file_time_type::clock::now() + std::chrono::seconds(i + 1));
            w.cycle();
        }
    });
    std::vector<std::string> out_lines;
    for (std::size_t at = 0, nl; at < out.size(); at = nl + 1) {
        nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        out_lines.push_back(out.substr(at, nl - at));
    }
    EXPECT_EQ(problem_lines(out_lines), 1) << out;
    EXPECT_EQ(problem_lines(env.brain().recent_log()), 1);

    std::filesystem::rename(keep, env.db_path);
    env.load("1", env.tracks()[2]);
    w.cycle();
    env.clock.advance(DEFAULT_SETTLE_S);
    w.cycle();
    EXPECT_EQ(env.brain().current_id(), BrainEnv::id_of(env.tracks()[2]));
    EXPECT_EQ(w.last_problem(), "");
}

TEST(WatcherSettle, TheSettleTimeComesFromTheSettings) {
    BrainEnv env(false);
    env.settings.KIND_SETTINGS["SERATO_SETTLE_S"] = "5";
    auto brain = env.make_brain();
    Watcher w(*brain);
    w.cycle();
    env.load("1", env.tracks()[2]);
    w.cycle();
    env.clock.advance(5);
    w.cycle();
    EXPECT_EQ(brain->current_id(), BrainEnv::id_of(env.tracks()[2]));
}

}  // namespace
}  // namespace tavelo::testing
