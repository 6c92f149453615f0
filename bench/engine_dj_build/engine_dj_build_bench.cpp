// The Engine DJ build of generated libraries against two floors: the plain SQLite scan of the
// same Track rows (the columns the reader selects, every row stepped), and the honest floor, that
// scan plus the one look at each track's file that the attached-drive check needs. Prints the
// ratios per size.
//
//   bench_engine_dj_build [--sizes 10000,50000,100000,200000] [benchmark flags]
// Inputs are generated once into <temp>/tavelo-bench-engine-dj/<size>/ (an Engine Library on the
// 4.0.0 schema with realistic keys, tempos, genres, playlist folders and a history of sets, and
// an empty file per track so the attached-drive check finds them) and reused.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/build_bench.h"
#include "common/collector.h"
#include "common/quietly.h"
#include "common/sqlite_scan.h"
#include "core/sqlite.h"
#include "sources/engine_dj/enginedj_bridge.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

using tavelo::bench::parse_sizes;

// Times engine_dj::build against two scans of the same Track table, one of which also looks up
// each track's file. input_for supplies one library folder per size, and write_library fills it:
// first the library database with its music files, then the history database, which copies its
// tracks from the first. main prepares every input before anything is timed, runs the three
// benchmarks through a Collector and prints the build time divided by each scan's time.
const char* const GENRES[] = {"House",       "Deep House", "Techno",  "Tech House", "Disco",
                              "Drum & Bass", "Afro House", "Minimal", "Trance",     "Breaks"};

