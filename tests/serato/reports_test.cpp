// The Serato reports over a small fixture library: what each prints, that the database is never
// changed, the export files agreeing with their summary, refused outputs and damaged databases.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/atomic_file.h"
#include "fixtures/serato_fixture.h"
#include "library/bridge_common.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/report_json.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"
#include "test_support.h"

namespace tavelo::serato {
namespace {

namespace fs = std::filesystem;
using fixtures::SeratoFixture;
using testing::file_digest;
using testing::TempDir;

// What one in-process run gives back. The two streams are kept apart, so a test can look at stdout
// alone or join them when either will do.
struct ReportRun {
    int code;
    std::string out;
    std::string err;
};

// Calls the report command inside the test process, with string streams in place of the terminal.
// `args` starts at the first switch: no program name goes in front.
ReportRun run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = run_report_command(args, out, err);
    return {code, out.str(), err.str()};
}

// Two drives (one detached), a streaming asset, a sample, a merged copy, an unparsed key, an
// ambiguous tempo and a session with three entries.
fs::path library(const fs::path& dir) {
    fs::create_directories(dir / "lib");
    const fs::path db = dir / "lib" / "master.sqlite";
    SeratoFixture f(db);
    f.space("Serato Library");
    auto tidal = f.space("Tidal");
    auto usb = f.location(dir / "usb");
    auto gone = f.location(dir / "gone", /*attached=*/false);
    // This asset and the next agree in artist, title, length, key, tempo, genre and size, and
    // differ only in drive and path. They are the pair that merges into one track with two copies.
    auto a = f.asset({.artist = "Kiro",
                      .title = "Tide",
                      .location_id = usb,
                      .length_sec = 240,
                      .key = "Am",
                      .bpm = 124,
                      .genre = "House",
                      .file_size = 9000,
                      .portable_id = "Music/House/Kiro - Tide.mp3",
                      .time_added = 1600000000});
    f.asset({.artist = "Kiro",
             .title = "Tide",
             .location_id = gone,
             .length_sec = 240,
             .key = "Am",
             .bpm = 124,
             .genre = "House",
             .file_size = 9000,
             .portable_id = "Backup/Kiro - Tide.mp3"});
    // The key text is there but cannot be parsed, which gives the audit its one UNPARSED line. The
    // tempo of 70 is half of the 140 that the history entry for the same song carries.
    auto b = f.asset({.artist = "Luma",
                      .title = "Drift",
                      .location_id = usb,
                      .length_sec = 300,
                      .key = "H-moll?",
                      .bpm = 70,
                      .genre = "Hip Hop",
                      .portable_id = "Music/Luma - Drift.mp3"});
    // Two seconds long, so it counts among the audio assets and in the 0-10 s band, but not among
    // the library's two tracks.
    f.asset({.artist = "Packs Inc",
             .title = "Kick 01",
             .location_id = usb,
             .length_sec = 2,
             .portable_id = "Samples/Kick 01.wav"});
    // No drive at all, only the Tidal space. The session below plays it, and that entry is the one
    // of three which matches no library track.
    f.asset({.artist = "Web",
             .title = "Stream",
             .location_id = std::nullopt,
             .length_sec = 200,
             .spaces = {tidal}});
    f.crate("Warmup", {a, b});
    auto s = f.session("Friday", 1700000000, 1700003600);
    f.entry({.session_id = s,
             .artist = "Kiro",
             .title = "Tide",
             .start_time = 1700000000,
             .end_time = 1700000300,
             .length_sec = 240,
             .key = "8A",
             .bpm = 124});
    f.entry({.session_id = s,
             .artist = "Luma",
             .title = "Drift",
             .start_time = 1700000300,
             .end_time = 1700000600,
             .length_sec = 300,
             .bpm = 140});
    // No end time, tempo or key: the audit prints this entry as the one on the deck, with `?` for
    // both missing values.
    f.entry({.session_id = s,
             .artist = "Web",
             .title = "Stream",
             .start_time = 1700000600,
             .length_sec = 200});
    // Closed before the path is handed out, so the tests hash and read a file the fixture is done
    // with.
    f.close();
    return db;
}

// Unpacks a whole gzip file in memory. Damaged or cut-off input gives the text `<bad gzip>`, which
// can't equal the JSON it is compared with, so callers need no separate error check.
std::string gunzip(const std::string& gz) {
    z_stream z{};
    // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of
    // its own format.
    inflateInit2(&z, 15 + 16);
    std::string out;
    char buf[65536];
    // zlib's input pointer is not const here, hence the cast. The input is handed over once, so
    // the loop below only has to renew the output buffer.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    // `Z_OK` means progress with more to come. The end of the stream, corrupt data, or input that
    // runs out early (`Z_BUF_ERROR`) each give another code and end the loop.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // `avail_out` is the space left unused: with 65,000 of the 65,536 bytes still free, 536
        // are appended.
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    // `Z_STREAM_END` comes only after the trailer's checksum and length have matched, so a partial
    // result is never returned as good.
    return rc == Z_STREAM_END ? out : "<bad gzip>";
}

TEST(SeratoReports, EachReportPrintsItsSectionsAndLeavesTheDatabaseAlone) {
    TempDir dir;
    const fs::path db = library(dir.path());
    const std::string before = file_digest(db);
    // One report: the switches added after `--path`, and the texts to look for. Empty `args`
    // selects the audit, the report printed when no switch names another.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // each must appear in the output
    };
    // The numbers follow from the fixture. Five audio assets are the two Tides, Drift, the kick
    // and the stream; two tracks remain once the Tides merge and the kick and stream drop out.
    // Copies `{1: 1, 2: 1}` are Drift with one and Tide with two. Of the two keys only `Am`
    // parses, hence 1 / 2. Location 1 holds Tide, Drift and the kick, two of them under Music. A
    // change to the fixture has to be carried through here.
    const std::vector<Case> cases = {
        {{},
         {"tavelo Serato adapter -- audit", "open mode     : ro", "serato version: 4.0.6",
          "--- drives ---", "--- spaces ---", "  2 local audio tracks in ",
          "  tracks with a usable key   : 1 / 2",
          "  UNPARSED (1 distinct):", "      'H-moll?'            1",
          "  tracks assembled from >1 copy : 1", "  copies per track              : {1: 1, 2: 1}",
          "  unique track_ids : 2 / 2", "  history entries matching a library track: 2 / 3",
          "    (unmatched entries are usually streaming plays or files since removed)",
          "deck 1  Web - Stream  (? bpm, ?)", "total time: "}},
        {{"--history"},
         {"3 history entries, showing last 3:", "Kiro                       - Tide",
          "(? = tempo is ambiguous; bpm_alt holds the other reading)"}},
        {{"--breakdown"},
         {"tavelo -- asset breakdown", "  audio                           5",
          "--- audio assets by duration band ---", "      0-10    s        1",
          "  (sample-pack vendors should dominate here)",
          "      Packs Inc                                 1", "  tracks: 2",
          "--- per-drive track counts under default filter ---"}},
        {{"--locations"},
         {"tavelo -- location identification", "LOCATION 1   3 audio assets",
          "      Music                                               2",
          "      Music/House/Kiro - Tide.mp3", "OVERLAP BETWEEN LOCATIONS (shared track_ids)",
          "  union across all locations: "}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--path", db.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ReportRun r = run(args);
        const std::string name = c.args.empty() ? "audit" : c.args[0];
        EXPECT_EQ(r.code, 0) << name << "\n" << r.out << r.err;
        // Each text is searched from the start of the output, so their order is not checked, only
        // that they are there.
        for (const auto& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos)
                << name << ": missing '" << line << "' in\n"
                << r.out;
    }
    // Compared once after all the reports, so a write by any one of them shows.
    EXPECT_EQ(file_digest(db), before);
}

TEST(SeratoReports, ExportWritesCompactJsonAndTheSameBytesGzipped) {
    TempDir dir;
    const fs::path db = library(dir.path());
    // The test does not create `out`, so a passing run also shows that the export makes the folder
    // it needs.
    const fs::path file = dir.path() / "out" / "sync.json";
    const ReportRun r = run({"--path", db.string(), "--export", file.string()});
    ASSERT_EQ(r.code, 0) << r.out;
    const auto raw = core::read_file(file);
    const auto gz = core::read_file(file.string() + ".gz");
    ASSERT_TRUE(raw && gz);
    EXPECT_EQ(gunzip(*gz), *raw);
    // Compact output has no space after a colon. A fixture text containing a colon and a space
    // would trip this too if it were exported, so keep such texts out of the library.
    EXPECT_EQ(raw->find(": "), std::string::npos);
    const auto doc = nlohmann::json::parse(*raw);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["source"], "serato");
    EXPECT_EQ(doc["read_mode"], "ro");
    EXPECT_EQ(doc["history"].size(), 3u);
    EXPECT_EQ(doc["track_count"], doc["tracks"].size());
    // The merged copy lists both locations; paths are sent only as a hash.
    bool merged = false;
    for (const auto& t : doc["tracks"]) {
        EXPECT_EQ(t["ph"].get<std::string>().size(), 16u);
        // Tide is the only track with two copies, so this is set once. If no track has `cp` 2 the
        // flag stays false and the test fails.
        if (t["cp"] == 2) merged = t["loc"].size() == 2;
    }
    EXPECT_TRUE(merged);
    // The bare file name ends both of Tide's paths, under `Music/House` and under `Backup`, so one
    // search covers either leaking.
    EXPECT_EQ(raw->find("Kiro - Tide.mp3"), std::string::npos);
    // The summary agrees with the files.
    EXPECT_NE(r.out.find("tracks       : " + std::to_string(doc["tracks"].size())),
              std::string::npos);
    EXPECT_NE(r.out.find("sessions     : 1\n"), std::string::npos);
    EXPECT_NE(r.out.find("history      : 3\n"), std::string::npos);
    // The sizes come from the files as read back, so the summary has to state what really reached
    // the disk.
    EXPECT_NE(r.out.find("(" + library::with_separators(static_cast<std::int64_t>(raw->size())) +
                         " bytes)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(" + library::with_separators(static_cast<std::int64_t>(gz->size())) +
                         " bytes)"),
              std::string::npos);
}

