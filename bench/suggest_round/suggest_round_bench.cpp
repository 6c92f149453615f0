// One suggestion round on generated Serato libraries of 10,000 / 50,000 / 100,000 / 200,000
// tracks, against a floor measured in the same run: a pass over every candidate of the same rounds
// that only computes the harmonic and tempo scores. The engine learns as it does in the service: a
// learning store mined from the generated play history (transition risk, the set curve, per-track
// pull rates), and every round's offer logged to it. BM_RoundUnlearned is the same round with a
// store that holds no history (offers still logged), BM_ReferenceRound the plain reference round
// with the mined store. Counters: the candidates per
// round, the engine's resident memory (RSS growth around its construction) and the mined
// transitions.
//
//   bench_suggest_round [benchmark flags]
// Inputs are generated once into <temp>/tavelo-bench-suggest/<size>/master.sqlite and reused; the
// store is mined afresh into a temporary file on every run.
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
#include "learn/mining.h"
#include "learn/store.h"
#include "library/digest_map.h"
#include "library/kind.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/serato_adapter.h"
#include "suggest/engine.h"

namespace tavelo::sources {
const library::KindDescriptor& serato_kind();
}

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
    std::unique_ptr<learn::Store> store, empty_store;
    std::unique_ptr<suggest::Engine> engine;
    std::unique_ptr<suggest::Engine> unlearned;
    std::vector<library::TrackKey> currents;
    double engine_mb = 0;
    double construct_s = 0;
    std::int64_t transitions = 0;
};

// The store the service would hold after its start: the history mined with the resolver's rule
// (portable id first, then artist and title).
std::unique_ptr<learn::Store> fresh_store(const fs::path& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
    return std::make_unique<learn::Store>(path, "serato");
}

void mine_store(Fixture& f, const fs::path& db, const fs::path& store_path) {
    f.store = fresh_store(store_path);
    library::KindContext ctx;
    ctx.path = db.string();
    const auto entries = sources::serato_kind().history(ctx, db.string());
    library::DigestMap<library::TrackKey> by_track_id, by_match_key;
    for (const auto& t : f.lib->all_tracks()) {
        const auto ids = library::identities_of(*t);
        by_track_id.try_emplace(ids.track_id, t->id);
        by_match_key.try_emplace(ids.match_key, t->id);
    }
    auto resolver = [&](const library::HistoryEntry& e) -> std::optional<library::TrackKey> {
        if (auto d = library::parse_identity(e.track_id))
            if (const library::TrackKey* id = by_track_id.find(*d)) return *id;
        if (auto d = library::parse_identity(e.match_key))
            if (const library::TrackKey* id = by_match_key.find(*d)) return *id;
        return std::nullopt;
    };
    f.transitions = learn::refresh(*f.store, entries, resolver).risk_samples;
}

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
    mine_store(*slot, p, p.parent_path() / "learned.db");
    slot->empty_store = fresh_store(p.parent_path() / "unlearned.db");
    slot->unlearned = std::make_unique<suggest::Engine>(*slot->lib, 1, slot->empty_store.get(),
                                                        core::system_clock(), merged);
    malloc_trim(0);
    double before = rss_mb();
    auto t0 = std::chrono::steady_clock::now();
    slot->engine = std::make_unique<suggest::Engine>(*slot->lib, 1, slot->store.get(),
                                                     core::system_clock(), merged);
    slot->construct_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    slot->engine_mb = rss_mb() - before;
    const auto& tracks = slot->engine->tracks();
    for (int i = 0; i < CURRENTS && !tracks.empty(); ++i)
        slot->currents.push_back(tracks[(static_cast<std::size_t>(i) * 7919) % tracks.size()]->id);
    return *slot;
}

enum class Kind { Learned, Unlearned, Reference };

template <Kind K>
void BM_Round(benchmark::State& state) {
    Fixture& f = fixture(state.range(0));
    suggest::Engine& engine = K == Kind::Unlearned ? *f.unlearned : *f.engine;
    std::size_t i = 0, candidates = 0;
    for (auto _ : state) {
        if (i % CURRENTS == 0) engine.reset_session();
        const auto& id = f.currents[i++ % f.currents.size()];
        auto list = K == Kind::Reference ? engine.suggest_reference(id) : engine.suggest(id);
        benchmark::DoNotOptimize(list.data());
    }
    for (const auto& id : f.currents) candidates += engine.candidates(f.lib->find(id)->bpm).size();
    state.counters["candidates"] =
        static_cast<double>(candidates) / static_cast<double>(f.currents.size());
    state.counters["engine_MB"] = f.engine_mb;
    state.counters["build_s"] = f.construct_s;
    state.counters["transitions"] = static_cast<double>(f.transitions);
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

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {10000, 50000, 100000, 200000}) b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Floor)->Apply(sizes);
BENCHMARK(BM_Round<Kind::Learned>)->Name("BM_Round")->Apply(sizes);
BENCHMARK(BM_Round<Kind::Unlearned>)->Name("BM_RoundUnlearned")->Apply(sizes);
BENCHMARK(BM_Round<Kind::Reference>)->Name("BM_ReferenceRound")->Apply(sizes);

BENCHMARK_MAIN();
