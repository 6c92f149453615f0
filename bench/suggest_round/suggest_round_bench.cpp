// One suggestion round on generated Serato libraries of 10,000 / 50,000 / 100,000 tracks,
// against a floor measured in the same run: a pass over every candidate of the same rounds that
// only computes the harmonic and tempo scores. The plain reference round is measured too. Counters:
// the candidates per round, and the engine's resident memory (RSS growth around its construction).
//
//   bench_suggest_round [benchmark flags]
// Inputs are generated once into <temp>/tavelo-bench-suggest/<size>/master.sqlite and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "common/quietly.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/serato_adapter.h"
#include "suggest/engine.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

constexpr int CURRENTS = 64;

using tavelo::bench::quietly;

double rss_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

struct Fixture {
    std::unique_ptr<library::BridgedLibrary> lib;
    std::unique_ptr<suggest::Engine> engine;
    std::vector<library::TrackKey> currents;
    double engine_mb = 0;
    double construct_s = 0;
};

Fixture& fixture(std::int64_t n) {
    static std::map<std::int64_t, std::unique_ptr<Fixture>> cache;
    auto& slot = cache[n];
    if (slot) return *slot;
    slot = std::make_unique<Fixture>();
    fs::path p =
        fs::temp_directory_path() / "tavelo-bench-suggest" / std::to_string(n) / "master.sqlite";
    quietly([&] {
        if (!fs::exists(p)) serato::write_demo_library(p, n, 1);
        slot->lib.reset(new library::BridgedLibrary(serato::build(p.string())));  // not movable
    });
    auto merged = [](const library::EngineTrack& t,
                     const std::function<void(const library::TrackKey&)>& visit) {
        for (auto id : static_cast<const serato::Track&>(t).merged_asset_ids) visit(id);
    };
    malloc_trim(0);
    double before = rss_mb();
    auto t0 = std::chrono::steady_clock::now();
    slot->engine =
        std::make_unique<suggest::Engine>(*slot->lib, 1, nullptr, core::system_clock(), merged);
    slot->construct_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    slot->engine_mb = rss_mb() - before;
    const auto& tracks = slot->engine->tracks();
    for (int i = 0; i < CURRENTS && !tracks.empty(); ++i)
        slot->currents.push_back(tracks[(static_cast<std::size_t>(i) * 7919) % tracks.size()]->id);
    return *slot;
}

template <bool Reference>
void BM_Round(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    std::size_t i = 0, candidates = 0;
    for (auto _ : state) {
        if (i % CURRENTS == 0) f.engine->reset_session();
        const auto& id = f.currents[i++ % f.currents.size()];
        auto list = Reference ? f.engine->suggest_reference(id) : f.engine->suggest(id);
        benchmark::DoNotOptimize(list.data());
    }
    for (const auto& id : f.currents)
        candidates += f.engine->candidates(f.lib->find(id)->bpm).size();
    state.counters["candidates"] =
        static_cast<double>(candidates) / static_cast<double>(f.currents.size());
    state.counters["engine_MB"] = f.engine_mb;
    state.counters["build_s"] = f.construct_s;
}

// The floor: the harmonic and tempo scores of the same candidates and nothing else, from keys
// parsed and tempos gathered beforehand (outside the timing).
void BM_Floor(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    struct Pass {
        std::optional<suggest::Camelot> key;
        double bpm;
        std::vector<std::pair<std::optional<suggest::Camelot>, double>> cands;
    };
    std::vector<Pass> work;
    for (const auto& id : f.currents) {
        auto cur = f.lib->find(id);
        Pass p{suggest::parse_camelot(cur->camelot), cur->bpm.value_or(0.0), {}};
        for (const auto& d : f.engine->candidates(cur->bpm))
            p.cands.emplace_back(suggest::parse_camelot(d->camelot), d->bpm.value_or(0.0));
        work.push_back(std::move(p));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const Pass& p = work[i++ % work.size()];
        double sum = 0;
        for (const auto& [key, bpm] : p.cands)
            sum += suggest::harmonic_value(p.key, key) + suggest::tempo_fit(p.bpm, bpm);
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

BENCHMARK(BM_Floor)->Arg(10000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Round<false>)
    ->Name("BM_Round")
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Round<true>)
    ->Name("BM_ReferenceRound")
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
