/*
 * Checks the shared building blocks that turn a DJ program's data into a library: tracks and their
 * derived ids, the id-to-track map, curated crate names, crate paths, the summary report, and the
 * check for files on attached drives. Most tests build tracks in memory through one helper and
 * compare the results with hand-worked tables. The drive tests use real files in a temporary
 * folder, since their outcome depends on what exists on disk. Their results also feed the report:
 * the tracks left out and the missing ones become the counts that BridgedLibrary prints.
 */
#include "library/bridge_common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "library/crate_path.h"
#include "library/normalize.h"

using namespace tavelo::library;
namespace fs = std::filesystem;

namespace {

// Fills the fields the tests don't vary with fixed values. The shared pointer matters: lookups are
// compared by identity, so two tracks with the same id can still be told apart.
TrackPtr track(TrackKey id, std::string title = "T", std::optional<std::string> path = {},
               std::int64_t plays = 0) {
    auto t = std::make_shared<EngineTrack>(
        EngineTrack{id, "Artist", title, "House", 124.0, "8A", 300, std::move(path)});
    t->play_count = plays;
    return t;
}

TEST(EngineTrack, DerivedMembersFollowTheFields) {
    EngineTrack t{TrackKey(42), "Artist", "Song", "", std::nullopt, "", 243};
    EXPECT_EQ(t.track_id(), make_track_id("Artist", "Song", 243));
    EXPECT_EQ(t.match_key(), make_match_key("Artist", "Song"));
    EXPECT_EQ(t.display(), "Artist - Song");
    EXPECT_EQ(t.aliases(), std::vector<std::string>{"42"});
    // Fields are changed after the first reads to show that the derived values are worked out on
    // each call and not stored at construction.
    t.duration_s = 300;
    t.artist.clear();
    EXPECT_EQ(t.track_id(), make_track_id("", "Song", 300));
    // With no artist the separator goes as well, leaving the bare title.
    EXPECT_EQ(t.display(), "Song");
    t.has_aliases = false;
    EXPECT_TRUE(t.aliases().empty());
}

// Play lengths from damaged history times stay in range instead of overflowing.
TEST(HistoryTimes, WholeSecondsBetweenSaturate) {
    struct Case {
        double start, end;
        std::int64_t seconds;
    };
    // 245.9 seconds are cut to 245, an end before its start gives 0, and so does a NaN on either
    // side. 1e19 exceeds the int64 maximum of about 9.2e18, where a plain cast would be undefined
    // behaviour, so it stops at INT64_MAX.
    for (const Case& c : {Case{100, 345.9, 245}, Case{100, 100, 0}, Case{300, 100, 0},
                          Case{-1e300, 1e300, INT64_MAX}, Case{0, 1e19, INT64_MAX},
                          Case{0, std::nan(""), 0}, Case{std::nan(""), 5, 0}})
        EXPECT_EQ(whole_seconds_between(c.start, c.end), c.seconds) << c.start << " " << c.end;
}

TEST(BridgedLibrary, TrackMapRule) {
    auto first = track("a", "first");
    auto later = track("a", "later");
    auto other = track(7, "other");
    auto stream_dup = track("a", "streamed");
    auto stream_new = track("s1", "streamed new");
    BridgedLibrary lib({first, later, other}, {}, std::nullopt, 0, {}, {stream_dup, stream_new});

    // Among the library's own tracks the last one with an id wins, while a streaming track with a
    // taken id never displaces it.
    EXPECT_EQ(lib.find("a"), later);
    EXPECT_EQ(lib.find(7), other);
    EXPECT_EQ(lib.find("7"), nullptr);  // an integer id is not its text
    EXPECT_EQ(lib.find("s1"), stream_new);
    // The map holds "a", 7 and "s1". The lists keep their duplicates, so the library's own tracks
    // number three and the streaming ones two.
    EXPECT_EQ(lib.map_size(), 3u);
    EXPECT_EQ(lib.all_tracks().size(), 3u);
    EXPECT_EQ(lib.streaming_tracks().size(), 2u);
    auto everything = lib.all_tracks_including_streaming();
    ASSERT_EQ(everything.size(), 5u);
    // Streaming tracks follow the library's own, so index 3 is the first of them. It is listed
    // even though its id leads to another track.
    EXPECT_EQ(everything[3], stream_dup);

    lib.add_alias("alias-of-7", other);
    lib.add_alias("a", other);  // an alias never replaces a track
    EXPECT_EQ(lib.find("alias-of-7"), other);
    EXPECT_EQ(lib.find("a"), later);
    auto live = track("s2", "found while playing");
    lib.add_streaming(live);
    EXPECT_EQ(lib.find("s2"), live);
    EXPECT_EQ(lib.streaming_tracks().back(), live);
    // A track added during play joins the map and the streaming list but leaves the library's own
    // list unchanged.
    EXPECT_EQ(lib.all_tracks().size(), 3u);
}

TEST(BridgedLibrary, AllCratesDefaultToTrustedCrates) {
    std::vector<Crate> trusted{make_crate("Gig", {1, 2, 3})};
    BridgedLibrary none({}, trusted);
    // An empty list of all crates is treated like none given, so the trusted crates stand in for
    // it.
    BridgedLibrary empty({}, trusted, std::vector<Crate>{});
    BridgedLibrary given({}, trusted, std::vector<Crate>{make_crate("A", {}), make_crate("B", {})});
    EXPECT_EQ(none.all_crates().size(), 1u);
    EXPECT_EQ(empty.all_crates().size(), 1u);
    EXPECT_EQ(given.all_crates().size(), 2u);
    EXPECT_FALSE(given.stick_history);
}

// Curated crates name their tracks once each, in crate order; the others name none, and ids of
// tracks not in the list (text or number alike) are passed over.
TEST(CuratedOntoTracks, NamesTheTracksOfCuratedCratesOnly) {
    const std::vector<TrackPtr> tracks = {track(TrackKey(1)), track(TrackKey("2")),
                                          track(TrackKey("x"))};
    // Track 1 is listed twice and 99 does not exist: the first must be named once, the second
    // skipped.
    Crate deep = make_crate("Deep", {TrackKey(1), TrackKey("2"), TrackKey(1), TrackKey(99)},
                            "crate", "Sets/Deep");
    deep.curated_by_source = true;
    Crate smart = make_crate("Recent", {TrackKey(1)});
    smart.never_curated_by_source = true;
    // Matching here goes by the id's text, unlike the library's find, where 7 and "7" are
    // different keys.
    Crate warm = make_crate("Warm", {TrackKey(2), TrackKey("x")});  // the number 2 is track "2"
    warm.curated_by_source = true;
    // Shares its full name with the first crate but is a crate of its own, so it counts towards
    // the three returned and names the track the first one lacked.
    Crate again = make_crate("Deep", {TrackKey("x")}, "crate", "Sets/Deep");
    again.curated_by_source = true;

    // The tracks are changed through their shared pointers: names are added to each track's crates
    // although the vector itself is const.
    const auto curated = curated_onto_tracks(tracks, {deep, smart, warm, again});
    ASSERT_EQ(curated.size(), 3u);
    EXPECT_EQ(curated[0].full_name, "Sets/Deep");
    EXPECT_EQ(curated[1].full_name, "Warm");
    EXPECT_EQ(tracks[0]->crates, (std::vector<std::string>{"Sets/Deep"}));
    EXPECT_EQ(tracks[1]->crates, (std::vector<std::string>{"Sets/Deep", "Warm"}));
    // The order follows the crates passed in: "Warm" comes third there and the second "Sets/Deep"
    // fourth.
    EXPECT_EQ(tracks[2]->crates, (std::vector<std::string>{"Warm", "Sets/Deep"}));
}

// Each row: parents by index (-1 for the top, 9 for one the library does not hold), the leaf,
// and the name it gets. Loops end where they come round; a chain deeper than the limit keeps
// the names nearest the playlist.
TEST(CratePath, NamesFromTheTopDown) {
    struct Node {
        std::string name;
        int parent;
    };
    struct Case {
        std::vector<Node> nodes;
        int leaf;
        std::string want;
    };
    // In the loop of two, the walk goes from A to B, meets A again and stops, giving "B > A". In
    // the last row the limit of three names is used up at L2, so L3 and L4 are dropped.
    const std::vector<Case> cases = {
        {{{"Sets", -1}, {"2024", 0}, {"Warm", 1}}, 2, "Sets > 2024 > Warm"},
        {{{"Top", -1}}, 0, "Top"},
        {{{"Orphan", 9}}, 0, "Orphan"},
        {{{"A", 1}, {"B", 0}}, 0, "B > A"},  // a loop of two
        {{{"Self", 0}}, 0, "Self"},
        {{{"L0", 1}, {"L1", 2}, {"L2", 3}, {"L3", 4}, {"L4", -1}}, 0, "L2 > L1 > L0"},  // limit 3
    };
    for (const auto& c : cases) {
        // Both -1 and an index past the end return null, so a missing parent ends the path just as
        // the top level does.
        auto up = [&](const Node& n) -> const Node* {
            return n.parent >= 0 && n.parent < static_cast<int>(c.nodes.size())
                       ? &c.nodes[static_cast<std::size_t>(n.parent)]
                       : nullptr;
        };
        auto name = [](const Node& n) -> const std::string& { return n.name; };
        EXPECT_EQ(crate_path(&c.nodes[static_cast<std::size_t>(c.leaf)], up, name, " > ", 3),
                  c.want);
    }
}

TEST(BridgedLibrary, ReadersSeeAConsistentMapWhileTheSessionAdds) {
    BridgedLibrary lib({track(1)}, {});
    std::atomic<bool> done{false};
    // Adds tracks while the main thread reads. The flag is set after the last add, and the checks
    // stay on the main thread.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) lib.add_streaming(track("s" + std::to_string(i)));
        done = true;
    });
    std::size_t last = 0;
    while (!done) {
        std::size_t n = lib.map_size();
        // Nothing is ever removed and the ids are all different, so the size may only grow; a
        // smaller value would mean a read of a half-updated map.
        EXPECT_GE(n, last);
        last = n;
        EXPECT_NE(lib.find(1), nullptr);
        lib.streaming_tracks();
    }
    writer.join();
    // The one original track plus 2000 added.
    EXPECT_EQ(lib.map_size(), 2001u);
}

