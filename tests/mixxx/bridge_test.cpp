// Mixxx's library as the common library: which tracks are kept, crates and playlists as crates,
// play counts and the history from the history playlists, and the report.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/mixxx_fixture.h"
#include "fixtures/temp_dir.h"
#include "library/normalize.h"
#include "library/now_playing.h"
#include "sources/mixxx/mixxx_bridge.h"

namespace tavelo::mixxx {
namespace {

namespace fs = std::filesystem;
using fixtures::MixxxFixture;
using fixtures::TempDir;

// Each test builds its own Sample, a music folder and a Mixxx database in a temporary directory,
// and hands the database path to build, history_for or library_report. The results are checked
// against the ids that Sample keeps from its inserts. One data set serves the track filter, key,
// tempo, crate, history and report checks, so a track, list or play added to the constructor
// shifts the counts expected in several tests. The directory is declared before the database
// because the database lies inside it.
struct Sample {
    TempDir dir;
    MixxxFixture f{dir / ".mixxx" / "mixxxdb.sqlite"};
    std::int64_t a = 0, b = 0, hidden = 0, gone = 0, moved = 0, untagged = 0;

    // With make false the folder is still created but the file is not, so the returned path names
    // nothing on disk. That is how a track whose file went away without Mixxx noticing is set up.
    std::string file(const std::string& name, bool make = true) {
        const fs::path p = dir / "Music" / name;
        fs::create_directories(p.parent_path());
        if (make) std::ofstream(p) << "audio";
        return p.string();
    }

    Sample() {
        // Tempo and duration carry fractions so that rounding shows: 124.004 is expected as 124.0,
        // and 301.7 as 302.
        a = f.track({.artist = "Kim",
                     .title = "Night Drive",
                     .genre = "House",
                     .bpm = 124.004,
                     .duration = 301.7,
                     .key = "Am",
                     .key_id = 22,
                     .path = file("a.mp3")});
        // A tempo of 0 has to come out as no tempo, and without a key number the key has to come
        // from the text, Gm giving 6A.
        b = f.track(
            {.artist = "Lee", .title = "Low Sun", .bpm = 0, .key = "Gm", .path = file("b.mp3")});
        // The audio file exists, so the deleted flag alone must keep this track out.
        hidden =
            f.track({.artist = "Old", .title = "Hidden", .path = file("c.mp3"), .deleted = true});
        // Here too the file is on disk, and only the database's own mark says that it is gone.
        gone = f.track(
            {.artist = "Gone", .title = "Known Gone", .path = file("d.mp3"), .file_gone = true});
        // The reverse case: nothing in the database marks the track, but its file was never made.
        moved = f.track({.artist = "Moved", .title = "Away", .path = file("e.mp3", false)});
        // Without artist and title, the title is expected to be the file name less its extension.
        untagged = f.track({.path = file("Untagged Song.mp3")});
        f.crate("[2024-05-01] Club", {a, hidden, gone});
        // The repeated track must appear once, at its first place: b, a, b becomes b, a.
        f.playlist("Warmup", {b, a, b});
        f.playlist("Auto DJ extra", {b}, 1);
        // Four plays in two sessions: a, a, b and then a. The first two rows of a merge when
        // counted, so a has 2 plays and b has 1.
        const auto first = f.history_session("2026-12-20");
        f.play(first, a, "2026-12-20 21:00:00");
        f.play(first, a, "2026-12-20 21:00:30");  // reloaded at once: one play
        f.play(first, b, "2026-12-20 21:05:00");
        const auto second = f.history_session("2026-12-21");
        f.play(second, a, "2026-12-21 22:00:00");
    }
};

// The result is null when the library holds no track with that id; the tests use this to show that
// a track was dropped.
library::TrackPtr _find(const library::BridgedLibrary& lib, std::int64_t id) {
    return lib.find(library::TrackKey(id));
}

TEST(MixxxBridge, KeepsPlayableTracksAndCountsTheGoneOnes) {
    Sample s;
    auto lib = build(s.f.path().string());
    ASSERT_EQ(lib->all_tracks().size(), 3u);
    // Three of the six tracks are dropped but only two count here, as the hidden one was removed
    // in Mixxx and its file is still there.
    EXPECT_EQ(lib->offline_tracks(), 2);  // fs_deleted, and a file that is not there
    EXPECT_EQ(lib->missing_tracks(), 2);
    EXPECT_FALSE(_find(*lib, s.hidden));
    EXPECT_FALSE(_find(*lib, s.gone));
    EXPECT_FALSE(_find(*lib, s.moved));

    const auto a = _find(*lib, s.a);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bpm, 124.0);
    EXPECT_EQ(a->duration_s, 302);  // 301.7 s
    EXPECT_EQ(a->camelot, "8A");
    EXPECT_EQ(a->genre, "House");
    // The id is built from the rounded 302 seconds. The history test expects the same id, so both
    // paths must round alike.
    EXPECT_EQ(a->track_id(), library::make_track_id("Kim", "Night Drive", 302));
    const auto b = _find(*lib, s.b);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->camelot, "6A");  // no key number: the text
    EXPECT_EQ(b->bpm, std::nullopt);
    EXPECT_EQ(_find(*lib, s.untagged)->title, "Untagged Song");

