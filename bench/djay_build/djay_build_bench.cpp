// The djay build of generated libraries against a plain scan of the same database2 rows that
// only reads the blobs (the floor: the same collections and the tempo index, every row stepped
// and its blob copied out). Prints the ratio per size and the peak memory of one build, measured
// in a child process per size so sizes do not mix.
//
//   bench_djay_build [--sizes 10000,50000,100000,200000] [benchmark flags]
// Inputs are generated once into <temp>/tavelo-bench-djay/<size>/MediaLibrary.db and reused.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/build_bench.h"
#include "common/collector.h"
#include "common/quietly.h"
#include "fixtures/djay_fixture.h"
#include "sources/djay/djay_adapter.h"
#include "sources/djay/djay_engine_bridge.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

using tavelo::bench::parse_sizes;

// Times djay::build and a bare read of the same rows on one generated database per size. input_for
// hands both benchmarks the same file and has generate write it when it is absent. main takes the
// memory figures first, then registers and runs the benchmarks with a Collector, and at the end
// finds each time again by benchmark name and size. The counts below stay the same at every size,
// so only the number of tracks grows.
constexpr int kGenres = 60;
constexpr int kStreaming = 2000;
// Every 30th of these is a folder, which leaves 290 lists of 50 entries.
constexpr int kPlaylists = 300;
constexpr int kPlaylistSize = 50;
constexpr int kSessions = 200;
constexpr int kSessionSize = 25;

// The same kind and number give the same id again, so rows can refer to each other without a
// lookup table. The letter keeps track 5 and genre 5 apart; with 31 padded hex digits an id is 32
// characters long.
std::string uuid(char kind, std::int64_t i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%c%031llx", kind, static_cast<long long>(i));
    return buf;
}

// Needs n above zero, since playlists and history pick tracks modulo n. The rows go to a ".part"
// file that gets its real name as the last step, so an interrupted run leaves nothing that
// input_for would take for a finished library.
void generate(const fs::path& p, std::int64_t n) {
    fs::create_directories(p.parent_path());
    const fs::path tmp = p.string() + ".part";
    fs::remove(tmp);
    fixtures::DjayFixture f(tmp);
    // One transaction for all rows; otherwise SQLite would commit each insert on its own.
    f.db().exec("BEGIN");
    const char* genre_names[] = {"House",  "Techno",      "Disco",   "Deep House", "Tech House",
                                 "Garage", "Drum & Bass", "Hip-Hop", "Funk",       "Afro House"};
    // Ten names times six numbers give 60 different genres: g = 23 becomes "Deep House 2".
    for (int g = 0; g < kGenres; ++g)
        f.genre(uuid('g', g), std::string(genre_names[g % 10]) + " " + std::to_string(g / 10));
    for (std::int64_t i = 0; i < n; ++i) {
        std::vector<std::string> genres{uuid('g', i % kGenres)};
        if (i % 100 == 0) genres.push_back(uuid('g', (i / 100) % kGenres));  // a few have two
        f.track({.uuid = uuid('t', i),
                 .title = "Track " + std::to_string(i) + " (Extended Mix)",
                 .artist = "Artist " + std::to_string(i % 7919),
                 .duration = 180.0 + static_cast<double>((i * 37) % 240) + 0.25,
                 .bpm = 90.0 + static_cast<double>((i * 13) % 85),
                 .key_index = static_cast<int>(i % 24),
                 .genre_uuids = genres,
                 .file_uri = "file:///Volumes/Bench%20Drive/Music/Artist%20" +
                             std::to_string(i % 7919) + "/Track%20" + std::to_string(i) + ".mp3"});
    }
    for (int s = 0; s < kStreaming; ++s)
        f.streaming(uuid('s', s), "Stream " + std::to_string(s), "Streamer", 200.0);
    for (int pl = 0; pl < kPlaylists; ++pl) {
        // Lists 0, 30, 60 and so on are folders, and the others go into the folder that opens
        // their block of 30. List 47 gets parent 47 - 17 = 30, which is already written, and the
        // name "Gig [2024-03-21]".
        const bool folder = pl % 30 == 0;
        const std::string name = folder   ? "Folder " + std::to_string(pl / 30)
                                 : pl % 2 ? "Gig [2024-03-" + std::to_string(10 + pl % 18) + "]"
                                          : "Warmup ideas " + std::to_string(pl);
        f.playlist(uuid('p', pl), name,
                   folder ? std::optional<std::string>("mediaItemPlaylist-root")
                          : std::optional<std::string>(uuid('p', pl - pl % 30)));
        if (folder) continue;
        // With 10,000 tracks the 50 steps of 131 span 6,419, so no track comes twice in one list.
        for (int k = 0; k < kPlaylistSize; ++k)
            f.playlist_item(uuid('p', pl), uuid('t', (pl * 977 + k * 131) % n));
    }
    for (int s = 0; s < kSessions; ++s)
        for (int k = 0; k < kSessionSize; ++k) {
            const std::int64_t t = (s * 389 + k * 53) % n;
            // A history item carries no track id, so its title and artist must be spelled exactly
            // as in the track loop above to name the same track. Sessions start a day apart and
            // last two hours, so they do not overlap.
            f.history_item({.session = uuid('h', s),
                            .title = "Track " + std::to_string(t) + " (Extended Mix)",
                            .artist = "Artist " + std::to_string(t % 7919),
                            .start = 1.7e9 + s * 86400.0 + k * 300.0});
        }
    f.db().exec("COMMIT");
    f.close();
    fs::rename(tmp, p);
}