TEST(Report, LinesAndSeparators) {
    struct Case {
        std::int64_t tracks, played, offline, missing;
        std::size_t crates;
        std::string want;
    };
    // Missing tracks are part of the offline count. With 5 offline and 2 missing, 3 are on
    // detached drives; with 1002 and 1002 nothing remains, so that line is left out. In the second
    // row 12,408 - 2,675 = 9,733 were never played, or 78.4%, shown as 78%. No tracks at all gives
    // 0% without dividing by zero.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, 0, "0 tracks, 0 never played (0%), 0 crates"},
        {12408, 2675, 0, 0, 41, "12,408 tracks, 9,733 never played (78%), 41 crates"},
        {8, 7, 0, 0, 1, "8 tracks, 1 never played (12%), 1 crates"},  // 12.5 rounds to even
        {3, 0, 1500, 0, 0,
         "3 tracks, 3 never played (100%), 0 crates\n"
         "  (1,500 more on drives that aren't attached -- plug them in to use those)"},
        {3, 3, 1002, 1002, 0,
         "3 tracks, 0 never played (0%), 0 crates\n"
         "  (1,002 listed by your DJ software but not on the drive any more -- moved or deleted "
         "since)"},
        {1, 1, 5, 2, 0,
         "1 tracks, 0 never played (0%), 0 crates\n"
         "  (3 more on drives that aren't attached -- plug them in to use those)\n"
         "  (2 listed by your DJ software but not on the drive any more -- moved or deleted "
         "since)"},
    };
    for (const auto& c : cases) {
        std::vector<TrackPtr> tracks;
        for (std::int64_t i = 0; i < c.tracks; ++i)
            tracks.push_back(track(i, "T", {}, i < c.played));
        std::vector<Crate> crates(c.crates, make_crate("Gig", {1, 2, 3}));
        BridgedLibrary lib(tracks, crates, std::nullopt, c.offline, {}, {}, c.missing);
        EXPECT_EQ(lib.report(), c.want);
    }
    EXPECT_EQ(with_separators(1234567), "1,234,567");
    // The minus sign must not count as a digit when the groups of three are formed.
    EXPECT_EQ(with_separators(-1234), "-1,234");
    EXPECT_EQ(with_separators(999), "999");
}

