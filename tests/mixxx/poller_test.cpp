// Mixxx's now-playing poller: what it reports, when it reads, and a file replaced under it.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/mixxx_fixture.h"
#include "fixtures/temp_dir.h"
#include "library/kind.h"
#include "sources/kinds.h"
#include "sources/mixxx/mixxx_now_playing.h"

namespace tavelo::mixxx {
namespace {

namespace fs = std::filesystem;
using fixtures::MixxxFixture;
using fixtures::TempDir;

struct Library {
    TempDir dir;
    MixxxFixture f{dir / "mixxxdb.sqlite"};
    std::int64_t a = f.track({.artist = "Kim", .title = "Night Drive", .duration = 300.2});
    std::int64_t b = f.track({.artist = "Lee", .title = "Low Sun", .duration = 200});
};

TEST(MixxxNowPlaying, ReportsEachNewNewestPlayOnceAndNotWhatPlayedBefore) {
    Library l;
    const auto s1 = l.f.history_session("2026-12-21");
    l.f.play(s1, l.a, "2026-12-21 20:00:00");
    NowPlaying np(l.dir.path().string());  // the settings folder will do
    EXPECT_FALSE(np.poll_play());          // what was there when it opened
    l.f.play(s1, l.b, "2026-12-21 20:04:00");
    auto p = np.poll_play();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Low Sun");
    EXPECT_EQ(p->track_id, l.b);
    EXPECT_EQ(p->start_time, 1797883440.0);  // 2026-12-21 20:04:00 UTC
    EXPECT_FALSE(np.poll_play());

    // Mixxx's next run makes a new history playlist.
    const auto s2 = l.f.history_session("2026-12-21 (2)");
    EXPECT_FALSE(np.poll_play());  // an empty session is nothing new
    l.f.play(s2, l.a, "2026-12-21 23:00:00");
    auto next = np.poll();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->display(), "Kim - Night Drive");
    EXPECT_EQ(next->track_id(), library::make_track_id("Kim", "Night Drive", 300));

    // The DJ removes entries from the history: a row that becomes the newest that way is no
    // news; a new play in the removed row's place is.
    l.f.play(s2, l.b, "2026-12-21 23:10:00");
    ASSERT_TRUE(np.poll_play());
    l.f.exec("DELETE FROM PlaylistTracks WHERE position = 2 AND playlist_id = " +
             std::to_string(s2));
    EXPECT_FALSE(np.poll_play());
    l.f.play(s2, l.b, "2026-12-21 23:20:00");  // position 2 again, perhaps the same row id
    p = np.poll_play();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->start_time, 1797895200.0);  // 2026-12-21 23:20:00 UTC
}

TEST(MixxxNowPlaying, ReadsOnlyAFileThatChangedAndThatMixxxIsNotWriting) {
    Library l;
    NowPlaying np(l.f.path().string());
    np.poll_play();
    const auto read = np.queries();
    EXPECT_EQ(read, 1);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(np.poll_play());
    EXPECT_EQ(np.queries(), read);
    // While Mixxx's journal stands beside the file, Mixxx is writing: no read until it is done.
    l.f.play(l.f.history_session("2026-12-21"), l.a, "2026-12-21 20:00:00");
    const fs::path journal = l.f.path().string() + "-journal";
    std::ofstream(journal) << "";
    EXPECT_FALSE(np.poll_play());
    EXPECT_EQ(np.queries(), read);
    fs::remove(journal);
    EXPECT_TRUE(np.poll_play());
    EXPECT_EQ(np.queries(), read + 1);
}

TEST(MixxxNowPlaying, AReplacedOrShortenedFileIsReopened) {
    Library l;
    l.f.play(l.f.history_session("2026-12-21"), l.a, "2026-12-21 20:00:00");
    NowPlaying np(l.f.path().string());
    np.poll_play();

    // A new database moved over the old one: another inode at the same path.
    {
        MixxxFixture other(l.dir / "new" / "mixxxdb.sqlite");
        const auto t = other.track({.artist = "New", .title = "Arrival"});
        const auto s = other.history_session("2026-12-22");
        other.play(s, t, "2026-12-22 20:00:00");
        other.play(s, t, "2026-12-22 20:05:00");
        fs::rename(other.path(), l.f.path());
    }
    auto p = np.poll_play();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Arrival");

    // The same file cut short and written again in place keeps its inode.
    {
        MixxxFixture small(l.dir / "small" / "mixxxdb.sqlite");
        const auto t = small.track({.artist = "Small", .title = "Again"});
        small.play(small.history_session("2026-12-23"), t, "2026-12-23 20:00:00");
        small.play(small.history_session("2026-12-23 (2)"), t, "2026-12-23 21:00:00");
        small.play(small.history_session("2026-12-23 (3)"), t, "2026-12-23 22:00:00");
        fs::copy_file(small.path(), l.f.path(), fs::copy_options::overwrite_existing);
    }
    p = np.poll_play();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->title, "Again");

    fs::remove(l.f.path());
    EXPECT_THROW(np.poll_play(), library::NotFound);
}

TEST(MixxxNowPlaying, NoDatabaseIsNotFound) {
    TempDir dir;
    EXPECT_THROW(NowPlaying((dir / "mixxxdb.sqlite").string()), library::NotFound);
    EXPECT_THROW(NowPlaying(dir.path().string()), library::NotFound);
}

// The watcher's side: Mixxx names a play by the library's own id, and a track scanned after the
// library was built is read from the database by that id.
TEST(MixxxWatcher, ResolvesByTheLibrarysOwnIdAndLooksUpNewTracksByIt) {
    Library l;
    const auto* kind = sources::find_kind("mixxx");
    ASSERT_TRUE(kind && kind->watcher);
    const auto s = l.f.history_session("2026-12-21");
    NowPlaying np(l.f.path().string());
    np.poll();
    l.f.play(s, l.b, "2026-12-21 20:00:00");
    auto entry = np.poll();
    ASSERT_TRUE(entry);

    library::TrackLookup lookup;
    lookup.has = [&](const library::TrackKey& k) { return k == library::TrackKey(l.b); };
    lookup.by_history = [](const library::PlayEntry&) { return std::nullopt; };
    EXPECT_EQ(library::resolve_entry(*kind, lookup, *entry), library::TrackKey(l.b));
    lookup.has = [](const library::TrackKey&) { return false; };
    EXPECT_EQ(library::resolve_entry(*kind, lookup, *entry), std::nullopt);

    const auto t = library::live_lookup(*kind, {}, l.f.path().string(), *entry);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, library::TrackKey(l.b));
    EXPECT_EQ(t->title, "Low Sun");
    EXPECT_EQ(library::watcher_line(*kind, *entry), "  mixxx: Lee - Low Sun");
}

}  // namespace
}  // namespace tavelo::mixxx