std::string input_for(std::int64_t n) {
    fs::path p =
        fs::temp_directory_path() / "tavelo-bench-djay" / std::to_string(n) / "MediaLibrary.db";
    // The file's existence is the whole test: after a change to generate, delete the old files or
    // they are used as they are.
    if (!fs::exists(p)) generate(p, n);
    return p.string();
}

using tavelo::bench::quietly;

// The floor: every row the build reads, stepped, with its blob copied out of SQLite.
std::int64_t scan(const std::string& path) {
    core::Db db = djay::open_db(path);
    std::int64_t sink = 0;
    for (const char* c :
         {djay::TITLE_IDS, djay::MEDIA_ITEMS, djay::ANALYZED_DATA, djay::LOCATIONS, djay::GENRES,
          djay::PLAYLISTS, djay::PLAYLIST_ITEMS, djay::HISTORY_ITEMS}) {
        auto st = db.prepare(
            "SELECT rowid, key, data FROM database2 WHERE collection = ? ORDER BY rowid");
        st.bind(1, c);
        while (st.step()) {
            const auto blob = st.get_blob(2);
            // Every value read goes into the sum, so no read can be dropped; the check for empty
            // keeps blob[0] within bounds.
            sink += st.get_int(0) + static_cast<std::int64_t>(st.get_text(1).size()) +
                    static_cast<std::int64_t>(blob.size()) + (blob.empty() ? 0 : blob[0]);
        }
    }
    auto st = db.prepare(std::string("SELECT rowid, bpm FROM ") + djay::BPM_INDEX_TABLE);
    while (st.step()) sink += st.get_int(0) + static_cast<std::int64_t>(st.get_double(1));
    return sink;
}

// The input is prepared outside the timed loop. Freeing the library is timed too, because lib ends
// inside the lambda.
void BM_DjayBuild(benchmark::State& state) {
    auto path = input_for(state.range(0));
    std::size_t tracks = 0;
    for (auto _ : state) {
        quietly([&] {
            auto lib = djay::build(true, path);
            tracks = lib->all_tracks().size();
        });
    }
    state.counters["tracks"] = static_cast<double>(tracks);
}

void BM_BlobScan(benchmark::State& state) {
    auto path = input_for(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(scan(path));
}

// Peak resident memory (KiB) of a child process before and after one build.
std::pair<long, long> peak_rss_kib(const std::string& path) {
    // The library is already gone when the second reading is taken, but ru_maxrss is a high-water
    // mark and still includes it.
    return tavelo::bench::peak_rss_kib([&] { auto lib = djay::build(true, path); });
}

}  // namespace

int main(int argc, char** argv) {
    // Takes --sizes out of argv, so it must run before benchmark::Initialize reads the remaining
    // flags.
    auto sizes = parse_sizes(argc, argv);
    std::map<std::int64_t, std::pair<long, long>> rss;
    // Runs before the benchmarks, so each child is forked from a process that has not yet built a
    // library itself. The input is generated in the parent, before the fork.
    for (auto n : sizes) rss[n] = peak_rss_kib(input_for(n));
    for (auto n : sizes) {
        benchmark::RegisterBenchmark("DjayBuild", BM_DjayBuild)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BlobScan", BM_BlobScan)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    tavelo::bench::Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    std::printf("\n%10s %12s %12s %8s %16s\n", "tracks", "build ms", "scan ms", "ratio",
                "peak RSS MiB");
    for (auto n : sizes) {
        // A benchmark left out by a filter has no entry, so the lookup gives 0 and the ratio
        // prints as 0.00.
        double b = rep.seconds["DjayBuild/" + std::to_string(n)];
        double s = rep.seconds["BlobScan/" + std::to_string(n)];
        std::printf("%10lld %12.1f %12.1f %8.2f %9.1f (base %.1f)\n", static_cast<long long>(n),
                    b * 1000, s * 1000, s > 0 ? b / s : 0.0, rss[n].second / 1024.0,
                    rss[n].first / 1024.0);
    }
    benchmark::Shutdown();
    return 0;
}