TEST(DriveRoot, FourRules) {
    struct Case {
        const char* path;
        const char* want;
    };
    // Either kind of slash is accepted and a drive letter is capitalised. A root needs all its
    // parts: "D:" without a slash, a server without a share and "/Volumes" without a volume name
    // all fall back to "/".
    const std::vector<Case> cases = {
        {"D:/Music/a.mp3", "D:\\"},
        {"d:\\x", "D:\\"},
        {"D:", "/"},
        {"//nas/music/a.mp3", "\\\\nas\\music\\"},
        {"\\\\nas\\music\\a.mp3", "\\\\nas\\music\\"},
        {"//nas", "/"},
        {"/Volumes/USB/Music/a.mp3", "/Volumes/USB"},
        {"/Volumes/USB", "/Volumes/USB"},
        {"/Volumes", "/"},
        {"/Users/me/Music/a.mp3", "/"},
        {"relative/a.mp3", "/"},
        {"", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(drive_root(c.path), c.want) << c.path;
}

// A monotonic clock that moves one second every time it is read.
class SteppingClock : public tavelo::core::Clock {
  public:
    double now() const override { return 0; }
    // Reading the clock is itself what advances it: the first call returns 1, the next 2. The
    // number of reads therefore decides the elapsed time.
    double monotonic() const override { return _t += 1.0; }

  private:
    // Mutable because the clock interface declares its reading functions const.
    mutable double _t = 0;
};

class Sweep : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the folder name, so tests of this fixture running side by
        // side do not share or delete each other's files.
        dir = fs::temp_directory_path() /
              ("tavelo-sweep-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string file(const std::string& name) {
        std::ofstream(dir / name) << "x";
        return (dir / name).string();
    }
    // A path in the existing folder at which nothing is created. Its drive is attached, so it
    // stands for a deleted file and not for an unplugged drive.
    std::string gone(const std::string& name) { return (dir / name).string(); }
    static std::optional<std::string> path_of(const EngineTrack& t) { return t.file_path; }
    fs::path dir;
};

TEST_F(Sweep, UnpluggedDriveKeepsEverything) {
    // Neither drive root exists, so dropping such tracks would empty the library. Everything is
    // kept instead, and both counts stay at zero.
    std::vector<TrackPtr> tracks{track(1, "a", "/Volumes/NoSuchTavelo/a.mp3"),
                                 track(2, "b", "Q:\\Music\\b.mp3")};
    auto s = split_by_live_drive(tracks, path_of);
    EXPECT_EQ(s.kept.size(), 2u);
    EXPECT_EQ(s.unattached, 0);
    EXPECT_EQ(s.missing, 0);
}

TEST_F(Sweep, AllDeletedKeepsEverythingWithANote) {
    std::vector<TrackPtr> tracks{track(1, "a", gone("a.mp3")), track(2, "b", gone("b.mp3"))};
    // The note goes to standard output, so the capture has to start before the split runs.
    testing::internal::CaptureStdout();
    auto s = split_by_live_drive(tracks, path_of);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.kept, tracks);
    // Since every track was put back, the counts must return to zero as well, or the report would
    // list kept tracks as left out.
    EXPECT_EQ(s.unattached + s.missing, 0);
    EXPECT_EQ(out,
              "  (the attached-drive check would have left no tracks at all - keeping every track "
              "instead)\n");
}