    // Repeats in a row count once; both sessions count.
    EXPECT_EQ(a->play_count, 2);
    EXPECT_EQ(b->play_count, 1);
    EXPECT_EQ(_find(*lib, s.untagged)->play_count, 0);
}

TEST(MixxxBridge, CratesAndTheDJsPlaylistsAreCratesClassifiedByName) {
    Sample s;
    auto lib = build(s.f.path().string());
    ASSERT_EQ(lib->all_crates().size(), 2u);
    const auto& club = lib->all_crates()[0];
    EXPECT_EQ(club.name, "[2024-05-01] Club");
    // The hidden and the gone track are no members.
    EXPECT_EQ(club.track_ids, std::vector<library::TrackKey>{library::TrackKey(s.a)});
    EXPECT_EQ(club.category(), "dated_gig");
    const auto& warmup = lib->all_crates()[1];
    EXPECT_EQ(warmup.name, "Warmup");
    EXPECT_EQ(warmup.track_ids,
              (std::vector<library::TrackKey>{library::TrackKey(s.b), library::TrackKey(s.a)}));
    // Only the dated list remains in crates(), while all_crates() also has Warmup. The track's own
    // crates follow the shorter list, although a is in Warmup as well.
    ASSERT_EQ(lib->crates().size(), 1u);
    EXPECT_EQ(lib->crates()[0].name, "[2024-05-01] Club");
    EXPECT_EQ(_find(*lib, s.a)->crates, std::vector<std::string>{"[2024-05-01] Club"});
}

TEST(MixxxBridge, EachHistoryPlaylistIsASessionInPlayOrder) {
    Sample s;
    const auto h = history_for(s.f.path().string());
    // The history keeps all four rows, including the quick repeat that the play count merges.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].title, "Night Drive");
    EXPECT_EQ(h[2].title, "Low Sun");
    EXPECT_EQ(h[0].session_id, h[2].session_id);
    EXPECT_NE(h[2].session_id, h[3].session_id);
    EXPECT_EQ(h[0].start_time, 1797800400.0);  // 2026-12-20 21:00:00 UTC
    // A play ends where the next one of its session starts: 21:00:30 less 21:00:00 gives the
    // duration of 30. The third play has a successor only in the other session, which must not
    // close it.
    EXPECT_EQ(h[0].end_time, 1797800430.0);
    EXPECT_EQ(h[0].duration, 30);
    EXPECT_EQ(h[2].end_time, std::nullopt);  // the last of its session
    EXPECT_EQ(h[0].camelot, "8A");
    EXPECT_EQ(h[0].key, "Am");
    EXPECT_EQ(h[0].track_id, library::make_track_id("Kim", "Night Drive", 302));
    EXPECT_EQ(build(s.f.path().string())->history().size(), 4u);
}

TEST(MixxxBridge, TheReportShowsTheSchemaVersionAndTheSessions) {
    Sample s;
    auto lib = build(s.f.path().string());
    const std::string r = library_report(s.f.path().string(), *lib, 0.04);
    // Each text is looked for anywhere in the report, so their order is not tested. One unplayed
    // track of three gives the 33%, and the 0.04 passed in shows as 0.0s.
    for (const char* line :
         {"3 tracks, 1 never played (33%), 1 crates  (0.0s)",
          "  (2 listed by your DJ software but not on the drive any more", "schema version 32",
          "  2 sessions with plays, 4 plays", "    2026-12-21: 1 play, from 2026-12-21 22:00 UTC",
          "    2026-12-20: 3 plays, from 2026-12-20 21:00 UTC",
          "  from observed history: 2 tracks with 1+ plays"})
        EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
}

TEST(MixxxBridge, NoLibraryAtThePathIsNotFound) {
    TempDir dir;
    EXPECT_THROW(build((dir / "nothing.sqlite").string()), library::NotFound);
    // An existing folder with no database in it fails in the same way as a path that does not
    // exist.
    EXPECT_THROW(build(dir.path().string()), library::NotFound);
}

}  // namespace
}  // namespace tavelo::mixxx