// The rows are made in waves of blocks on several threads and written while the next wave is
// made: a library of many waves (on any number of cores) comes out whole and in the read's order.
TEST(SeratoReports, ManyWavesOfRowsKeepTheReadsOrder) {
    TempDir dir;
    const fs::path db = dir.path() / "lib" / "master.sqlite";
    write_demo_library(db, 20000, 3);
    // The reference order, taken from a separate read of the same database. Both output files are
    // compared with it below.
    std::vector<std::string> ids;
    for (const auto& t : SeratoLibrary::open(db.string()).track_ptrs())
        ids.push_back(t->track_id());
    // The product is 16,384. Should the demo library yield fewer tracks than that, the test could
    // pass without a second full wave, so it stops here instead.
    ASSERT_GT(ids.size(), 8u * 4 * 256 * 2) << "at least two waves of 8 threads";
    std::ostringstream out;
    export_payload(db.string(), dir.path() / "sync.json", false, out);
    dump_json(db.string(), dir.path() / "library.json", out);
    const auto raw = core::read_file(dir.path() / "sync.json");
    const auto gz = core::read_file(dir.path() / "sync.json.gz");
    const auto dump = core::read_file(dir.path() / "library.json");
    ASSERT_TRUE(raw && gz && dump);
    EXPECT_EQ(gunzip(*gz), *raw);
    std::vector<std::string> exported, dumped;
    // The parsed documents need names: looping over `parse(...)["tracks"]` directly would, before
    // C++23, iterate into a temporary that is already destroyed.
    const auto exported_doc = nlohmann::json::parse(*raw);
    const auto dumped_doc = nlohmann::json::parse(*dump);
    for (const auto& t : exported_doc["tracks"]) exported.push_back(t["id"]);
    for (const auto& t : dumped_doc["tracks"]) dumped.push_back(t["track_id"]);
    // Whole vectors are compared, so a lost, doubled or swapped row fails, not just a wrong count.
    EXPECT_EQ(exported, ids);
    EXPECT_EQ(dumped, ids);
}

