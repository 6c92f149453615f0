// The Serato build of generated libraries against the plain SQLite scan of the rows it reads
// (the floor: the asset rows with the same columns and space list, the crate entries and the
// history rows, every row stepped and every column read). Prints the ratio per size and the peak
// memory of one build, measured in a child process per size so sizes do not mix.
//
//   bench_serato_build [--sizes 10000,50000,100000,200000] [benchmark flags]
//   bench_serato_build --once build|scan SIZE    one build or one scan, for callgrind
// Inputs are generated once into <temp>/tavelo-bench-serato/<size>/master.sqlite and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/build_bench.h"
#include "common/collector.h"
#include "common/quietly.h"
#include "common/sqlite_scan.h"
#include "core/sqlite.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_columns.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

using tavelo::bench::parse_sizes;

std::string input_for(std::int64_t n) {
    fs::path p =
        fs::temp_directory_path() / "tavelo-bench-serato" / std::to_string(n) / "master.sqlite";
    if (!fs::exists(p)) serato::write_demo_library(p, n, 1);
    return p.string();
}

using tavelo::bench::quietly;

using tavelo::bench::scan_rows;

// The rows the build reads, as it selects them (the generated library has Serato's newer crate
// layout, container_asset.container_id).
std::int64_t scan(const std::string& path) {
    core::Db db(serato::sqlite_uri(path, false), core::Db::Mode::ReadOnly);
    std::int64_t sink =
        scan_rows(db, "SELECT " + serato::select_list(db, "asset", serato::ASSET_COLUMNS, "a") +
                          ", (SELECT group_concat(sa.space_id) FROM space_asset sa "
                          "WHERE sa.asset_id = a.id) AS space_ids FROM asset a "
                          "WHERE a.type = 'audio' AND a.is_missing = 0");
    sink += scan_rows(db, "SELECT id, name FROM space");
    sink += scan_rows(db, "SELECT id, name, parent_id, type, space_id FROM container");
    sink += scan_rows(db,
                      "SELECT ca.container_id, ca.asset_id FROM container_asset ca "
                      "JOIN container c ON c.id = ca.container_id "
                      "ORDER BY ca.container_id, ca.list_order");
    sink += scan_rows(
        db, "SELECT " + serato::select_list(db, "history_entry", serato::HISTORY_COLUMNS, "h") +
                " FROM history_entry h ORDER BY h.start_time, h.id");
    return sink;
}

void BM_SeratoBuild(benchmark::State& state) {
    auto path = input_for(state.range(0));
    std::size_t tracks = 0;
    for (auto _ : state) {
        std::unique_ptr<library::BridgedLibrary> lib;
        quietly([&] {
            lib.reset(new library::BridgedLibrary(serato::build(path)));  // not movable
            tracks = lib->all_tracks().size();
        });
        state.PauseTiming();  // freeing the library belongs to the next switch, not to the build
        lib.reset();
        state.ResumeTiming();
    }
    state.counters["tracks"] = static_cast<double>(tracks);
}

void BM_SqliteScan(benchmark::State& state) {
    auto path = input_for(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(scan(path));
}

// Peak resident memory (KiB) of a child process before and after one build.
std::pair<long, long> peak_rss_kib(const std::string& path) {
    return tavelo::bench::peak_rss_kib([&] { auto lib = serato::build(path); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--once") {
        const auto path = input_for(std::stoll(argv[3]));
        if (std::string(argv[2]) == "scan") return scan(path) == 42 ? 1 : 0;
        std::size_t n = 0;
        quietly([&] { n = serato::build(path).all_tracks().size(); });
        return n == 0 ? 1 : 0;
    }
    auto sizes = parse_sizes(argc, argv);
    std::map<std::int64_t, std::pair<long, long>> rss;
    for (auto n : sizes) {
        auto path = input_for(n);
        rss[n] = peak_rss_kib(path);
    }
    for (auto n : sizes) {
        benchmark::RegisterBenchmark("SeratoBuild", BM_SeratoBuild)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SqliteScan", BM_SqliteScan)
            ->Arg(n)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    tavelo::bench::Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    std::printf("\n%10s %12s %12s %8s %16s\n", "assets", "build ms", "scan ms", "ratio",
                "peak RSS MiB");
    for (auto n : sizes) {
        double b = rep.seconds["SeratoBuild/" + std::to_string(n)];
        double s = rep.seconds["SqliteScan/" + std::to_string(n)];
        std::printf("%10lld %12.1f %12.1f %8.1f %9.1f (base %.1f)\n", static_cast<long long>(n),
                    b * 1000, s * 1000, s > 0 ? b / s : 0.0, rss[n].second / 1024.0,
                    rss[n].first / 1024.0);
    }
    benchmark::Shutdown();
    return 0;
}
