// Serato to BridgedLibrary: attached drives, crate names on tracks, observed play counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "fixtures/serato_fixture.h"
#include "sources/serato/engine_bridge.h"
#include "test_support.h"

namespace tavelo::serato {
namespace {

using fixtures::SeratoFixture;
using testing::TempDir;

// Writes Serato databases with the fixture, builds a BridgedLibrary from each and checks which
// tracks, crates and play counts come through. build_captured does the build and also keeps what
// it printed, since the notes to the user are part of the result being tested. Each test closes
// its fixture before building, so the rows are complete on disk. The same database is sometimes
// built twice with other flags to show what a flag changes.
std::vector<std::string> titles(const library::BridgedLibrary& lib) {
    std::vector<std::string> out;
    for (const auto& t : lib.all_tracks()) out.push_back(t->title);
    return out;
}

// The reference points at the object that held owns. Moving a Built moves only the pointer and not
// the library, so lib stays valid as long as held lives.
struct Built {
    std::unique_ptr<library::BridgedLibrary> held;
    std::string printed;
    const library::BridgedLibrary& lib;
};

// The library cannot move (it holds a lock), so it is built in place on the heap.
Built build_captured(const std::filesystem::path& db, bool connected_only = true,
                     bool trust_counts = false) {
    ::testing::internal::CaptureStdout();
    // new is given the result of build() directly, which constructs the library in the allocated
    // memory. make_unique would take it as an argument and need a move.
    std::unique_ptr<library::BridgedLibrary> lib(
        new library::BridgedLibrary(build(db.string(), connected_only, trust_counts)));
    auto printed = ::testing::internal::GetCapturedStdout();
    // Taken before the return statement, because the braces are evaluated from left to right and
    // lib is already empty once it has been moved into the first member.
    const auto& ref = *lib;
    return {std::move(lib), printed, ref};
}

// Reads the high-water mark of the whole process, so earlier tests count too. The text after the
// six characters of "VmHWM:" is blanks, a number and a unit, of which stol takes the number.
// Without that line the result is -1, which the caller prints as 0 MB.
long _peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

// A folder whose name is 20 MB, holding 20 crates of 200 tracks: every crate's full name and
// every track's crate list would hold that name. Names past 4 KB are cut with "…", so the build
// stays small (its time and peak memory are printed).
TEST(SeratoBuild, AHugeCrateNameIsCut) {
    TempDir dir;
    SeratoFixture f(dir / "master.sqlite");
    auto local = f.space("Serato Library");
    auto drive = f.location(dir / "d1" / "database V2");
    // One transaction around the 200 tracks and 4000 crate entries, so SQLite doesn't commit after
    // each insert.
    f.db().exec("BEGIN");
    std::vector<std::int64_t> assets;
    for (int i = 0; i < 200; ++i)
        assets.push_back(f.asset({.artist = "A",
                                  .title = "T" + std::to_string(i),
                                  .location_id = drive,
                                  .length_sec = 200}));
    const std::string huge = std::string(20 << 20, 'n') + "\xC3\xA9";
    // The name is 4097 bytes long, with the two bytes of the é at 4095 and 4096. A cut at exactly
    // 4096 would keep half of it, so the expected result ends after 4095 bytes.
    auto folder = f.container(std::string(4095, 'a') + "\xC3\xA9", std::nullopt, 2, local);
    auto inner = f.container(huge, folder, 2, local);
    for (int i = 0; i < 20; ++i)
        f.entries(f.container("Crate " + std::to_string(i), inner, 1, local), assets);
    f.db().exec("COMMIT");
    f.close();

    const auto start = std::chrono::steady_clock::now();
    auto built = build_captured(dir / "master.sqlite");
    std::printf(
        "a 20 MB crate name: built in %.0f ms, peak memory %ld MB\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        _peak_rss_kb() / 1024);
    const std::string cut = std::string(4096, 'n').substr(0, 4096) + "\xE2\x80\xA6";
    // A cut never splits a character: the é at 4095 goes whole.
    const std::string first = std::string(4095, 'a') + "\xE2\x80\xA6";
    // Every track is in all 20 crates, so whichever comes first can be checked.
    const auto& t = *built.lib.all_tracks().front();
    ASSERT_EQ(t.crates.size(), 20u);
    EXPECT_EQ(t.crates.front(), first + " > " + cut + " > Crate 0");
}

TEST(SeratoBuild, KeepsTracksOnAttachedDrivesOrEverythingWhenThatWouldBeNothing) {
    struct Case {
        bool first_attached, second_attached, first_has_tracks;
        std::vector<std::string> kept;
        std::int64_t offline;
        const char* note;  // expected printed line, or nullptr
    };
    // In the first row "Both" has a copy on the attached drive, so only "Away" counts as offline.
    // In the second no drive is attached, and in the third the attached one holds no tracks;
    // keeping nothing would be useless there, so all titles stay, the count is 0 and a note is
    // printed.
    const Case cases[] = {
        {true, false, true, {"Here", "Both"}, 1, nullptr},
        {false, false, true, {"Here", "Both", "Away"}, 0, NO_CONNECTED_DRIVE_NOTE},
        {true, false, false, {"Away", "Elsewhere"}, 0, DRIVES_NOT_ATTACHED_NOTE},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SeratoFixture f(dir / "master.sqlite");
        auto d1 = f.location(dir / "d1" / "database V2", c.first_attached);
        auto d2 = f.location(dir / "d2" / "database V2", c.second_attached);
        if (c.first_has_tracks) {
            f.asset({.artist = "A", .title = "Here", .location_id = d1, .length_sec = 200});
            f.asset({.artist = "A", .title = "Both", .location_id = d1, .length_sec = 200});
            // Same artist, title and length as the line above but on the other drive: the two must
            // come out as one track.
            f.asset({.artist = "A", .title = "Both", .location_id = d2, .length_sec = 200});
        } else {
            f.asset({.artist = "A", .title = "Elsewhere", .location_id = d2, .length_sec = 200});
        }
        f.asset({.artist = "A", .title = "Away", .location_id = d2, .length_sec = 200});
        f.close();
        auto b = build_captured(dir / "master.sqlite");
        auto got = titles(b.lib);
        // Both sides are sorted because the order of the tracks is not what this test is about.
        std::sort(got.begin(), got.end());
        auto want = c.kept;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(b.lib.offline_tracks(), c.offline);
        EXPECT_EQ(b.printed, c.note ? std::string(c.note) + "\n" : std::string());
        if (c.offline) {
            EXPECT_NE(b.lib.report().find("(1 more on drives that aren't attached"),
                      std::string::npos);
        }
        // With the check off nothing is left out and nothing is said.
        auto all = build_captured(dir / "master.sqlite", false);
        EXPECT_EQ(all.lib.offline_tracks(), 0);
        EXPECT_EQ(all.printed, "");
    }
}

TEST(SeratoBuild, CratesReachMergedTracksAndPlayCountsAreObserved) {
    TempDir dir;
    SeratoFixture f(dir / "master.sqlite");
    auto local = f.space("Serato Library");
    auto tidal = f.space("Tidal");
    auto d1 = f.location(dir / "d1" / "database V2");
    auto d2 = f.location(dir / "d2" / "database V2");
    auto a1 = f.asset({.artist = "Kiro",
                       .title = "Tide",
                       .location_id = d1,
                       .length_sec = 240,
                       .dj_play_count = 40});
    // A second copy of Tide on another drive. It merges into a1, which stays the one that can be
    // found.
    auto a2 = f.asset({.artist = "Kiro", .title = "Tide", .location_id = d2, .length_sec = 240});
    auto b = f.asset({.artist = "Luma",
                      .title = "Drift",
                      .location_id = d1,
                      .length_sec = 300,
                      .dj_play_count = 12});
    auto c = f.asset({.artist = "Noor", .title = "Ritual", .location_id = d1, .length_sec = 300});
    f.asset({.artist = "Streamy",
             .title = "Online",
             .location_id = std::nullopt,
             .length_sec = 200,
             .spaces = {tidal}});
    // The gig crate names the second copy of Tide; the bulk-free genre crate is not trusted.
    f.crate("[2024-03-15] Club Night", {a2, b, c, a1});
    f.crate("Deep House", {a1, b});
    f.crate("Warmup", {c, b, a2});
    auto s = f.session("gig", 1000, 4000);
    // Plays for 200 of its 240 seconds and counts; Drift below gets 10 of 300 and doesn't.
    f.entry({.session_id = s,
             .artist = "Kiro",
             .title = "Tide",
             .start_time = 1000,
             .end_time = 1200,
             .length_sec = 240});
    f.entry({.session_id = s,
             .artist = "Luma",
             .title = "Drift",
             .start_time = 1200,
             .end_time = 1210,
             .length_sec = 300});  // a skip
    (void)local;
    f.close();

    auto built = build_captured(dir / "master.sqlite");
    const auto& lib = built.lib;
    EXPECT_EQ(built.printed,
              "  (1 streaming tracks: detectable when you play them, never suggested)\n");
    // Four local rows give three tracks, as the two copies of Tide are one. The streaming row is
    // kept apart.
    ASSERT_EQ(lib.all_tracks().size(), 3u);
    EXPECT_EQ(lib.streaming_tracks().size(), 1u);
    // crates() leaves out "Deep House", which all_crates() still has. That is also why it is
    // absent from the crates of Tide below.
    EXPECT_EQ(lib.crates().size(), 2u);
    EXPECT_EQ(lib.all_crates().size(), 3u);
    // The skip is part of the history even though it adds nothing to a play count.
    EXPECT_EQ(lib.history().size(), 2u);

    auto tide = lib.find(a1);
    ASSERT_TRUE(tide);
    EXPECT_EQ(tide->crates, (std::vector<std::string>{"[2024-03-15] Club Night", "Warmup"}));
    EXPECT_EQ(tide->play_count, 1);
    EXPECT_EQ(lib.find(b)->play_count, 0);  // Serato says 12; we saw a skip
    EXPECT_FALSE(lib.find(a2));             // the losing copy has no entry of its own

    // With the third argument set, Serato's own counters replace the observed ones: 40 instead of
    // 1, and 12 instead of 0.
    auto trusted = build_captured(dir / "master.sqlite", true, true);
    EXPECT_EQ(trusted.lib.find(a1)->play_count, 40);
    EXPECT_EQ(trusted.lib.find(b)->play_count, 12);
}

}  // namespace
}  // namespace tavelo::serato
