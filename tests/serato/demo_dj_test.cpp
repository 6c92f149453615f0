/*
 * Runs the demo DJ against small library databases in temporary folders, on a fake clock that the
 * tests move by hand, so no test waits for real time. A load writes to the history tables, a later
 * end_previous closes the track before it, and finish closes whatever is still playing. The
 * results are checked by other routes than the DJ itself: plain SQL on the history, or a full read
 * of the library. The set helper leaves its last track open, so its callers call finish.
 */
#include "sources/serato/demo_dj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/clock.h"
#include "core/sqlite.h"
#include "fixtures/serato_fixture.h"
#include "library/normalize.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/engine_bridge.h"
#include "test_support.h"

using namespace tavelo;
using serato::testing::TempDir;

namespace {
// Filled by position from the SELECT below, so the fields must keep the order of its columns.
struct Row {
    std::int64_t asset_id;
    std::string deck;
    std::int64_t start_time;
    std::int64_t end_time;
    int played;
};
// The highest session id picks the newest session, and ordering by entry id gives the order of
// loading, so rows[0] is the first load. With no session MAX is NULL, nothing matches, and the
// result is empty.
std::vector<Row> _entries_of_last_session(const std::filesystem::path& db) {
    core::Db d(db.string(), core::Db::Mode::ReadOnly);
    auto st = d.prepare(
        "SELECT asset_id, deck, start_time, end_time, played FROM history_entry WHERE session_id = "
        "(SELECT MAX(id) FROM history_session) ORDER BY id");
    std::vector<Row> rows;
    while (st.step())
        rows.push_back(
            {st.get_int(0), st.get_text(1), st.get_int(2), st.get_int(3), (int)st.get_int(4)});
    return rows;
}

// Play count per asset id, as the library reader builds it.
std::map<std::int64_t, std::int64_t> _play_counts(const std::filesystem::path& db) {
    auto lib = serato::build(db.string(), false);
    std::map<std::int64_t, std::int64_t> out;
    for (const auto& t : lib.all_tracks()) {
        // Every track this bridge builds is a Serato track.
        const auto* s = static_cast<const serato::Track*>(t.get());
        out[s->serato_asset_id] = s->play_count;
        // One track can stand for several asset rows. Each of their ids gets the same count, so a
        // lookup works whichever row the DJ loaded.
        for (auto id : s->merged_asset_ids) out[id] = s->play_count;
    }
    return out;
}

// Plays `loads` tracks at the demo's pace (a track every 16 s, the previous ended 7 s in).
std::vector<serato::DemoLoad> _play_set(serato::DemoDj& dj, core::FakeClock& clock, int loads,
                                        double pick_chance = 0.0, double jump_chance = 0.1) {
    std::vector<serato::DemoLoad> out;
    // Load i happens 16 * i seconds in. The first track loads at 0 and the call that ends it comes
    // at 16 + 7 = 23.
    for (int i = 0; i < loads; ++i) {
        out.push_back(dj.load_next({}, pick_chance, jump_chance));
        clock.advance(7);
        dj.end_previous();
        clock.advance(9);
    }
    return out;
}
}  // namespace

TEST(DemoDj, RefusesDatabasesItDidNotGenerate) {
    TempDir dir;
    fixtures::SeratoFixture f(dir / "master.sqlite");
    f.asset({.artist = "A", .title = "T", .length_sec = 240});
    f.close();
    core::FakeClock clock;
    EXPECT_THROW(serato::DemoDj(dir / "master.sqlite", 1, clock), std::runtime_error);
    EXPECT_FALSE(serato::is_demo_library(dir / "absent.sqlite"));
}

