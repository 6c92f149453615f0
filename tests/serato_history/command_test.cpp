/*
 * Checks the history report from the call that prints it and from the built program. A hand-made
 * database with two sessions has known counts, so exact lines can be expected, and a generated
 * library then shows that each line keeps its shape on broader data. In-process tests choose the
 * database with `set_master_db` before they run the command; the program gets its path as an
 * argument.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "history_db.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/history_bridge.h"
#include "sources/serato/history_report.h"

namespace tavelo::serato {
namespace {

using test_history::HistoryDb;
using test_history::Row;
using test_history::TempDir;

// Expected times are formatted in the machine's own time zone, so the tests do not depend on where
// they run. A result too long for the buffer would come back empty, as `strftime` then returns 0.
std::string local(std::int64_t t, const char* fmt) {
    time_t tt = t;
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, fmt, &tm));
}

struct Outcome {
    int status;
    std::string out;
};

// The command goes through a shell, so `arg` must not contain a single quote. Both streams are
// merged into `out`; `status` is -1 if the shell did not exit normally.
Outcome run_binary(const std::string& arg) {
    std::string cmd = std::string("'") + TAVELO_HISTORY_BIN + "' '" + arg + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Two sessions: a long early one of 1,200 distinct real plays, and a short late one with a run
// of re-cues, a skip, a long title and a track still loaded.
class HistoryCommand : public ::testing::Test {
  protected:
    static constexpr std::int64_t EARLY = 1'600'000'000;
    static constexpr std::int64_t LATE = 1'700'000'000;

    void SetUp() override {
        path = (dir.path() / "master.sqlite").string();
        HistoryDb db(path);
        // Lasts 72,059 seconds, just under 1,201 minutes. The report is expected to say 1200, so
        // minutes are cut and not rounded.
        db.session(1, EARLY, EARLY + 1200 * 60 + 59);
        // One transaction for all 1,200 rows spares a commit for each.
        core::with_transaction(db.db(), [&] {
            for (int i = 0; i < 1200; ++i) {
                std::int64_t t = EARLY + i * 60;
                db.add({.session_id = 1,
                        .artist = "Early",
                        .name = "T" + std::to_string(i),
                        .start_time = t,
                        .end_time = t + 59,
                        .played = 1,
                        .bpm = 124.0,
                        .key = "8A",
                        .length_sec = 59});
            }
        });
        // Without an end time its length is shown as 0 min.
        db.session(2, LATE);  // still open
        // Played from start to end, 120 of 120 seconds, so it counts as a real play.
        auto real = [](const char* title, std::int64_t start) {
            return Row{.session_id = 2,
                       .artist = "A",
                       .name = title,
                       .start_time = start,
                       .end_time = start + 120,
                       .played = 1,
                       .deck = "1",
                       .bpm = 128.0,
                       .key = "8A",
                       .length_sec = 120};
        };
        // Three plays of one title in a row make two re-cue pairs, and the step to `Other` makes
        // one true transition.
        db.add(real("Same", LATE + 0));
        db.add(real("Same", LATE + 130));
        db.add(real("Same", LATE + 260));
        db.add(real("Other", LATE + 390));
        // 20 of 240 seconds: marked as played, so it is in the session's count of 6, yet listed as
        // skipped. The expected totals hold no transition into or out of it, nor one across it.
        db.add({.session_id = 2,
                .artist = "Skip",
                .name = "Short",
                .start_time = LATE + 520,
                .end_time = LATE + 540,
                .played = 1,
                .deck = "2",
                .bpm = 90.0,
                .key = "12B",
                .length_sec = 240});
        // Too long for the display and with a two-byte letter, so a cut made by bytes would end
        // one character early.
        db.add({.session_id = 2,
                .artist = "Röyksopp",
                .name = "Running To The Sea (Extended Club Mix Version)",
                .start_time = LATE + 600,
                .end_time = LATE + 900,
                .played = 1,
                .deck = "1",
                .bpm = 123.5,
                .key = "8A",
                .length_sec = 300});
        db.add({.session_id = 2, .name = "Loaded", .start_time = LATE + 1000, .deck = "2"});
        db.checkpoint();
    }
    // gtest calls this before it destroys the fixture, so connections are closed while the folder
    // still exists.
    void TearDown() override { close_all(); }

    TempDir dir;
    std::string path;
};

TEST_F(HistoryCommand, PrintsTheThreeSections) {
    set_master_db(path);
    std::ostringstream out;
    ASSERT_EQ(run_history_command(out), 0);
    std::string text = out.str();

    // The later session comes first. Its seventh entry was loaded but never played, hence 7
    // against 6.
    std::string sessions =
        "\n=== recent sessions ===\n"
        "  session    2  " +
        local(LATE, "%Y-%m-%d %H:%M") +
        "     0 min    7 loaded,   6 played\n"
        "  session    1  " +
        local(EARLY, "%Y-%m-%d %H:%M") + "  1200 min  1200 loaded, 1200 played\n";
    EXPECT_NE(text.find(sessions), std::string::npos) << text;

    // The name column is 44 characters wide: `Loaded` has 6 and gets 38 spaces, `Skip - Short` has
    // 12 and gets 32. The long name is cut to 42 characters and padded to 44. The seconds are the
    // time played, not the track's length: 540 - 520 gives 20s.
    std::string newest =
        "\n=== most recent entries ===\n"
        "  " +
        local(LATE + 1000, "%H:%M:%S") + "  deck 2  Loaded" + std::string(38, ' ') +
        "      ?         0s  (skipped)\n"
        "  " +
        local(LATE + 600, "%H:%M:%S") +
        "  deck 1  Röyksopp - Running To The Sea (Extended Cl    123.5 8A    300s\n"
        "  " +
        local(LATE + 520, "%H:%M:%S") + "  deck 2  Skip - Short" + std::string(32, ' ') +
        "   90.0 12B    20s  (skipped)\n";
    EXPECT_NE(text.find(newest), std::string::npos) << text;
    // Eight entries: the seven of the late session and the last of the early one.
    EXPECT_NE(text.find("deck 1  Early - T1199"), std::string::npos);
    EXPECT_EQ(text.find("Early - T1198"), std::string::npos);

    // 1,199 in the early session plus Same>Other; without collapsing two more re-cue pairs.
    EXPECT_NE(text.find("\n=== 1,200 real transitions (1,202 before collapsing re-cues) ===\n"),
              std::string::npos)
        << text;
    // `rfind` with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(text.rfind("reading " + path + "\n", 0), 0u);
}

TEST_F(HistoryCommand, BinaryReportsAndFails) {
    Outcome ok = run_binary(path);
    EXPECT_EQ(ok.status, 0) << ok.out;
    EXPECT_EQ(ok.out.rfind("reading " + path + "\n  [opened read-only - sees live writes]\n", 0),
              0u)
        << ok.out;
    EXPECT_NE(ok.out.find("=== recent sessions ==="), std::string::npos);

    auto missing = (dir.path() / "missing.sqlite").string();
    Outcome gone = run_binary(missing);
    EXPECT_EQ(gone.status, 1);
    // Compared whole: for a missing file this line is all the program may print.
    EXPECT_EQ(gone.out, "tavelo-serato-history: no such file: " + missing + "\n");

    auto garbage = dir.path() / "garbage.sqlite";
    // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
    // the program starts.
    std::ofstream(garbage) << "this is not a database, just some text that goes on"
                           << std::string(4096, '.');
    Outcome bad = run_binary(garbage.string());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("\n\nFAILED: Could not open the Serato history database read-only: "),
              std::string::npos)
        << bad.out;
    EXPECT_EQ(bad.out.find("=== recent sessions ==="), std::string::npos);
}

// The generated library has Serato's full schema (many more columns than are read) and months
// of closed sessions; every line of the report keeps its shape and the file is left untouched.
TEST(HistoryCommandOnDemoLibrary, LinesKeepTheirShape) {
    TempDir dir;
    auto path = dir.path() / "master.sqlite";
    DemoLibraryStats stats = write_demo_library(path, 400, 7);
    // The count of exactly eight entries below needs more than eight to choose from.
    ASSERT_GT(stats.entries, 8);
    std::string before = test_history::bytes_of(path);
    set_master_db(path.string());
    std::ostringstream out;
    ASSERT_EQ(run_history_command(out), 0);
    EXPECT_EQ(test_history::bytes_of(path), before);

    const std::regex session(
        R"(  session [ \d]{3}\d  \d{4}-\d\d-\d\d \d\d:\d\d  [ \d-]{3}\d min  [ \d]{2}\d loaded, [ \d]{2}\d played)");
    // Fixed widths: 44 characters of name, 6 for the tempo or `?`, 4 for the key, then
    // right-aligned seconds. A column that shifts by one breaks the match.
    const std::regex entry(
        R"(  \d\d:\d\d:\d\d  deck \S*  .{44} [ \d.?]{6} [ \dAB]{4} [ \d]{3}\ds(  \(skipped\))?)");
    const std::regex total(
        R"(=== [\d,]+ real transitions \([\d,]+ before collapsing re-cues\) ===)");
    std::istringstream lines(out.str());
    std::string line, section;
    int sessions_seen = 0, entries_seen = 0;
    bool total_seen = false;
    while (std::getline(lines, line)) {
        if (line.empty() || line.rfind("reading ", 0) == 0) continue;
        // A heading switches the section. The transitions line also begins with `===` but carries
        // a result, so it falls through to its own pattern; having no two leading spaces, it is
        // not taken for an entry.
        if (line.rfind("===", 0) == 0 && line.find("real transitions") == std::string::npos) {
            section = line;
            continue;
        }
        if (section == "=== recent sessions ===") {
            EXPECT_TRUE(std::regex_match(line, session)) << line;
            ++sessions_seen;
        } else if (section == "=== most recent entries ===" && line.rfind("  ", 0) == 0) {
            // The display is cut by characters, so count them rather than bytes.
            std::string ascii;
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are dropped, while the
            // byte that opens one becomes `u`. So `ö`, two bytes long, counts as one in the
            // pattern's 44.
            for (std::size_t i = 0; i < line.size(); ++i) {
                unsigned char c = static_cast<unsigned char>(line[i]);
                if ((c & 0xC0) != 0x80) ascii += c < 0x80 ? char(c) : 'u';
            }
            EXPECT_TRUE(std::regex_match(ascii, entry)) << line;
            ++entries_seen;
        }
        if (std::regex_match(line, total)) total_seen = true;
    }
    // The report lists at most eight sessions, and fewer if the library has fewer.
    EXPECT_EQ(sessions_seen, std::min<std::int64_t>(8, stats.sessions));
    EXPECT_EQ(entries_seen, 8);
    EXPECT_TRUE(total_seen) << out.str();
}

}  // namespace
}  // namespace tavelo::serato