// The inserts in write_library name tables and columns from this SQL, so the two have to change
// together.
std::string schema() {
    std::ifstream in(fs::path(TAVELO_TESTDATA_DIR) / "engine" / "desktop-4.0.0.m.db.sql");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Needs n above zero, since ids are drawn modulo n. All random values come from one generator with
// a fixed seed, so adding, removing or moving a draw changes everything drawn after it.
void write_library(const fs::path& root, std::int64_t n) {
    const fs::path db_dir = root / engine_dj::LIBRARY_FOLDER_NAME / engine_dj::DATABASE_FOLDER_NAME;
    fs::create_directories(db_dir);
    fs::create_directories(root / "Music");
    std::mt19937 rng(1);
    core::Db m((db_dir / engine_dj::LIBRARY_DB_NAME).string(), core::Db::Mode::ReadWriteCreate);
    // SQLite then does not wait for the disk. A crash may leave a damaged file, but the folder has
    // no "complete" mark yet and is rebuilt on the next run.
    m.exec("PRAGMA synchronous = OFF");
    m.exec(schema());
    m.exec("BEGIN");
    auto track = m.prepare(
        "INSERT INTO Track (artist, title, genre, bpmAnalyzed, bpm, key, length, path) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?)");
    for (std::int64_t i = 1; i <= n; ++i) {
        const std::string file = "t" + std::to_string(i) + ".mp3";
        // The temporary stream creates the file and closes it at the end of the statement, so the
        // files do not pile up as open descriptors.
        std::ofstream(root / "Music" / file);
        const double bpm = 100 + std::uniform_real_distribution<double>(0, 60)(rng);
        // A statement that has been stepped must be reset before SQLite accepts new values for it.
        track.reset();
        // The tempo goes in twice, exact as bpmAnalyzed and cut to a whole number as bpm: 127.8 is
        // stored as 127.8 and 127. With 10,000 tracks there are 1,251 possible artists, about
        // eight tracks each. The path is relative to the library folder, so "../Music/t1.mp3"
        // leads to the file created above.
        track.bind(1, "Artist " + std::to_string(rng() % (n / 8 + 1)))
            .bind(2, "Title " + std::to_string(i))
            .bind(3, GENRES[rng() % 10])
            .bind(4, bpm)
            .bind(5, static_cast<std::int64_t>(bpm))
            .bind(6, static_cast<std::int64_t>(rng() % 24))
            .bind(7, 150.0 + static_cast<double>(rng() % 300) + 0.5)
            .bind(8, "../Music/" + file);
        track.step();
    }
    auto list = m.prepare(
        "INSERT INTO Playlist (title, parentListId, isPersisted, nextListId, isExplicitlyExported) "
        "VALUES (?, ?, 1, 0, 1)");
    auto entry = m.prepare(
        "INSERT INTO PlaylistEntity (listId, trackId, databaseUuid, nextEntityId, "
        "membershipReference) VALUES (?, ?, 'bench', 0, 0)");
    // Returns the new list's row id, which the caller uses as the parent of further lists or as
    // the listId of entries.
    auto add_list = [&](const std::string& title, std::int64_t parent) {
        list.reset();
        list.bind(1, title).bind(2, parent);
        list.step();
        return m.last_insert_rowid();
    };
    const std::int64_t gigs = add_list("Gigs", 0);
    std::map<int, std::int64_t> years;
    for (int g = 0; g < 60; ++g) {
        // Twelve lists share a year, and the year's own list is added when its first night comes
        // up, before any child needs its id. For g = 30 the year is 2022 and the name
        // "[2022-07-15] Club night 30".
        auto [it, fresh] = years.try_emplace(2020 + g / 12, 0);
        if (fresh) it->second = add_list(std::to_string(it->first), gigs);
        const auto year = it->second;
        char name[64];
        std::snprintf(name, sizeof name, "[%d-%02d-15] Club night %d", 2020 + g / 12, g % 12 + 1,
                      g);
        const auto id = add_list(name, year);
        for (int k = 0; k < 40; ++k) {
            entry.reset();
            entry.bind(1, id).bind(2, static_cast<std::int64_t>(1 + rng() % n));
            // A refused insert is skipped and not drawn again, so a list may end up with fewer
            // than 40 entries.
            try {
                entry.step();
            } catch (const core::SqliteError&) {  // the same track twice in one list
            }
        }
    }
    // Must come before the history is written: that uses a second connection, which sees only
    // committed rows.
    m.exec("COMMIT");

    core::Db h((db_dir / engine_dj::HISTORY_DB_NAME).string(), core::Db::Mode::ReadWriteCreate);
    h.exec("PRAGMA synchronous = OFF");
    // ATTACH makes the library readable as "m" on this connection, so tracks can be copied with a
    // single INSERT ... SELECT.
    h.exec(
        "CREATE TABLE Track (id INTEGER PRIMARY KEY, artist TEXT, title TEXT, genre TEXT, key "
        "INTEGER, length REAL, bpm REAL, bpmAnalyzed REAL); CREATE TABLE Historylist (id INTEGER "
        "PRIMARY KEY, timezone TEXT, originDriveName TEXT); CREATE TABLE HistorylistEntity (id "
        "INTEGER PRIMARY KEY, listId INTEGER, trackId INTEGER, startTime INTEGER); BEGIN; "
        "ATTACH DATABASE '" +
        (db_dir / engine_dj::LIBRARY_DB_NAME).string() + "' AS m;");
    for (int set = 1; set <= 200; ++set) {
        h.exec("INSERT INTO Historylist VALUES (" + std::to_string(set) + ", 'Europe/Berlin', '')");
        for (int k = 0; k < 25; ++k) {
            const auto id = 1 + rng() % n;
            // The history keeps its own copy of each played track under a new id, so a track
            // played twice gets two rows.
            h.exec(
                "INSERT INTO Track (artist, title, genre, key, length, bpm, bpmAnalyzed) SELECT "
                "artist, title, genre, key, length, bpm, bpmAnalyzed FROM m.Track WHERE id = " +
                std::to_string(id));
            // last_insert_rowid() is the id of the copy just made, so no other insert may come
            // between these two statements. Sets start a day apart and their 25 plays span 5,760
            // seconds, so they do not overlap.
            h.exec("INSERT INTO HistorylistEntity (listId, trackId, startTime) VALUES (" +
                   std::to_string(set) + ", last_insert_rowid(), " +
                   std::to_string(1700000000 + set * 86400 + k * 240) + ")");
        }
    }
    h.exec("COMMIT");
}

fs::path input_for(std::int64_t n) {
    const fs::path root = fs::temp_directory_path() / "tavelo-bench-engine-dj" / std::to_string(n);
    // Written last, as the sign that both databases and all music files are finished. Without it
    // the whole folder is removed and made again; after a change to write_library, delete the
    // folder by hand.
    const fs::path done = root / "complete";
    if (!fs::exists(done)) {
        fs::remove_all(root);
        write_library(root, n);
        std::ofstream(done) << "ok";
    }
    return root / engine_dj::LIBRARY_FOLDER_NAME;
}

using tavelo::bench::quietly;

std::int64_t scan(const fs::path& folder) {
    core::Db db = engine_dj::open_db(
        (folder / engine_dj::DATABASE_FOLDER_NAME / engine_dj::LIBRARY_DB_NAME).string());
    return tavelo::bench::scan_rows(
        db,
        "SELECT id, artist, title, genre, COALESCE(bpmAnalyzed, bpm) AS bpm, key, length, path, "
        "streamingSource, uri FROM Track");
}

// The scan, and each row's file path joined to the library folder and looked at once.
std::int64_t scan_and_check(const fs::path& folder) {
    core::Db db = engine_dj::open_db(
        (folder / engine_dj::DATABASE_FOLDER_NAME / engine_dj::LIBRARY_DB_NAME).string());
    const std::string prefix = folder.string() + "/";
    std::string path;
    // Keep this query equal to the one in scan, so that the two differ only by the file lookups.
    // The path must stay column 7, counted from 0, because the callback reads it by number.
    return tavelo::bench::scan_rows(
        db,
        "SELECT id, artist, title, genre, COALESCE(bpmAnalyzed, bpm) AS bpm, key, length, path, "
        "streamingSource, uri FROM Track",
        [&](core::Stmt& row) {
            // Reuses one string for all rows, which spares most allocations and keeps the floor
            // low. The result of the lookup is added to the sum.
            path.assign(prefix).append(row.text_view(7));
            return tavelo::bench::file_there(path);
        });
}

// Covers building the library, counting its tracks and freeing it, but not preparing the input.
// The counter shows how many tracks the last build held.
void BM_EngineDjBuild(benchmark::State& state) {
    const auto folder = input_for(state.range(0));
    std::size_t tracks = 0;
    for (auto _ : state) {
        quietly([&] {
            auto lib = engine_dj::build({.db_path_override = folder.string(),
                                         .unit_cache = fs::temp_directory_path() / "no-unit"});
            tracks = lib->all_tracks().size();
        });
    }
    state.counters["tracks"] = static_cast<double>(tracks);
}

void BM_SqliteScan(benchmark::State& state) {
    const auto folder = input_for(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(scan(folder));
}

void BM_ScanAndCheck(benchmark::State& state) {
    const auto folder = input_for(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(scan_and_check(folder));
}

}  // namespace

int main(int argc, char** argv) {
    const auto sizes = parse_sizes(argc, argv);
    for (auto n : sizes) {
        // Generates a missing library now; the calls inside the benchmarks then find it complete.
        input_for(n);
        benchmark::RegisterBenchmark("EngineDjBuild", BM_EngineDjBuild)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SqliteScan", BM_SqliteScan)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("ScanAndCheck", BM_ScanAndCheck)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    tavelo::bench::Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    std::printf("\n%10s %12s %12s %8s %14s %8s\n", "tracks", "build ms", "scan ms", "ratio",
                "scan+check ms", "ratio");
    for (auto n : sizes) {
        // The key is the registered name, a slash and the argument, so a renamed benchmark must be
        // renamed here too.
        const double b = rep.seconds["EngineDjBuild/" + std::to_string(n)];
        const double s = rep.seconds["SqliteScan/" + std::to_string(n)];
        const double c = rep.seconds["ScanAndCheck/" + std::to_string(n)];
        // Times of 0.6, 0.2 and 0.3 s print as 600.0, 200.0, 3.00, 300.0 and 2.00. A benchmark
        // that did not run counts as 0, and the checks avoid dividing by it.
        std::printf("%10lld %12.1f %12.1f %8.2f %14.1f %8.2f\n", static_cast<long long>(n),
                    b * 1000, s * 1000, s > 0 ? b / s : 0.0, c * 1000, c > 0 ? b / c : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
