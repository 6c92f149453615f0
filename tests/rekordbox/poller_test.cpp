// The song-history poller over a database that rekordbox keeps in WAL mode while it runs.
#include <gtest/gtest.h>

#include "fixtures/rekordbox_fixture.h"
#include "sources/rekordbox/rekordbox_adapter.h"

namespace tavelo::rekordbox {
namespace {

using fixtures::REKORDBOX_TEST_KEY;

// Plays the part of a running rekordbox by adding history rows between polls and checks what the
// poller reports. SetUp() writes three tracks and then switches the database to WAL mode, so later
// writes go through the log. The newest row at the first sighting becomes the baseline, and a poll
// returns an entry when a later row appears. Decryption counters show how much work a poll caused.
class Poller : public ::testing::Test {
  protected:
    fixtures::TempDir dir;
    fixtures::RekordboxWriter w{dir / "master.db"};

    void SetUp() override {
        w.track({.id = "1", .title = "Opener", .artist = "A"});
        w.track({.id = "2", .title = "Second", .artist = "B"});
        w.track({.id = "3", .title = "Third"});
        // The tracks are written before the log starts, so they form the base that the logged
        // changes build on.
        w.write();
        w.start_wal();
    }
};

TEST_F(Poller, ReportsEachNewHistoryRowOnceAndNotTheOneAlreadyThere) {
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.write();
    NowPlaying np(w.path().string(), REKORDBOX_TEST_KEY, dir.path());
    EXPECT_EQ(np.poll(), nullptr);  // playing when we started
    EXPECT_EQ(np.poll(), nullptr);
    // Read after the two quiet polls, so that growth from here on comes from h2.
    const auto decrypted = np.db().image().counters().pages_decrypted;

    w.history("h2", "s1", "2", "2024-05-01 21:04:00.000 +00:00");
    w.write();
    auto e = np.poll();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->track_id(), "2");
    EXPECT_EQ(e->display(), "B - Second");
    EXPECT_EQ(np.poll(), nullptr);  // once
    EXPECT_GT(np.db().image().counters().pages_decrypted, decrypted);

    // A row that is not newer (a clock set back) is not reported; a later one is.
    w.history("h3", "s1", "3", "2024-05-01 21:03:00.000 +00:00");
    w.write();
    EXPECT_EQ(np.poll(), nullptr);
    w.history("h4", "s1", "3", "2024-05-01 21:09:00.000 +00:00");
    w.write();
    e = np.poll();
    ASSERT_NE(e, nullptr);
    // Track 3 has no artist, so the title stands alone, without a dash.
    EXPECT_EQ(e->display(), "Third");
    // Polls that return nothing count too: two at the start, two around h2, then one each for h3
    // and h4.
    EXPECT_EQ(np.checks(), 6);
}

TEST_F(Poller, AnUnchangedDatabaseCostsNoDecryptionAndAnEmptyHistoryReportsNothing) {
    NowPlaying np(w.path().string(), REKORDBOX_TEST_KEY, dir.path());
    const auto decrypted = np.db().image().counters().pages_decrypted;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(np.poll(), nullptr);
    EXPECT_EQ(np.db().image().counters().pages_decrypted, decrypted);
    // No rows at all gives null, not an error.
    EXPECT_EQ(np.latest(), nullptr);

    // The first row after an empty start counts as already playing.
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.write();
    EXPECT_EQ(np.poll(), nullptr);
    w.history("h2", "s1", "2", "2024-05-01 21:01:00.000 +00:00");
    w.write();
    EXPECT_NE(np.poll(), nullptr);
}

TEST_F(Poller, LatestPrefersTheLaterRowAmongEqualTimesAndNeedsContent) {
    w.history("h1", "s1", "1", "2024-05-01 21:00:00.000 +00:00");
    w.history("h2", "s1", "2", "2024-05-01 21:00:00.000 +00:00");
    w.write();
    NowPlaying np(w.path().string(), REKORDBOX_TEST_KEY, dir.path());
    ASSERT_NE(np.latest(), nullptr);
    // Both rows carry the same time, so the one written later decides.
    EXPECT_EQ(np.latest()->track_id(), "2");

    w.history("h3", "s1", "404", "2024-05-01 21:05:00.000 +00:00");  // no such content
    w.write();
    // Called to pick up the new row; its result isn't needed here.
    np.poll();
    // The newest row has no track behind it, and latest() gives null instead of falling back to
    // h2.
    EXPECT_EQ(np.latest(), nullptr);
}

TEST(PollerOpen, NoDatabaseIsNotFound) {
    fixtures::TempDir home;
    // With no path given, the search runs in a home that holds no rekordbox settings.
    EXPECT_THROW(NowPlaying(std::nullopt, REKORDBOX_TEST_KEY, home.path()), library::NotFound);
    EXPECT_THROW(NowPlaying((home / "gone.db").string(), REKORDBOX_TEST_KEY, home.path()),
                 library::NotFound);
}

}  // namespace
}  // namespace tavelo::rekordbox