TEST(DemoDj, PlaysAlternatingDecksAndTakesOfferedTracks) {
    TempDir dir;
    auto db = dir / "master.sqlite";
    serato::write_demo_library(db, 200, 3);
    ASSERT_TRUE(serato::is_demo_library(db));
    core::FakeClock clock(1'800'000'000.0);
    serato::DemoDj dj(db, 5, clock);

    auto first = dj.load_next({}, 0.0);
    clock.advance(6);
    dj.end_previous();  // nothing before the first track: stays loaded
    clock.advance(8);
    std::int64_t playable = 0;
    {
        core::Db d(db.string(), core::Db::Mode::ReadOnly);
        // Picks a track the DJ can accept: present audio of at least 60 s, not the one just
        // played, and in no space other than the main one.
        auto st = d.prepare(
            "SELECT id FROM asset WHERE type = 'audio' AND is_missing = 0 AND length_sec >= 60 "
            "AND id <> ? AND id NOT IN (SELECT sa.asset_id FROM space_asset sa JOIN space s ON "
            "s.id = sa.space_id WHERE lower(s.name) <> 'serato library') ORDER BY id LIMIT 1");
        st.bind(1, first.asset_id);
        ASSERT_TRUE(st.step());
        playable = st.get_int(0);
    }
    // Offers that are not playable (no such asset) or already played are passed over.
    auto second = dj.load_next({999999, first.asset_id, playable}, 1.0);
    // 6 + 8 + 6 seconds have now passed since the first load, which gives the 1'800'000'020
    // checked below.
    clock.advance(6);
    dj.end_previous();

    EXPECT_NE(first.deck, second.deck);
    auto rows = _entries_of_last_session(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].played, 1);
    // A played entry lasts as a real play does, well past the 45 s under which it is a skip.
    EXPECT_GE(rows[0].end_time, 1'800'000'020);
    EXPECT_GE(rows[0].end_time - rows[0].start_time, 60);
    EXPECT_EQ(rows[1].end_time, -1);  // still playing
    EXPECT_EQ(rows[1].played, 0);
    EXPECT_TRUE(second.from_suggestions);
    EXPECT_EQ(second.asset_id, playable);
    dj.finish();
    for (const auto& r : _entries_of_last_session(db)) EXPECT_GT(r.end_time, 0);
}

// The demo's own plays count on the next read of the library, as Serato's history does.
TEST(DemoDj, ItsPlaysCountOnTheNextRead) {
    TempDir dir;
    auto db = dir / "master.sqlite";
    serato::write_demo_library(db, 300, 4);
    // The baseline keeps the check on the difference, whatever counts the generated library starts
    // with.
    auto before = _play_counts(db);
    core::FakeClock clock(1'900'000'000.0);
    std::vector<serato::DemoLoad> set;
    {
        serato::DemoDj dj(db, 11, clock);
        set = _play_set(dj, clock, 6);
        // Ends the sixth track, which the helper leaves open, before the library is read again.
        dj.finish();
    }
    auto after = _play_counts(db);
    for (const auto& l : set) {
        SCOPED_TRACE(l.display);
        ASSERT_TRUE(after.count(l.asset_id));
        // Exactly one more also means that no track was loaded twice in the set.
        EXPECT_EQ(after[l.asset_id], before[l.asset_id] + 1);
    }
}

// Without suggestions to take, the set moves between neighbouring tempos and keys, and a seed
// repeats it.
TEST(DemoDj, FollowsTempoAndKeyAndRepeatsBySeed) {
    TempDir dir;
    auto db = dir / "master.sqlite";
    serato::write_demo_library(db, 400, 2);
    std::map<std::int64_t, std::pair<double, std::string>> info;
    {
        core::Db d(db.string(), core::Db::Mode::ReadOnly);
        // An unknown tempo becomes 0 and an unknown key an empty string; the checks below skip
        // both.
        auto st = d.prepare("SELECT id, COALESCE(bpm, 0), COALESCE(key, '') FROM asset");
        while (st.step()) {
            std::string key = st.get_text(2);
            info[st.get_int(0)] = {st.get_double(1),
                                   library::normalize_key(std::string_view(key)).value_or("")};
        }
    }
    // All runs share one database, so the second run with seed 21 must repeat the first although
    // the first one's plays are already in the history.
    auto run = [&](std::uint64_t seed) {
        core::FakeClock clock(1'900'000'000.0);
        serato::DemoDj dj(db, seed, clock);
        // The jump chance is 0 here because the helper's default of 0.1 would allow moves that
        // break the neighbour rule.
        auto set = _play_set(dj, clock, 8, 0.0, 0.0);
        dj.finish();
        std::vector<std::int64_t> ids;
        for (const auto& l : set) ids.push_back(l.asset_id);
        return ids;
    };
    auto ids = run(21);
    EXPECT_EQ(run(21), ids);
    EXPECT_NE(run(22), ids);
    for (std::size_t i = 1; i < ids.size(); ++i) {
        auto [bpm_a, key_a] = info[ids[i - 1]];
        auto [bpm_b, key_b] = info[ids[i]];
        SCOPED_TRACE(std::to_string(bpm_a) + " " + key_a + " -> " + std::to_string(bpm_b) + " " +
                     key_b);
        if (bpm_a > 0 && bpm_b > 0) {
            double best = 1e9;
            // Half and double tempo count as equal: 87 after 174 gives 87 * 2 - 174 = 0. The 6%
            // limit at 174 is 10.44.
            for (double f : {1.0, 2.0, 0.5}) best = std::min(best, std::abs(bpm_b * f - bpm_a));
            EXPECT_LE(best, bpm_a * 0.06);
        }
        if (!key_a.empty() && !key_b.empty()) {
            // stoi stops at the letter, so 8A gives 8, and back() gives the letter. With equal
            // letters the numbers may differ by one, or by 11 where 12 wraps round to 1. With
            // different letters the number must stay: 8A to 8B passes, 8A to 9B does not.
            int na = std::stoi(key_a), nb = std::stoi(key_b);
            bool ok = key_a.back() == key_b.back()
                          ? (std::abs(na - nb) <= 1 || std::abs(na - nb) == 11)
                          : na == nb;
            EXPECT_TRUE(ok);
        }
    }
}
