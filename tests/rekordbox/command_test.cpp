// The rekordbox check command end to end.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/rekordbox_fixture.h"
#include "fixtures/testdata.h"
#include "serato/test_support.h"
#include "sources/rekordbox/rekordbox_adapter.h"

namespace tavelo::rekordbox {
namespace {

namespace fs = std::filesystem;
using serato::testing::file_digest;
using serato::testing::run_program;

// Runs the two built programs as child processes and compares exit code, standard output and
// standard error with the text a user would see. Tests on the real database skip when the test
// data isn't there; the others write their own with the fixture writer. Each run gets a temporary
// home folder, so the search for rekordbox's settings looks there and not in the home of whoever
// runs the tests. Databases are either named on the command line or found through a settings file
// planted in that home.
const std::string CHECK = TAVELO_REKORDBOX_CHECK_BIN;
const std::string LIBRARY = TAVELO_LIBRARY_BIN;
const fs::path REAL_DB = fixtures::testdata_root() / "rekordbox6" / "master.db";

TEST(CheckCommand, ReadsTheRealFileAndLeavesItAlone) {
    TAVELO_SKIP_WITHOUT_TESTDATA("rekordbox6/master.db");
    fixtures::TempDir home;
    // Taken before the run and compared after it, so a changed byte in the source file fails the
    // test even when the output is right.
    const std::string before = file_digest(REAL_DB);
    auto r = run_program({CHECK, REAL_DB.string()}, home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The whole output is compared, so a change to the wording or spacing of the listing has to be
    // made here too.
    EXPECT_EQ(r.out,
              "2 tracks -- 2 with bpm, 0 with camelot_key, 0 with genre, 0 with a file that "
              "actually exists\n"
              "  (4 left out as shorter than 60 seconds)\n"
              "\n"
              "  Loopmasters - Demo Track 1  []  bpm=128.0  key=?  duration=172.0s  plays=0\n"
              "  Loopmasters - Demo Track 2  []  bpm=120.0  key=?  duration=128.0s  plays=0\n");
    EXPECT_EQ(file_digest(REAL_DB), before);
}

TEST(CheckCommand, FailuresAreOneLineAndANonZeroExit) {
    TAVELO_SKIP_WITHOUT_TESTDATA("rekordbox6/master.db");
    fixtures::TempDir home;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int exit_code;
        std::string err;
    };
    // Exit code 1 is for a library that can't be found or opened, 2 for a command line that can't
    // be accepted.
    const std::vector<Case> cases = {
        {"wrong key",
         {CHECK, "--rekordbox-key", std::string(64, '1'), REAL_DB.string()},
         1,
         "tavelo-rekordbox-check: " + REAL_DB.string() +
             " isn't a rekordbox library, or the key is wrong\n"},
        {"no library",
         {CHECK},
         1,
         "tavelo-rekordbox-check: No rekordbox library found (looked for rekordbox's settings in " +
             (home / "Library/Application Support/Pioneer").string() +
             ")\nName its master.db: tavelo-rekordbox-check PATH\n"},
        {"two paths",
         {CHECK, "a", "b"},
         2,
         "tavelo-rekordbox-check: one PATH only\n(tavelo-rekordbox-check --help shows what it "
         "takes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_program(c.argv, home.path());
        EXPECT_EQ(r.exit_code, c.exit_code);
        // A failed run keeps standard output empty, so a script reading it gets no partial
        // listing.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CheckCommand, FindsTheDatabaseThroughRekordboxsSettings) {
    fixtures::TempDir home;
    const fs::path db = home / "Library/Pioneer/rekordbox/master.db";
    fs::create_directories(db.parent_path());
    fixtures::RekordboxWriter w(db);
    std::ofstream(home / "song.mp3") << "audio";
    // This row fills the "with" counts in the headline: 12500 prints as 125.0, F#m as 11A, and
    // song.mp3 was created just above. The 3 plays come from the track row, as no history is
    // written.
    w.track({.id = "1",
             .title = "Here",
             .artist = "A",
             .genre = "House",
             .key = "F#m",
             .folder_path = (home / "song.mp3").string(),
             .bpm = 12500,
             .play_count = 3});
    // The opposite case: a tempo of 0 prints as "?", the absent artist leaves the space before the
    // dash blank, and the path doesn't count as existing.
    w.track({.id = "2", .title = "Elsewhere", .folder_path = "E:/x.mp3", .bpm = 0});
    // At 12 seconds this falls under the 60 second limit, so it is counted in the "left out" line
    // and not listed.
    w.track({.id = "3", .title = "Jingle", .length = 12, .folder_path = "E:/j.mp3"});
    w.write();
    const fs::path options = pioneer_app_dir(home.path()) / AGENT_OPTIONS;
    // An ofstream doesn't create folders, so the parent has to exist before the options file is
    // opened.
    fs::create_directories(options.parent_path());
    // Writes {"options":[["db-path","<path of db>"]]}. The stream is a temporary, so the file is
    // flushed and closed at the end of this statement, before the program starts.
    std::ofstream(options) << R"({"options":[["db-path",")" << db.string() << R"("]]})";

    auto r = run_program({CHECK}, home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "2 tracks -- 1 with bpm, 1 with camelot_key, 1 with genre, 1 with a file that "
              "actually exists\n"
              "  (1 left out as shorter than 60 seconds)\n"
              "\n"
              "  A - Here  [House]  bpm=125.0  key=11A  duration=300.0s  plays=3\n"
              "   - Elsewhere  []  bpm=?  key=?  duration=300.0s  plays=0\n");
}

TEST(LibraryCommand, ReportsTheRealFileWithItsBuildTime) {
    TAVELO_SKIP_WITHOUT_TESTDATA("rekordbox6/master.db");
    fixtures::TempDir home;
    auto r = run_program({LIBRARY, "--kind", "rekordbox", "--path", REAL_DB.string()}, home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string first = r.out.substr(0, r.out.find('\n'));
    // The build time differs from run to run, so the line is checked by its start, its end and the
    // shape of the number.
    EXPECT_TRUE(first.starts_with("2 tracks, 2 never played (100%), 0 crates  (")) << first;
    EXPECT_TRUE(first.ends_with("s)")) << first;
    const auto open = first.rfind('('), dot = first.rfind('.');
    // In "(0.3s)" the tail from the dot is ".3s)", four characters; a second decimal would make it
    // five.
    EXPECT_TRUE(dot > open && first.size() - dot == 4) << first;  // one decimal
    for (const char* section : {"\n--- crates ---\n", "\n--- play counts ---\n",
                                "  never played         : 2\n", "\n--- engine ---\n"})
        EXPECT_NE(r.out.find(section), std::string::npos) << section << r.out;
    EXPECT_EQ(r.out.find("crates the engine will trust"), std::string::npos) << r.out;
}

TEST(LibraryCommand, AWrongKeyPrintsNoTrackAndFails) {
    TAVELO_SKIP_WITHOUT_TESTDATA("rekordbox6/master.db");
    fixtures::TempDir home;
    // "demo" is a word in both track titles of this file, so empty output shows that nothing was
    // searched or listed.
    auto r = run_program({LIBRARY, "--kind", "rekordbox", "--path", REAL_DB.string(),
                          "--rekordbox-key", std::string(64, 'a'), "demo"},
                         home.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavelo-library: " + REAL_DB.string() +
                         " isn't a rekordbox library, or the key is wrong\n");
}

TEST(LibraryCommand, FindsASeedInADatabaseOfOurOwn) {
    fixtures::TempDir home;
    fixtures::RekordboxWriter w(home / "master.db");
    const char* keys[] = {"Am", "Em", "C", "G"};
    // Gives each song its own tempo and cycles the keys. Song 3 gets keys[3], G, and 12400 + 30 =
    // 12430, which the program shows as 9B and 124.3 BPM.
    for (int i = 1; i <= 8; ++i)
        w.track({.id = std::to_string(i),
                 .title = "Song " + std::to_string(i),
                 .artist = "Band",
                 .genre = "House",
                 .key = keys[i % 4],
                 .folder_path = "Q:/m/" + std::to_string(i) + ".mp3",
                 .bpm = 12400 + 10 * i});
    w.write();
    auto r = run_program({LIBRARY, "--kind", "rekordbox", "--path", w.path().string(), "--seed",
                          "1", "band", "song", "3"},
                         home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("  from: Band - Song 3  (124.3 BPM, 9B)"), std::string::npos) << r.out;
    // Checks that a first suggestion is printed without fixing which song it is, so a change in
    // ranking doesn't break this test.
    EXPECT_NE(r.out.find("   1. Band - Song"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavelo::rekordbox
