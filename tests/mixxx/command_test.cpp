// `tavelo-library --kind mixxx`: the report on the real database, the usual place in the home
// folder, a database it cannot read, and where --help says it looks.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures/mixxx_fixture.h"
#include "fixtures/testdata.h"
#include "test_support.h"

namespace tavelo::mixxx {
namespace {

namespace fs = std::filesystem;
using serato::testing::file_digest;
using serato::testing::run_program;
using serato::testing::TempDir;

// The tests run the built tavelo-library program as a child process and check its exit code,
// output and error text. Each run gets a temporary home folder, so the default place to look lies
// where the test controls what is found. The first test needs the recorded database and is skipped
// without it; the others make their own with MixxxFixture or need none.
const fs::path REAL_DB = fixtures::testdata_root() / "mixxx" / "mixxxdb-2.3.3.sqlite";

// Finds each text anywhere in the output, in no set order. A miss does not stop the loop, so one
// run reports all the missing lines, each with the full output.
void _expect_lines(const std::string& out, const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(MixxxCommand, ReportsTheRealDatabaseAndLeavesItAsItWas) {
    TAVELO_SKIP_WITHOUT_TESTDATA("mixxx/mixxxdb-2.3.3.sqlite");
    TempDir home;
    // The digest is taken before the program starts, so that a write to the database during the
    // run shows in the comparison at the end.
    const std::string before = file_digest(REAL_DB);
    const auto r = run_program(
        {TAVELO_LIBRARY_BIN, "--kind", "mixxx", "--path", REAL_DB.string(), "Track", "1"},
        home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    // Two of the five tracks have plays, which leaves 3 of 5, or 60%, never played. The words
    // "Track" and "1" on the command line pick the track named after "from:".
    _expect_lines(r.out, {"5 tracks, 3 never played (60%), 0 crates", "schema version 32",
                          "  from observed history: 2 tracks with 1+ plays",
                          "  1 session with plays, 2 plays",
                          "    2026-12-21 (2): 2 plays, from 2026-12-21 09:34 UTC",
                          "  from: Artist 1 - Track 1  (121.0 BPM, 8A)"});
    EXPECT_EQ(file_digest(REAL_DB), before);
}

TEST(MixxxCommand, FindsTheLibraryInTheHomeFoldersSettingsFolder) {
    TempDir home;
    fixtures::MixxxFixture f(home / ".mixxx" / "mixxxdb.sqlite");
    const auto t = f.track({.artist = "Kim", .title = "Night Drive", .duration = 300});
    f.crate("[2026-12-01] Club", {t});
    const auto r = run_program({TAVELO_LIBRARY_BIN, "--kind", "mixxx"}, home.path());
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    // No path was given, so the database path in the output proves that it was found through the
    // home folder.
    _expect_lines(r.out, {"1 tracks, 1 never played (100%), 1 crates", "dated_gig",
                          (home / ".mixxx" / "mixxxdb.sqlite").string()});

    // A path alone names the kind: the settings folder is Mixxx's.
    const auto claimed =
        run_program({TAVELO_LIBRARY_BIN, "--path", (home / ".mixxx").string()}, home.path());
    ASSERT_EQ(claimed.exit_code, 0) << claimed.err << claimed.out;
    EXPECT_NE(claimed.out.find("schema version 32"), std::string::npos) << claimed.out;

    // A second, empty home is needed because the first one now holds a library.
    TempDir empty;
    const auto none = run_program({TAVELO_LIBRARY_BIN, "--kind", "mixxx"}, empty.path());
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("No Mixxx library found"), std::string::npos) << none.err;
}

TEST(MixxxCommand, ADatabaseItCannotReadEndsWithOneLineNamingIt) {
    TempDir home;
    fixtures::MixxxFixture f(home / "mixxxdb.sqlite");
    // The file stays a valid SQLite database with one needed table less, so the refusal has to
    // come from the check of its tables.
    f.exec("DROP TABLE crate_tracks");
    const auto r = run_program({TAVELO_LIBRARY_BIN, "--kind", "mixxx", "--path", f.path().string()},
                               home.path());
    EXPECT_EQ(r.exit_code, 1);
    // The whole error text is compared, so a second line or a changed prefix fails the test.
    EXPECT_EQ(r.err, "tavelo-library: " + f.path().string() +
                         " is not a Mixxx library this program can read: it has no table "
                         "crate_tracks\n");
}

TEST(MixxxCommand, HelpSaysWhereItLooks) {
    TempDir home;
    const auto r = run_program({TAVELO_LIBRARY_BIN, "--help"}, home.path());
    ASSERT_EQ(r.exit_code, 0);
    // The path is shown with the real home folder filled in, in the layout that default_db_paths
    // gives for Platform::linux_like.
    _expect_lines(r.out, {"mixxx: " + (home / ".mixxx" / "mixxxdb.sqlite").string()});
}

}  // namespace
}  // namespace tavelo::mixxx
