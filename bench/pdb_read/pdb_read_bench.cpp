// Reading a stick's export database of generated tracks (tracks, artists, albums, genres, keys,
// playlists with their entries) against a floor measured in the same run: one pass over the
// file's pages that only sums the row counts of each table's chain. Both start from the file's
// bytes in memory and copy them once, as reading a stick does. Prints the ratio.
//
//   bench_pdb_read [--tracks 20000] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/collector.h"
#include "devices/pdb/rekordbox_pdb.h"
#include "fixtures/pdb_fixture.h"

using namespace tavelo;

namespace {

std::vector<std::uint8_t> file_of(std::int64_t n) {
    static std::map<std::int64_t, std::vector<std::uint8_t>> made;
    auto& f = made[n];
    if (f.empty()) f = fixtures::write_pdb(fixtures::generated_pdb(static_cast<std::size_t>(n)));
    return f;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

void BM_PageScan(benchmark::State& state) {
    const auto file = file_of(state.range(0));
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes = file;
        const std::size_t page = u32_at(bytes, 4);
        const std::uint32_t tables = u32_at(bytes, 8);
        std::size_t rows = 0;
        for (std::uint32_t t = 0; t < tables; ++t) {
            std::uint32_t p = u32_at(bytes, 28 + 16 * t + 8);
            const std::uint32_t last = u32_at(bytes, 28 + 16 * t + 12);
            while ((p + 1) * page <= bytes.size()) {
                rows += u32_at(bytes, p * page + 24) & 0x1FFF;
                if (p == last) break;
                p = u32_at(bytes, p * page + 12);
            }
        }
        benchmark::DoNotOptimize(rows);
    }
}

void BM_Read(benchmark::State& state) {
    const auto file = file_of(state.range(0));
    std::size_t tracks = 0;
    for (auto _ : state) {
        const auto db = pdb::read(file);
        const auto t = db.tracks();
        const auto a = db.artists();
        const auto al = db.albums();
        const auto g = db.genres();
        const auto k = db.keys();
        const auto p = db.playlists();
        tracks = t.size();
        benchmark::DoNotOptimize(a.size() + al.size() + g.size() + k.size() + p.size());
    }
    state.counters["tracks"] = static_cast<double>(tracks);
}

std::int64_t parse_tracks(int& argc, char** argv) {
    std::int64_t n = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--tracks") continue;
        n = std::stoll(argv[i + 1]);
        for (int j = i; j + 2 < argc + 1; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t n = parse_tracks(argc, argv);
    file_of(n);
    benchmark::RegisterBenchmark("PageScan", BM_PageScan)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Read", BM_Read)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    tavelo::bench::Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const std::string arg = "/" + std::to_string(n);
    const double floor = rep.seconds["PageScan" + arg];
    const double read = rep.seconds["Read" + arg];
    std::printf("\n%8s %12s %12s %12s\n", "tracks", "floor ms", "read ms", "read/floor");
    std::printf("%8lld %12.2f %12.2f %12.2f\n", static_cast<long long>(n), floor * 1000,
                read * 1000, floor > 0 ? read / floor : 0.0);
    benchmark::Shutdown();
    return 0;
}
