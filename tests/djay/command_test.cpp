// The djay check command and the library command on a fixture library, run as programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "djay/sample_library.h"
#include "fixtures/temp_dir.h"
#include "fixtures/testdata.h"

extern char** environ;

using namespace tavelo::djay_test;
namespace fs = std::filesystem;

namespace {

// Status stays -1 when the program could not be started or was ended by a signal, so a check
// against 0 or 1 fails in both cases.
struct Run {
    int status = -1;
    std::string out, err;
};

// Binary mode keeps the bytes as they are on disk, which the before-and-after comparison of the
// library relies on. A file that can't be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs argv with HOME = home and only PATH besides; output goes through files in `scratch`.
Run run(const std::vector<std::string>& argv, const fs::path& home, const fs::path& scratch) {
    const std::string out = (scratch / "out.txt").string(), err = (scratch / "err.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 1 and 2 are the child's stdout and stderr. A second run in the same scratch
    // folder reuses both names, so O_TRUNC is needed: without it, a shorter output would keep the
    // tail of the earlier one.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The pointers borrow the strings in argv, which outlive the call, and the list has to end
    // with a null pointer.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string home_var = "HOME=" + home.string(), path_var = "PATH=/usr/bin:/bin";
    // This is the child's whole environment. Nothing is inherited from the test process, so a
    // library in the real home folder can't be picked up through HOME.
    char* env[] = {home_var.data(), path_var.data(), nullptr};
    pid_t pid = 0;
    Run r;
    // posix_spawn doesn't search PATH, so args[0] has to be a path to the program, and argv must
    // not be empty.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env) == 0) {
        int st = 0;
        // Waiting for the child to end comes before reading the files; otherwise the output could
        // still be incomplete.
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

TEST(DjayCommands, CheckPrintsWhatWasRead) {
    tavelo::fixtures::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path folder = home / "Music" / "djay" / "djay Media Library";
    fs::create_directories(folder);
    auto sample = write_sample_library(folder);

    // No path is passed, so the command has to find the library under HOME. Of the sample rows it
    // counts Night Drive, Velvet, Gone and Far. Two have a duration, 241.5 and 180: Velvet has
    // none and Far's 0.0 counts as none. All four have a file path, although two of those files
    // don't exist. Key indexes 9 and 0 print as 12A and 8B.
    auto r = run({TAVELO_DJAY_CHECK_BIN}, home, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected_head =
        "reading " + sample.db.string() +
        " (read-only) ...\n"
        "  (note: a track has 3 genres, only using one -- multi-genre isn't fully handled, see "
        "djay_adapter)\n"
        "4 tracks -- 2 with bpm, 2 with duration, 2 with camelot_key, 2 with djay's own "
        "key-signature-index, 2 with genre, 4 with resolved file path\n\n"
        "  Kim - Night Drive  [House]  bpm=124  duration=241.5s  key=12A\n"
        "    " +
        file_uri(sample.music / "Night Drive.mp3") +
        "\n"
        "  Ana - Velvet  [Disco]  bpm=122  duration=-  key=8B\n";
    // Just the start is compared, so the lines for the later tracks are not pinned here. substr
    // stops at the end of a shorter output, which then fails the comparison instead of throwing.
    EXPECT_EQ(r.out.substr(0, expected_head.size()), expected_head);

    fs::create_directories(dir / "empty");
    r = run({TAVELO_DJAY_CHECK_BIN}, dir / "empty", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "tavelo-djay-check: no djay Pro library found under ~/Music/djay\n"
              "Name its MediaLibrary.db: tavelo-djay-check PATH\n");
}

// A library whose rows are blobs djay wrote: each history item's blob also stands as its track's
// mediaItems row (it holds the same title, artist and duration), the file location under the
// first track's key.
TEST(DjayCommands, CheckShowsTheDurationsOfRealBlobs) {
    TAVELO_SKIP_WITHOUT_TESTDATA("djay");
    const auto folder = real_blob_folder();
    tavelo::fixtures::TempDir dir;
    const fs::path db = dir / "MediaLibrary.db";
    {
        // The inner block ends the fixture's life before the command opens the same file.
        tavelo::fixtures::DjayFixture f(db);
        for (const auto& b : real_blobs()) {
            const auto blob = read_bytes(folder / b.file);
            const std::string collection = b.collection;
            // The location blob shares its key with the first history blob, which ties the file
            // path to Voodoo People. It gets no mediaItems row, so six blobs make five tracks and
            // one resolved path.
            if (collection == "localMediaItemLocations") {
                f.put(collection, b.media_key, blob);
                continue;
            }
            f.put("mediaItems", b.media_key, blob);
            // History blobs are stored a second time under their own collection, with the file
            // name as key. The mediaItemUserData blob goes into mediaItems alone.
            if (b.is_history) f.put(collection, b.file, blob);
        }
    }
    auto r = run({TAVELO_DJAY_CHECK_BIN, db.string()}, dir.path(), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared, in the order the rows were put in. Durations are rounded to
    // one decimal: 309.4726 prints as 309.5s and 349.0481 as 349.0s.
    EXPECT_EQ(r.out,
              "reading " + db.string() +
                  " (read-only) ...\n"
                  "5 tracks -- 0 with bpm, 5 with duration, 0 with camelot_key, 0 with djay's "
                  "own key-signature-index, 0 with genre, 1 with resolved file path\n\n"
                  "  The Prodigy - Voodoo People (Pendulum Mix)  [-]  bpm=-  duration=307.9s  "
                  "key=-\n"
                  "    file:///D:%5CNP3-TEST-MP3%5C14187302_Voodoo_People_(Pendulum_Mix).mp3\n"
                  "  Dom Dolla, Layton Giordani - girl$ (Layton Giordani Extended Remix)  [-]  "
                  "bpm=-  duration=309.5s  key=-\n"
                  "    -\n"
                  "  ANOTR, 54 Ultra - Talk To You  [-]  bpm=-  duration=306.8s  key=-\n"
                  "    -\n"
                  "  Josh Le Tissier, Kohey, AVY - Techno In My Soul  [-]  bpm=-  duration=153.8s  "
                  "key=-\n"
                  "    -\n"
                  "  ZZ Top - Sharp Dressed Man (12'' Maxi)  [-]  bpm=-  duration=349.0s  key=-\n"
                  "    -\n");
}

TEST(DjayCommands, LibraryCommandReportsAndLeavesTheFileAlone) {
    tavelo::fixtures::TempDir dir;
    auto sample = write_sample_library(dir.path());
    // Taken before the command runs, so that any byte it changed in the database file would show
    // in the comparison below.
    const std::string before = slurp(sample.db);
    auto r = run({TAVELO_LIBRARY_BIN, "--kind", "djay", "--path", sample.db.string(), "--seed", "3",
                  "night", "drive"},
                 dir.path(), dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(sample.db), before);
    // The report follows the genre note and ends with the build time.
    const std::string report =
        "  (note: a track has 3 genres, only using one -- multi-genre isn't fully handled, see "
        "djay_adapter)\n"
        "2 tracks, 0 never played (0%), 1 crates\n"
        "  (1 more on drives that aren't attached -- plug them in to use those)\n"
        "  (1 listed by your DJ software but not on the drive any more -- moved or deleted since)"
        "  (";
    // This has to be an ASSERT: with an output shorter than the report, the substr below would
    // start past the end and throw.
    ASSERT_EQ(r.out.substr(0, report.size()), report);
    // Takes the rest of the report's last line, from just after the opening bracket up to the line
    // break.
    const std::string time =
        r.out.substr(report.size(), r.out.find('\n', report.size()) - report.size());
    // The time varies, so its shape is checked: a text like "0.1s)" has five characters, ends in
    // "s)" and has its point fourth from the end. The size test comes first and keeps both index
    // sums from going below zero.
    EXPECT_TRUE(time.size() >= 5 && time.substr(time.size() - 2) == "s)" &&
                time[time.size() - 4] == '.')
        << time;
    EXPECT_NE(r.out.find("--- crates ---"), std::string::npos);
    EXPECT_NE(r.out.find("<- trusted"), std::string::npos);
    // The sample history plays both usable tracks, so none is left as never played.
    EXPECT_NE(r.out.find("--- play counts ---\n  from observed history: 2 tracks with 1+ plays\n"
                         "  never played         : 0\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("--- engine ---"), std::string::npos);
    EXPECT_NE(r.out.find("  from: Kim - Night Drive"), std::string::npos);

    // A named path that doesn't exist must end in an error.
    r = run({TAVELO_LIBRARY_BIN, "--kind", "djay", "--path", (dir / "nope.db").string()},
            dir.path(), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the djay library file you picked isn't there any more"),
              std::string::npos);
}

}  // namespace
