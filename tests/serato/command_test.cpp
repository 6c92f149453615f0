// The library command end to end, the read-only guarantee, failures, and the demo generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "fixtures/loopback.h"
#include "fixtures/serato_fixture.h"
#include "fixtures/service_process.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/history_bridge.h"
#include "sources/serato/serato_adapter.h"
#include "test_support.h"

namespace tavelo::serato {
namespace {

namespace fs = std::filesystem;
using fixtures::SeratoFixture;
using testing::file_digest;
using testing::run_program;
using testing::TempDir;

// Runs the library program on generated databases and checks its output, its exit codes and the
// files it leaves on disk; the readers, the build and the service get the same check for changed
// or added files. small_library supplies a database whose report can be worked out by hand, and
// write_demo_library larger ones that depend on a seed. Calls made inside the test process have
// their output captured, while run_program returns that of a separate process. Fixtures are closed
// before reading, except in the WAL round, where the open writer is the point.
const std::string BIN = TAVELO_LIBRARY_BIN;

// Three local tracks, one streaming track, a gig crate and a genre crate, two sessions.
void small_library(SeratoFixture& f, const fs::path& drive) {
    f.space("Serato Library");
    auto tidal = f.space("Tidal");
    auto d = f.location(drive);
    auto a = f.asset({.artist = "Kiro",
                      .title = "Tide",
                      .location_id = d,
                      .length_sec = 240,
                      .key = "8A",
                      .bpm = 124,
                      .genre = "House"});
    auto b = f.asset({.artist = "Luma", .title = "Drift", .location_id = d, .length_sec = 300});
    auto c = f.asset({.artist = "Noor", .title = "Ritual", .location_id = d, .length_sec = 280});
    f.asset({.artist = "Web",
             .title = "Stream",
             .location_id = std::nullopt,
             .length_sec = 200,
             .spaces = {tidal}});
    // The dated crate is the one the report marks as trusted; the genre crate is only listed. Its
    // three tracks are what "covering 3 tracks" refers to.
    f.crate("[2024-03-15] Club Night", {a, b, c});
    f.crate("Deep House", {a, b});
    // Tide is played in both sessions and Drift in one, while Ritual never is. Other tests rely on
    // these totals: 3 history entries, 2 tracks played and 1 never played.
    auto s1 = f.session("one", 1000, 2000);
    f.entry({.session_id = s1,
             .artist = "Kiro",
             .title = "Tide",
             .start_time = 1000,
             .end_time = 1300,
             .length_sec = 240});
    f.entry({.session_id = s1,
             .artist = "Luma",
             .title = "Drift",
             .start_time = 1300,
             .end_time = 1600,
             .length_sec = 300});
    auto s2 = f.session("two", 5000, 6000);
    f.entry({.session_id = s2,
             .artist = "Kiro",
             .title = "Tide",
             .start_time = 5000,
             .end_time = 5300,
             .length_sec = 240});
}

TEST(LibraryCommand, PrintsTheReportForTheDatabaseUnderHome) {
    TempDir home;
    // No --path is given below, so the program has to find the database at this place under the
    // home folder it is started with.
    SeratoFixture f(home / ".serato/Library/master.sqlite");
    small_library(f, home / "drive" / "database V2");
    f.close();
    auto r = run_program({BIN}, home.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Three plays in all, two of them of Tide. The top 5% of three tracks comes down to one track,
    // so its share is 2 / 3 = 66.7%; one unplayed track in three gives 33%. The crate count in the
    // second line covers trusted crates only, hence 1 although the table shows two.
    EXPECT_EQ(r.out,
              "  (1 streaming tracks: detectable when you play them, never suggested)\n"
              "3 tracks, 1 never played (33%), 1 crates\n"
              "\n"
              "--- crates ---\n"
              "  category          crates   tracks\n"
              "  dated_gig              1        3  <- trusted\n"
              "  genre                  1        2\n"
              "\n"
              "  1 crates the engine will trust:\n"
              "          3  [dated_gig] [2024-03-15] Club Night\n"
              "\n"
              "--- play counts ---\n"
              "  from observed history: 2 tracks with 1+ plays\n"
              "  never played         : 1\n"
              "  total plays          : 3   max 2\n"
              "  top 5% share         : 66.7%   [original tuning measured 18.4%]\n"
              "\n"
              "--- engine ---\n"
              "  3 playable tracks \u00b7 1 never played (33%) \u00b7 1 curated crates covering 3 "
              "tracks (3 at full trust)\n");
}

TEST(LibraryCommand, FailuresExitNonZeroWithTheirMessage) {
    TempDir dir;
    // A home without any library, so the run without arguments fails and the other cases can't
    // fall back on a database of the machine.
    fs::create_directories(dir / "empty-home");
    std::ofstream(dir / "empty.sqlite").close();
    {
        // The block ends the life of the stream, which flushes and closes the file before a
        // program reads it. The bytes follow a fixed formula that starts with 7 and 138, so the
        // file lacks the header of an SQLite database and is the same on each run.
        std::ofstream garbage(dir / "garbage.sqlite", std::ios::binary);
        for (int i = 0; i < 4096; ++i) garbage.put(static_cast<char>((i * 131 + 7) % 256));
    }
    std::string garbage = (dir / "garbage.sqlite").string();
    std::string empty = (dir / "empty.sqlite").string();
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    };
    // A library that can't be found or read exits with 1, a bad argument with 2.
    const Case cases[] = {
        {{BIN}, 1, NOT_FOUND_MESSAGE},
        {{BIN, "--path", (dir / "none.sqlite").string()},
         1,
         "No such file: " + (dir / "none.sqlite").string()},
        {{BIN, "--kind", "serato", "--path", garbage},
         1,
         "Could not open " + garbage + " read-only: file is not a database"},
        // An empty file is a valid, empty database, but no library.
        {{BIN, "--kind", "serato", "--path", empty},
         1,
         "Could not open " + empty + " read-only: no such table: asset"},
        {{BIN, "--kind", "vinyl"}, 2, "unknown library kind 'vinyl' (this build reads: serato"},
    };
    const std::string prefix = "tavelo-library: ";
    for (const auto& c : cases) {
        auto r = run_program(c.args, dir / "empty-home");
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
        // Has to be an ASSERT: back() below may not be called on an empty string.
        ASSERT_FALSE(r.err.empty()) << c.message;
        // Only the start of the message is compared. The text for "vinyl" stops after the first
        // kind, so a build that reads more kinds passes too.
        EXPECT_EQ(r.err.substr(0, prefix.size() + c.message.size()), prefix + c.message);
        EXPECT_EQ(r.err.back(), '\n');
    }
}

TEST(SeratoReadOnly, ReadingNeverChangesTheDatabase) {
    for (bool wal : {false, true}) {
        TempDir dir;
        auto path = dir / "master.sqlite";
        SeratoFixture f(path, {}, wal);
        small_library(f, dir / "drive" / "database V2");
        // In WAL mode the writer stays open, as Serato does, so the rows live in the -wal file.
        if (!wal) f.close();
        std::string wal_path = path.string() + "-wal";
        if (wal) {
            ASSERT_TRUE(fs::exists(wal_path));
        }
        // Taken after the last write of the fixture and before the first reader, so any difference
        // later comes from reading.
        auto before = std::pair{file_digest(path), file_digest(wal_path)};

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        {
            auto lib = SeratoLibrary::open(path.string());
            EXPECT_EQ(lib.mode(), "ro");
        }
        // Three ways in are tried between the digests: the reader, the build, and the command in a
        // process of its own.
        auto built = build(path.string());
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(built.all_tracks().size(), 3u);  // sees what is only in the log
        auto r = run_program({BIN, "--path", path.string()}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;

        EXPECT_EQ(file_digest(path), before.first) << "wal=" << wal;
        EXPECT_EQ(file_digest(wal_path), before.second) << "wal=" << wal;
    }
}

// Every file and folder under `dir`, by relative path.
std::set<std::string> files_under(const fs::path& dir) {
    // Folders are included as well as files, and the paths are relative so that two listings can
    // be compared directly.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.insert(fs::relative(e.path(), dir).string());
    return out;
}

// A library in WAL mode while Serato is not running (no -wal file beside it): the readers, the
// library command and the service read it without leaving a -shm or -wal file in its folder.
TEST(SeratoReadOnly, NothingAppearsBesideAWalDatabaseSeratoIsNotRunning) {
    TempDir dir;
    auto path = dir / "Music" / "_Serato_" / "master.sqlite";
    // The library gets a folder to itself. The drive and the server log are placed elsewhere under
    // the temporary folder, so they don't show up in the listings.
    fs::create_directories(path.parent_path());
    {
        SeratoFixture f(path, {}, true);
        small_library(f, dir / "drive" / "database V2");
        f.close();
    }
    const auto before = files_under(path.parent_path());
    // The starting point has to hold before the rest means anything: closing the last connection
    // made SQLite fold the log into the database and delete it, though the file is still marked as
    // WAL.
    ASSERT_EQ(before, (std::set<std::string>{"master.sqlite"}));
    ASSERT_TRUE(wal_without_log(path.string()));

    // Results are collected here and checked after the capture ends, because a failure reported
    // during it would go into the captured text.
    std::size_t tracks = 0, crates = 0, built = 0, entries = 0;
    std::set<std::string> after_reader;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
        auto lib = SeratoLibrary::open(path.string());
        tracks = lib.tracks().size();
        crates = lib.crates().size();
        // Listed while the reader is still open. Side files that SQLite deletes again on closing
        // would be missed by a later look.
        after_reader = files_under(path.parent_path());
    }
    built = build(path.string()).all_tracks().size();
    entries = all_entries(path.string()).size();
    // Comes before the next listing, so that one shows the folder after closing.
    close_all();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no warning: nothing is stale";
    EXPECT_EQ(tracks, 3u);
    EXPECT_GT(crates, 0u);
    EXPECT_EQ(after_reader, before) << "the library reader";
    EXPECT_EQ(built, 3u);
    EXPECT_EQ(entries, 3u);
    EXPECT_EQ(files_under(path.parent_path()), before) << "the build and the history";
    auto r = run_program({BIN, "--path", path.string()}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(files_under(path.parent_path()), before) << "the library command";

    const int port = fixtures::free_port();
    fixtures::ServiceProcess svc(
        TAVELO_SERVER_BIN,
        {"--port", std::to_string(port), "--library-kind", "serato", path.string()}, dir.path(),
        dir.path() / "server.log");
    std::string status;
    // The result of the wait is not checked here. If the service never answers, status stays empty
    // and the search for the track count below fails, with the log printed.
    svc.wait_for([&] { return !(status = fixtures::http_get(port, "/api/status")).empty(); },
                 std::chrono::seconds(90));
    // Looked at once while the service runs and again after stop(), for the same reason as with
    // the reader above.
    EXPECT_EQ(files_under(path.parent_path()), before) << "the running service";
    svc.stop();
    EXPECT_NE(status.find("\"tracks\":3"), std::string::npos) << status << svc.log();
    EXPECT_EQ(files_under(path.parent_path()), before) << "the service";
}

TEST(DemoLibrary, GeneratesARealisticDeterministicLibrary) {
    TempDir dir;
    // The last argument is the seed: a and b share one and must give equal reports, c has another
    // and must differ.
    write_demo_library(dir / "a" / "master.sqlite", 400, 7);
    write_demo_library(dir / "b" / "master.sqlite", 400, 7);
    write_demo_library(dir / "c" / "master.sqlite", 400, 8);
    // A file that is already there must not be overwritten, even when the arguments are the same.
    EXPECT_THROW(write_demo_library(dir / "a" / "master.sqlite", 400, 7), std::runtime_error);

    ::testing::internal::CaptureStdout();
    auto lib = build((dir / "a" / "master.sqlite").string());
    ::testing::internal::GetCapturedStdout();
    EXPECT_GT(lib.all_tracks().size(), 250u);
    EXPECT_GT(lib.offline_tracks(), 0);  // the unplugged drive
    EXPECT_FALSE(lib.streaming_tracks().empty());
    bool merged = false, played = false;
    for (const auto& t : lib.all_tracks()) {
        // The list holds the common track type, and copies exists only in the Serato one. The cast
        // is unchecked and relies on build() having made these tracks.
        const auto& st = static_cast<const Track&>(*t);
        // More than one copy means that rows of the same song were merged.
        merged = merged || st.copies > 1;
        played = played || st.play_count > 0;
    }
    EXPECT_TRUE(merged);
    EXPECT_TRUE(played);
    std::set<std::string> kinds;
    for (const auto& c : lib.crates()) kinds.insert(c.category());
    // Only the trusted categories are expected here, since crates() leaves the others out.
    EXPECT_EQ(kinds, (std::set<std::string>{"dated_gig", "candidate_set"}));
    auto plays = std::count_if(lib.history().begin(), lib.history().end(),
                               [](const auto& h) { return h.played; });
    EXPECT_GT(plays, 50);

    auto run = [&](const char* sub) {
        return run_program({BIN, "--path", (dir / sub / "master.sqlite").string()}, dir.path());
    };
    auto a = run("a"), b = run("b"), c = run("c");
    EXPECT_EQ(a.exit_code, 0) << a.err;
    // The two databases lie in different folders, so this also requires that the report doesn't
    // contain the path.
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out, c.out);
}

}  // namespace
}  // namespace tavelo::serato