// An export that runs out of disk space part way says why and leaves neither file, nor a
// temporary one. The folder is a small tmpfs in a mount namespace of a child process; without
// the right to mount, the test is skipped.
TEST(SeratoReports, AnExportOnAFullDiskFailsAndLeavesNothing) {
    TempDir dir;
    const fs::path db = dir.path() / "lib" / "master.sqlite";
    // Made on the ordinary disk before the fork; only the export goes to the small one. The
    // library must be large enough for its export to outgrow 1 MiB, or the child reports 1, no
    // failure.
    write_demo_library(db, 12000, 5);
    const fs::path out_dir = dir.path() / "small";
    fs::create_directories(out_dir);
    // Kept apart from the codes 0 to 3 that the child uses for its verdict.
    constexpr int CANNOT_MOUNT = 77;
    // The mount namespace belongs to the child, so the test process never sees the tmpfs. The
    // child leaves through `_exit` on each path shown: returning would run the `TempDir`
    // destructor and delete the folder under the parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters. First a namespace of its own, then every mount in it made private so
        // that nothing spreads back to the host, and only then the tmpfs. The first step that
        // fails ends the chain.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", out_dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            _exit(CANNOT_MOUNT);
        // Stands if the export returns normally, which on a full disk is itself the failure.
        int code = 1;
        try {
            std::ostringstream out;
            export_payload(db.string(), out_dir / "sync.json", false, out);
        } catch (const std::exception& e) {
            const std::string why = e.what();
            code = why.find("sync.json") != std::string::npos ? 0 : 2;
            // Runs after the export has unwound, so its own cleanup is over. The tmpfs started
            // empty, so any entry is a leftover, and 3 replaces the verdict on the message.
            for (const auto& entry : fs::directory_iterator(out_dir)) {
                (void)entry;
                code = 3;
            }
        }
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so a crash fails here and is not
    // mistaken for a verdict.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == CANNOT_MOUNT) GTEST_SKIP() << "no right to mount a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: no failure, 2: the reason does not name the file, 3: a file was left";
}

