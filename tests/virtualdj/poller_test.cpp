/*
 * Drives NowPlaying over history files in a temporary VirtualDJ folder, with a FakeClock in the
 * timed cases. The first poll uses the play's end to decide whether an entry already there is
 * reported; later polls report what has been appended since, once per play. Missing details are
 * filled in from the TrackLookup or, where the library does not know the file, from its tags. The
 * order of writes, time stamps and polls in a test is therefore part of what it checks.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "library/normalize.h"
#include "sources/virtualdj/virtualdj_now_playing.h"

namespace fs = std::filesystem;
using namespace tavelo::virtualdj;
using tavelo::core::FakeClock;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;
using tavelo::fixtures::VdjPlay;

namespace {

constexpr double NOW = 1'700'000'000.0;

// Adds no line end of its own, so a test can leave a half-written line. The temporary stream
// closes at the end of the statement, so the next poll sees the text.
void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// Modification times a second apart, so "newest" never depends on the file system's clock.
void set_mtime(const fs::path& file, int seconds_after_epoch_base) {
    fs::last_write_time(
        file, fs::file_time_type(std::chrono::seconds(1'700'000'000 + seconds_after_epoch_base)));
}

}  // namespace

TEST(VirtualDJPoller, StillPlayingCountsTheHistoryDelay) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    home.settings();  // no delay named: 45 s
    FakeClock clock(0.0);
    NowPlaying np(home.folder(), {}, clock);
    EXPECT_EQ(np.delay_s(), 45);
    VDJHistoryEntry e;
    e.start_time = 100;
    e.duration_s = 200;
    struct Case {
        double now;
        bool playing;
    };
    // An entry is written 45 s after its song began, so the song ends at 100 + 200 - 45 = 255, and
    // that second itself no longer counts as playing.
    for (auto c : std::vector<Case>{{100, true}, {254.9, true}, {255, false}, {400, false}}) {
        clock.set_now(c.now);
        EXPECT_EQ(np.still_playing(e), c.playing) << c.now;
    }
    e.duration_s.reset();
    clock.set_now(101);
    // Without a length the end cannot be worked out, so the play counts as over even one second
    // after it was written.
    EXPECT_FALSE(np.still_playing(e));

    home.settings(0);  // a configured 0 stays 0
    EXPECT_EQ(NowPlaying(home.folder(), {}, clock).delay_s(), 0);
}

TEST(VirtualDJPoller, ReportsNewPlaysOnceAndNotWhatEndedBeforeWatching) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    home.settings(30);
    FakeClock clock(NOW);
    // With the 30 s delay this play ended at NOW - 3600 + 200 - 30, which is 3430 s ago.
    auto day1 = home.history(
        "2026/12/19.m3u",
        {{.path = "/m/old.mp3", .start = NOW - 3600, .length = "200", .title = "Old"}});
    set_mtime(day1, 0);
    NowPlaying np(home.folder(), {}, clock);
    EXPECT_EQ(np.poll(), nullptr);  // ended an hour ago
    EXPECT_EQ(np.poll(), nullptr);  // and is not reported later either

    append(day1, tavelo::fixtures::vdj_history_text(
                     {{.path = "/m/new.mp3", .start = NOW - 5, .length = "180", .title = "New"}}));
    // The append stamped the file with the current time, so it is pinned again; day2 later gets a
    // higher value and becomes the newest.
    set_mtime(day1, 1);
    auto e = np.poll_entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->title, "New");
    EXPECT_EQ(np.poll(), nullptr);

    // A new history file started mid-session is followed; a play whose file the library does
    // not know takes its tags from the file itself.
    tavelo::fixtures::make_audio(dir / "m" / "tagged.flac",
                                 {.artist = "Tag Artist", .title = "Tag Title", .key = "Am"});
    auto day2 = home.history("2026/12/20.m3u",
                             {{.path = (dir / "m" / "tagged.flac").string(), .meta = false}});
    set_mtime(day2, 2);
    auto played = np.poll();
    ASSERT_TRUE(played);
    EXPECT_EQ(played->display(), "Tag Artist - Tag Title");
    EXPECT_EQ(played->camelot(), "8A");
    EXPECT_EQ(played->duration_s(), 2);
    EXPECT_EQ(played->file_path(), (dir / "m" / "tagged.flac").string());
    EXPECT_EQ(np.poll(), nullptr);
    // poll_entry counts as a check just like poll: one of the six was made through it.
    EXPECT_EQ(np.checks(), 6);
}

TEST(VirtualDJPoller, FirstPollReportsTheTrackStillPlayingCompletedFromTheLibrary) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    FakeClock clock(NOW);
    home.history("h.m3u", {{.path = "E:\\Music\\a.mp3", .start = NOW - 60, .title = "a"}});
    TrackLookup lookup = [](const std::string& id) -> std::optional<KnownTrack> {
        if (id != local_id("/Volumes/X/music/A.mp3")) return std::nullopt;
        return KnownTrack{"Lib", "Song", "House", "8A", 126.0, 240};
    };
    NowPlaying np(home.folder(), lookup, clock);
    auto e = np.poll();
    // The end is NOW - 60 + 240 - 45, so 135 s are left. The 240 comes from the library; the
    // history entry has no length and would otherwise count as over.
    ASSERT_TRUE(e);  // 240 s long, written 60 s ago with a 45 s delay: still on
    EXPECT_EQ(e->display(), "Lib - Song");
    EXPECT_EQ(e->bpm(), 126.0);
    EXPECT_EQ(e->track_id(), tavelo::library::make_track_id("Lib", "Song", 240));
}

TEST(VirtualDJPoller, AHalfWrittenLastLineWaitsForItsEnd) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    FakeClock clock(NOW);
    auto file = home.history("h.m3u", {});
    NowPlaying np(home.folder(), {}, clock);
    EXPECT_EQ(np.poll(), nullptr);

    append(file, "#EXTVDJ:<lastplaytime>1700000000</lastplaytime><title>Cut</title>\n/m/tra");
    // Poll just once here: a second poll with the file unchanged would take /m/tra as the finished
    // path.
    EXPECT_EQ(np.poll(), nullptr);
    append(file, "ck.mp3\n");
    auto e = np.poll_entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->file_path, "/m/track.mp3");
    EXPECT_EQ(np.poll(), nullptr);

    // A last line that never gets its line ending is taken once the file stops changing.
    append(file, "#EXTVDJ:<lastplaytime>1700000100</lastplaytime><title>End</title>\n/m/end.mp3");
    EXPECT_EQ(np.poll(), nullptr);
    auto last = np.poll_entry();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->title, "End");
    EXPECT_EQ(np.poll(), nullptr);
}

TEST(VirtualDJPoller, AFinishedLastEntryWithoutLineEndIsJudgedOnTheFirstPoll) {
    TempDir dir;
    VdjHome home(dir / "VirtualDJ");
    FakeClock clock(NOW);
    auto file = home.history("h.m3u", {});
    append(file,
           "#EXTVDJ:<lastplaytime>1699990000</lastplaytime><songlength>200</songlength>"
           "<title>Long ago</title>\n/m/old.mp3");
    NowPlaying np(home.folder(), {}, clock);
    // The play ended at 1699990000 + 200 - 45, long before NOW. If this poll put the entry off for
    // its missing line end, the next one would take it for a new play.
    EXPECT_EQ(np.poll(), nullptr);
    EXPECT_EQ(np.poll(), nullptr);  // not reported once the file is seen to be unchanged
}

TEST(VirtualDJPoller, NoHomeFolderIsNotFound) {
    TempDir dir;
    try {
        // The folder given as home is empty and no drive locations are named, so there is nothing
        // to find. EXPECT_THROW would not check the message, hence the try block.
        NowPlaying np(std::nullopt, {}, tavelo::core::system_clock(), Places{dir.path(), {}});
        FAIL() << "expected NotFound";
    } catch (const tavelo::library::NotFound& e) {
        EXPECT_STREQ(e.what(), "VirtualDJ has never run on this machine");
    }
}