namespace tavelo::serato {
namespace {

// The lines of the engine section after "  from: ...": five suggestions, each a numbered line
// followed by its reason.
struct Listed {
    // The character before the number, a space for an ordinary suggestion.
    char mark;
    std::string display;
};
std::vector<Listed> _listed(const std::string& out) {
    std::vector<Listed> got;
    // The text must contain "  from: ": otherwise find gives npos and substr throws. The test
    // asserts this before calling.
    std::istringstream in(out.substr(out.find("  from: ")));
    std::string line;
    // Drops the "from" line itself, so that only the list is looked at.
    std::getline(in, line);
    while (std::getline(in, line)) {
        // "  " + mark + number + ". "; reason lines start with seven spaces.
        const bool numbered = line.size() > 6 && line.compare(0, 2, "  ") == 0 &&
                              std::isdigit(static_cast<unsigned char>(line[3])) && line[4] == '.';
        // In "   1. Artist - Title" the mark is at index 2, the digit at 3 and the dot at 4. A
        // reason line has a space at 3 and is skipped. Only numbers of one digit are recognised,
        // enough for five suggestions.
        if (!numbered) continue;
        // The text starts after the first ". " and is held to 52 characters, which keeps the name
        // and leaves out what is printed to the right of it.
        got.push_back({line[2], line.substr(line.find(". ") + 2, 52)});
    }
    return got;
}

TEST(LibraryCommand, SeededSuggestionsRepeatAndFollowTheListRules) {
    TempDir dir;
    auto db = dir / "master.sqlite";
    write_demo_library(db, 600, 11);
    // Search for the first local track the way the command does, by a word of its title.
    std::string word;
    {
        auto lib = build(db.string());
        word = lib.all_tracks().front()->title;
        // For a title without a space, find returns npos and the whole title is used.
        word = word.substr(0, word.find(' '));
    }
    // Two runs with the same seed and search word have to print the same text, byte for byte.
    auto first = run_program({BIN, "--path", db.string(), "--seed", "7", word}, dir.path());
    auto second = run_program({BIN, "--path", db.string(), "--seed", "7", word}, dir.path());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, second.out);
    ASSERT_NE(first.out.find("  from: "), std::string::npos) << first.out;

    auto listed = _listed(first.out);
    ASSERT_EQ(listed.size(), 5u) << first.out;
    std::set<std::string> artists;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const std::string& d = listed[i].display;
        // The artist is what stands before the first " - ".
        artists.insert(d.substr(0, d.find(" - ")));
        // A wildcard or go-to mark only ever stands on the last place.
        if (i + 1 < listed.size()) {
            EXPECT_EQ(listed[i].mark, ' ') << d;
        }
    }
    // The set drops duplicates, so equal sizes mean that no artist is suggested twice.
    EXPECT_EQ(artists.size(), listed.size()) << first.out;

    // Another seed only has to work. Its output isn't compared, as a different seed doesn't
    // guarantee a different list.
    auto other = run_program({BIN, "--path", db.string(), "--seed", "8", word}, dir.path());
    EXPECT_EQ(other.exit_code, 0);
}

}  // namespace
}  // namespace tavelo::serato