TEST(SeratoReports, DefaultFileNamesAndTheDumpFollowTheSwitches) {
    TempDir dir;
    const fs::path db = library(dir.path());
    const fs::path cwd = fs::current_path();
    // The default names are relative, so both commands must run from inside the temporary folder.
    // The old directory is restored before the first assertion: an early return would otherwise
    // leave later tests in a folder that has been removed.
    fs::current_path(dir.path());
    // `--export` is followed by another switch, which must not be taken for its file name.
    const ReportRun exp = run({"--path", db.string(), "--export", "--connected"});
    const ReportRun dump = run({"--path", db.string(), "--json"});
    fs::current_path(cwd);
    EXPECT_EQ(exp.code, 0) << exp.out;
    EXPECT_TRUE(fs::exists(dir.path() / "tavelo_sync.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "tavelo_sync.json.gz"));
    ASSERT_EQ(dump.code, 0) << dump.out;
    const auto text = core::read_file(dir.path() / "library.json");
    ASSERT_TRUE(text);
    // The ordered variant keeps the keys as they stand in the file. Plain `nlohmann::json` sorts
    // them, and the check for the first key would then test the alphabet and not the writer.
    const auto doc = nlohmann::ordered_json::parse(*text);
    EXPECT_EQ(doc["track_count"], 2);
    EXPECT_EQ(doc["tracks"][0].begin().key(), "track_id");
    EXPECT_NE(dump.out.find("wrote 2 tracks to library.json ("), std::string::npos);
}

TEST(SeratoReports, RefusesToWriteIntoSeratoAndReportsFailures) {
    TempDir dir;
    const fs::path db = library(dir.path());
    // The folder exists, so a refusal can't come from a missing path. The target lies one level
    // below `_Serato_`, so a check of the immediate parent's name alone would miss it.
    fs::create_directories(dir.path() / "Music" / "_Serato_" / "Sub");
    const std::string before = file_digest(db);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    const fs::path bad = dir.path() / "bad.sqlite";
    core::write_file_atomic(bad, "this is not a database at all, just some text........");
    // Exit code 1 is for a refused output or an unreadable database, 2 for a mistake in the
    // arguments. The `-wal` name is the write-ahead log SQLite keeps beside a database, so it is
    // refused like the database itself.
    const std::vector<Case> cases = {
        {{"--path", db.string(), "--export", db.string()}, 1, "that is Serato's database"},
        {{"--path", db.string(), "--json", db.string() + "-wal"}, 1, "that is Serato's database"},
        {{"--path", db.string(), "--export",
          (dir.path() / "Music" / "_Serato_" / "Sub" / "x.json").string()},
         1,
         "inside Serato's own folder"},
        {{"--path", bad.string(), "--breakdown"}, 1, "\nERROR: cannot open: "},
        {{"--path", (dir.path() / "none.sqlite").string()}, 1, "\nERROR: not found: No such file"},
        {{"--path", dir.path().string()}, 1, "is a folder"},
        {{"--path", db.string(), "--frobnicate"}, 2, "unknown argument '--frobnicate'"},
        {{"--path"}, 2, "--path needs a file"},
    };
    for (const auto& c : cases) {
        const ReportRun r = run(c.args);
        // The last argument names the failing case, so each case needs at least one.
        EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.out << r.err;
        // The streams are joined because a case does not say which of them carries its message.
        EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
        // A user should get a plain sentence, without C++ names from the code.
        EXPECT_EQ((r.out + r.err).find("tavelo::"), std::string::npos) << r.out << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Music" / "_Serato_" / "Sub" / "x.json"));
    EXPECT_EQ(file_digest(db), before);
}

}  // namespace
}  // namespace tavelo::serato

namespace tavelo::serato {
namespace {

// The streaming writer writes exactly what nlohmann::json writes for the same values.
TEST(ReportJson, WritesWhatTheJsonLibraryWrites) {
    // Covers the short escapes, control bytes, and characters of two, three and four bytes; the
    // last kind has to come out as a surrogate pair. In the final text the control byte is the
    // ninth, the first one past a block of eight.
    const std::vector<std::string> texts = {
        "plain", "", "quote \" backslash \\ slash /", "tab\tnew\nline\r\b\f",
        std::string("\x01\x1f", 2), "Beyonc\xc3\xa9", "\xe2\x82\xac 5",
        "\xf0\x9f\x8e\xa7 headphones", "\xe6\x97\xa5\xe6\x9c\xac",
        // Past the first eight bytes, and on their edges.
        "exactly sixteen!", "a plain run, then \"quoted\" \\ back\ttab caf\xc3\xa9",
        std::string("12345678\x1f", 9)};
    // Whole values must keep their `.0`, 1e-7 and 1e21 need an exponent, and 128.00000000000003
    // needs 17 digits to read back as the same double.
    const std::vector<double> numbers = {0.0, 124.0, 123.5, -0.25, 1e-7, 1e21, 128.00000000000003,
                                         0.1};
    // For the JSON library -1 means one compact line and 2 means indented lines, so both layouts
    // are compared.
    for (int indent : {-1, 2}) {
        nlohmann::json doc = {{"texts", texts},
                              {"numbers", numbers},
                              {"empty", nlohmann::json::array()},
                              {"nested", {{"a", nullptr}, {"b", true}, {"c", -42}}}};
        std::string out;
        JsonWriter w(out, indent);
        // The members are written in alphabetical order because `nlohmann::json` sorts its keys;
        // any other order would differ from `dump` although the values agree.
        w.begin_object().field("empty", std::vector<int>{}).key("nested").begin_object();
        w.key("a").null().field("b", true).field("c", -42).end_object();
        w.field("numbers", numbers).field("texts", texts).end_object();
        EXPECT_EQ(out, doc.dump(indent, ' ', true)) << indent;
    }
    // DEL is ASCII and stays itself (the JSON library escapes it).
    std::string del;
    append_json_string(del, "delete \x7f at nine");
    EXPECT_EQ(del, "\"delete \x7f at nine\"");
    std::string bad;
    // `\xff` is never valid in UTF-8 and `\xc3` opens a pair that the end of the string cuts off;
    // each becomes one replacement character. The library throws on such input by default, so the
    // expected text is spelled out. The literal is split because `b` would otherwise be read as
    // part of the hex escape.
    append_json_string(bad, std::string("a\xff"
                                        "b\xc3",
                                        4));
    EXPECT_EQ(bad, "\"a\\ufffdb\\ufffd\"");
}

}  // namespace
}  // namespace tavelo::serato
