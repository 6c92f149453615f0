#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/sqlite.h"
#include "fixtures/serato_fixture.h"
#include "sources/serato/demo_dj.h"
#include "sources/serato/demo_library.h"
#include "test_support.h"

using namespace tavelo;
using serato::testing::TempDir;

namespace {
struct Row {
    std::int64_t asset_id;
    std::string deck;
    std::int64_t end_time;
    int played;
};
std::vector<Row> _entries_of_last_session(const std::filesystem::path& db) {
    core::Db d(db.string(), core::Db::Mode::ReadOnly);
    auto st = d.prepare(
        "SELECT asset_id, deck, end_time, played FROM history_entry WHERE session_id = "
        "(SELECT MAX(id) FROM history_session) ORDER BY id");
    std::vector<Row> rows;
    while (st.step()) rows.push_back({st.get_int(0), st.get_text(1), st.get_int(2), (int)st.get_int(3)});
    return rows;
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
    clock.advance(6);
    dj.end_previous();

    EXPECT_NE(first.deck, second.deck);
    auto rows = _entries_of_last_session(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].played, 1);
    EXPECT_EQ(rows[0].end_time, 1'800'000'020);
    EXPECT_EQ(rows[1].end_time, -1);  // still playing
    EXPECT_EQ(rows[1].played, 0);
    EXPECT_TRUE(second.from_suggestions);
    EXPECT_EQ(second.asset_id, playable);
    dj.finish();
    for (const auto& r : _entries_of_last_session(db)) EXPECT_GT(r.end_time, 0);
}