TEST_F(Sweep, MixKeepsAttachedFilesAndPathlessTracks) {
    auto here = track(1, "here", file("a.mp3"));
    auto nopath = track(2, "no path");
    // An empty path is treated like no path: there is nothing to test on disk, so the track stays.
    auto blank = track(3, "blank path", "");
    auto away = track(4, "away", "/Volumes/NoSuchTavelo/b.mp3");
    auto deleted = track(5, "deleted", gone("c.mp3"));
    auto here2 = track(6, "here too", file("d.mp3"));
    std::vector<TrackPtr> tracks{here, nopath, blank, away, deleted, here2};

    auto s = split_by_live_drive(tracks, path_of);
    // The kept tracks stay in their original order.
    EXPECT_EQ(s.kept, (std::vector<TrackPtr>{here, nopath, blank, here2}));
    EXPECT_EQ(s.unattached, 1);
    EXPECT_EQ(s.missing, 1);
    // This variant folds both reasons into one number: one unattached plus one missing gives 2.
    auto [kept, left_out] = filter_by_live_drive(tracks, path_of);
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_EQ(left_out, 2);

    // The report subtracts the missing track from the two left out, which leaves 1 on drives that
    // aren't attached.
    BridgedLibrary lib(kept, {}, std::nullopt, left_out, {}, {}, s.missing);
    EXPECT_NE(lib.report().find("\n  (1 more on drives that aren't attached"), std::string::npos);

    // Not asked to check: everything stays.
    auto all = split_by_live_drive(tracks, path_of, false);
    EXPECT_EQ(all.kept, tracks);
}

TEST_F(Sweep, RunningOutOfTimeKeepsTheRestUnchecked) {
    std::vector<TrackPtr> tracks;
    for (int i = 0; i < 10; ++i) tracks.push_back(track(i, "t", gone("x" + std::to_string(i))));
    tracks.push_back(track(99, "real", file("real.mp3")));
    SteppingClock clock;  // start reads 1; the k-th track reads 1 + k
    // The fourth track reads the clock at 5, an elapsed time of 4, which is past the limit of 3.5.
    auto s = split_by_live_drive(tracks, path_of, true, 3.5, clock);
    // Tracks 1-3 are tested (elapsed 1, 2, 3) and found gone; from the fourth on it is kept.
    EXPECT_EQ(s.missing, 3);
    // Eleven tracks less the three found gone leaves eight. Seven of those have no file either,
    // but they were never tested, and an untested track is kept.
    EXPECT_EQ(s.kept.size(), tracks.size() - 3);
    EXPECT_EQ(s.kept.front(), tracks[3]);
}

}  // namespace
