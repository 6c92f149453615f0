// The tag pass over small real audio files (MP3, FLAC and M4A in turn, each with its own tags),
// cold (no cache: every file opened and parsed) and with the cache of the previous pass (loading
// files.json, no file opened), against a floor measured in the same run: reading every file's
// bytes once on the same number of threads. Prints both ratios.
//
//   bench_virtualdj_tags [--files 2000] [benchmark flags]
// The files are generated once into <temp>/tavelo-bench-virtualdj/<files>/ and reused. They sit
// in the operating system's page cache after the first pass, for the floor as for the passes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/collector.h"
#include "fixtures/virtualdj_fixture.h"
#include "sources/virtualdj/file_tags.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

fs::path root_for(std::int64_t n) {
    return fs::temp_directory_path() / "tavelo-bench-virtualdj" / std::to_string(n);
}

// Paths and sizes of the n files, made on disk where they are missing. The list is kept per n for
// the life of the process, so the first call, in main, pays for the generating, and the benchmarks
// get a copy of it before their timed loops.
Items inputs(std::int64_t n) {
    static std::map<std::int64_t, Items> made;
    if (auto it = made.find(n); it != made.end()) return it->second;
    const fs::path root = root_for(n);
    const char* exts[] = {".mp3", ".flac", ".m4a"};
    Items items;
    for (std::int64_t i = 0; i < n; ++i) {
        fs::path f = root / "music" / (std::to_string(i) + exts[i % 3]);
        // A file that exists is kept as it is, so a change to the tags or the length below takes
        // effect only once the old files are deleted. As an example, i = 61 gives 61.flac with a
        // tempo of 101.
        if (!fs::exists(f)) {
            const std::string s = std::to_string(i);
            fixtures::make_audio(f,
                                 {.artist = "Artist " + s,
                                  .title = "Title " + s,
                                  .genre = "House",
                                  .key = "8A",
                                  .bpm = std::to_string(100 + i % 60)},
                                 0.25);
        }
        items.emplace_back(f.string(), std::to_string(fs::file_size(f)));
    }
    return made[n] = items;
}

void BM_ReadBytes(benchmark::State& state) {
    const Items items = inputs(state.range(0));
    for (auto _ : state) {
        // Counters and threads are made anew in each iteration, so the floor includes the cost of
        // starting and joining the threads.
        std::atomic<std::size_t> next{0};
        std::atomic<std::int64_t> sink{0};
        std::vector<std::thread> pool;
        for (int w = 0; w < virtualdj::TAG_WORKERS; ++w)
            pool.emplace_back([&] {
                std::vector<char> buf(1 << 16);
                // fetch_add hands each index to one thread, so a file is read once per pass; a
                // thread ends at its first index past the list.
                for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
                    std::ifstream in(items[i].first, std::ios::binary);
                    // A read that falls short of the buffer fails but leaves its bytes in gcount,
                    // so the second test keeps the tail: 100000 bytes arrive as 65536, then 34464,
                    // then 0, which ends the loop.
                    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) ||
                           in.gcount() > 0)
                        sink += in.gcount();
                }
            });
        for (auto& t : pool) t.join();
        benchmark::DoNotOptimize(sink.load());
    }
}

void BM_TagPassCold(benchmark::State& state) {
    const Items items = inputs(state.range(0));
    const fs::path cache = root_for(state.range(0)) / "cold.json";
    std::size_t read = 0;
    for (auto _ : state) {
        // Without the removal, each iteration after the first would start from the cache saved by
        // the one before. Removing and saving are both part of the measured time.
        fs::remove(cache);
        virtualdj::FileCache c(cache);
        c.prefetch(items);
        c.save();
        read = c.size();
    }
    state.counters["files"] = static_cast<double>(read);
}

void BM_TagPassCached(benchmark::State& state) {
    const Items items = inputs(state.range(0));
    const fs::path cache = root_for(state.range(0)) / "warm.json";
    {
        virtualdj::FileCache c(cache);
        c.prefetch(items);
        c.save();
    }
    // Read after the priming pass, so the counter leaves that pass out. It is a total over the
    // timed iterations, not a figure per pass.
    const auto opened = virtualdj::files_opened();
    for (auto _ : state) {
        // A new object each time, so a pass starts from the saved file and not from entries still
        // in memory.
        virtualdj::FileCache c(cache);
        c.prefetch(items);
        c.save();
        benchmark::DoNotOptimize(c.size());
    }
    state.counters["opened"] = static_cast<double>(virtualdj::files_opened() - opened);
}

// Takes the first --files and its value out of argv and lowers the caller's argc, so Initialize
// sees only the other flags. A --files with nothing after it is left in place and the default
// stands.
std::int64_t parse_files(int& argc, char** argv) {
    std::int64_t n = 2000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) != "--files") continue;
        n = std::stoll(argv[i + 1]);
        // The bound lets j + 2 reach argc, so the closing null pointer moves too: with argc 4 and
        // i 1, argv[3] goes to 1 and the null to 2, leaving argc 2.
        for (int j = i; j + 2 < argc + 1; ++j) argv[j] = argv[j + 2];
        argc -= 2;
        break;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t n = parse_files(argc, argv);
    inputs(n);
    benchmark::RegisterBenchmark("ReadBytes", BM_ReadBytes)->Arg(n)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TagPassCold", BM_TagPassCold)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("TagPassCached", BM_TagPassCached)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    tavelo::bench::Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    // The library appends the argument to the registered name, as in TagPassCold/2000, so these
    // keys must change along with the names registered above.
    const std::string arg = "/" + std::to_string(n);
    const double floor = rep.seconds["ReadBytes" + arg];
    const double cold = rep.seconds["TagPassCold" + arg];
    const double cached = rep.seconds["TagPassCached" + arg];
    std::printf("\n%8s %12s %12s %12s %12s %14s\n", "files", "floor ms", "cold ms", "cached ms",
                "cold/floor", "cached/floor");
    // Without a floor time the ratios print as 0 instead of dividing by zero.
    std::printf("%8lld %12.1f %12.1f %12.1f %12.2f %14.2f\n", static_cast<long long>(n),
                floor * 1000, cold * 1000, cached * 1000, floor > 0 ? cold / floor : 0.0,
                floor > 0 ? cached / floor : 0.0);
    benchmark::Shutdown();
    return 0;
}
