// The fast round must give, to the letter, the lists of the plain reference round: same tracks,
// scores, reasons, marks and parts, over many rounds, controls, verdicts and nights.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

#include "generated_library.h"
#include "lib_builder.h"
#include "suggest/engine.h"

namespace tavelo::suggest {
namespace {

using library::TrackKey;
using testing::crate;
using testing::T;
using testing::track;

void expect_same(const std::vector<Suggestion>& fast, const std::vector<Suggestion>& ref,
                 int round) {
    ASSERT_EQ(fast.size(), ref.size()) << "round " << round;
    for (std::size_t i = 0; i < fast.size(); ++i) {
        const Suggestion& a = fast[i];
        const Suggestion& b = ref[i];
        EXPECT_EQ(a.track, b.track) << "round " << round << " place " << i;
        EXPECT_EQ(a.score, b.score) << "round " << round << " place " << i;  // bit for bit
        EXPECT_EQ(a.reason, b.reason) << "round " << round << " place " << i;
        EXPECT_EQ(a.parts, b.parts) << "round " << round << " place " << i;
        EXPECT_EQ(a.wildcard, b.wildcard) << "round " << round << " place " << i;
        EXPECT_EQ(a.goto_, b.goto_) << "round " << round << " place " << i;
        EXPECT_EQ(a.key_why, b.key_why);
        EXPECT_EQ(a.crate_why, b.crate_why);
        EXPECT_EQ(a.move_why, b.move_why);
    }
}

void run_rounds(const testing::Generated& g, learn::Store* store_fast, learn::Store* store_ref,
                std::uint64_t seed, int rounds) {
    core::FakeClock clock;
    Engine fast(*g.lib, seed, store_fast, clock);
    Engine ref(*g.lib, seed, store_ref, clock);
    for (auto* e : {&fast, &ref})
        for (const auto& [id, v] : g.ratings) e->ratings[id] = v;
    std::mt19937_64 plan(seed * 31 + 1);
    auto below = [&](std::size_t n) { return static_cast<std::size_t>(plan() % n); };
    const auto& tracks = g.lib->all_tracks();
    TrackKey current = tracks[0]->id;
    int gotos = 0, wildcards = 0, homes = 0;
    for (int r = 0; r < rounds; ++r) {
        if (r % 7 == 0) {
            nlohmann::json lean = static_cast<int>(below(5)) - 2;
            if (r % 49 == 14) lean = "1";
            bool lift = below(3) == 0;
            std::optional<IdSet> only, avoid;
            if (below(6) == 0)
                only = fast.crate_members(g.crate_names[below(g.crate_names.size())]);
            if (below(4) == 0) avoid = IdSet{tracks[below(tracks.size())]->id};
            fast.set_controls(lean, lift, only, avoid);
            ref.set_controls(lean, lift, only, avoid);
        }
        if (r % 11 == 5) {  // the DJ changes a verdict between rounds
            std::string id = tracks[below(tracks.size())]->id.text();
            const char* v[] = {"yes", "no", "maybe"};
            fast.ratings[id] = ref.ratings[id] = v[below(3)];
        }
        const int gap[] = {180, 240, 300, 420, 3000, 25000};
        clock.advance(gap[below(r % 13 == 0 ? 6 : 4)]);
        const int n = r % 17 == 3 ? 1 : r % 9 == 2 ? 8 : 5;
        const bool special = r % 23 != 4;
        if (r % 10 == 0) {  // every candidate's total, not only the listed ones, bit for bit
            int differ = 0, scored = 0;
            for (auto [numeric, full] : fast.score_pairs(current)) {
                scored += !std::isnan(full);
                differ += !(numeric == full || (std::isnan(numeric) && std::isnan(full)));
            }
            EXPECT_EQ(differ, 0) << "round " << r << " of " << scored;
            // and no track scores above the bound its cell was given
            EXPECT_EQ(fast.bound_breaches(current), 0u) << "round " << r;
        }
        EXPECT_EQ(fast.note_play(current), ref.note_play(current));
        auto a = fast.suggest(current, n, special, "serato");
        auto b = ref.suggest_reference(current, n, special, "serato");
        expect_same(a, b, r);
        if (::testing::Test::HasFailure()) return;
        for (const auto& s : a) gotos += s.goto_, wildcards += s.wildcard;
        homes += !a.empty() && !fast.home_crate(*g.lib->find(current)).empty();
        ASSERT_EQ(fast.played_tonight(), ref.played_tonight());
        // Next track: usually one of the list, sometimes any track, a streaming one or unknown.
        std::size_t pick = below(10);
        if (!a.empty() && pick < 7)
            current = a[below(a.size())].track->id;
        else if (pick == 7)
            current = g.streaming[below(g.streaming.size())]->id;
        else if (pick == 8)
            current = TrackKey("no-such-track");
        else
            current = tracks[below(tracks.size())]->id;
        for (const auto& t : g.streaming)  // a streaming track becomes known while playing
            if (t->id == current && !g.lib->find(current) && below(2)) g.lib->add_streaming(t);
    }
    // The run must have exercised both special kinds and home-crate picks.
    EXPECT_GT(gotos, 0);
    EXPECT_GT(wildcards, 0);
    EXPECT_GT(homes, 0);
}

TEST(EngineEquivalence, FastRoundMatchesReferenceWithoutStore) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        auto g = testing::generate_library(3000, seed);
        run_rounds(g, nullptr, nullptr, seed, 250);
    }
}

TEST(EngineEquivalence, FastRoundMatchesReferenceOnALibraryBuiltInRanges) {
    // Large enough for the engine to read its tracks on two threads.
    auto g = testing::generate_library(9000, 4);
    run_rounds(g, nullptr, nullptr, 4, 25);
}

TEST(EngineEquivalence, FastRoundMatchesReferenceWithLearnedModels) {
    auto dir =
        std::filesystem::temp_directory_path() / ("tavelo-equiv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto g = testing::generate_library(4000, 11);
        learn::Store a(dir / "a.db", "serato"), b(dir / "b.db", "serato");
        for (auto* s : {&a, &b}) {
            s->put("risk", g.risk.to_json());
            s->put("curve", g.curve.to_json());
        }
        run_rounds(g, &a, &b, 11, 300);
        EXPECT_EQ(a.pick_stats().offers, b.pick_stats().offers);
        EXPECT_EQ(a.pick_stats().taken, b.pick_stats().taken);
        EXPECT_GT(a.pick_stats().offers, 100);
    }
    std::filesystem::remove_all(dir);
}

// Libraries shaped where cutting the ranking short could go wrong: exact ties around the cut,
// one artist filling the whole head of the ranking, a crate filter or verdicts that leave
// nothing, and libraries smaller than the ranking's head.
struct Shape {
    const char* name;
    int tracks;
    // The i-th track; twins (same text id as an integer and as a text) tie to the last bit.
    std::function<T(int)> make;
    std::function<void(Engine&, const library::BridgedLibrary&)> controls;
};

std::vector<Shape> shapes() {
    auto plain = [](Engine&, const library::BridgedLibrary&) {};
    return {
        // Twins sit in neighbouring tempo cells at the same distance from the current tempo;
        // one never-played track lifts the upper cell's bound, so it is scored first although
        // its twins come later in the candidate order.
        {"exact ties at the cut", 1601,
         [](int i) {
             const int twin = i / 2;
             if (i == 1600) return T{i, "Fresh", "Fresh", "house", 125.5, "8A", 0};
             return T{i % 2 ? library::TrackKey(std::to_string(twin)) : library::TrackKey(twin),
                      "Artist " + std::to_string(i),
                      "Song " + std::to_string(i),
                      "house",
                      i % 2 ? 125.5 : 124.5,
                      twin % 3 ? "8A" : "9A",
                      (twin % 4) * 2 + 1};
         },
         plain},
        {"one artist fills the head", 2400,
         [](int i) {
             const bool star = i < 2000;
             return T{i,
                      star ? "The Same Artist" : "Artist " + std::to_string(i),
                      "Song " + std::to_string(i),
                      star ? "house" : "techno",
                      star ? 124.0 : 118.0 + i % 9,
                      star ? "8A" : "3B",
                      i % 7};
         },
         plain},
        {"a crate filter lets nothing through", 900,
         [](int i) {
             return T{i,       "A" + std::to_string(i), "S" + std::to_string(i),
                      "house", 120.0 + i % 11,          "5A",
                      i % 5};
         },
         [](Engine& e, const library::BridgedLibrary&) { e.set_controls(1, true, IdSet{}); }},
        {"every candidate rated no", 700,
         [](int i) {
             return T{
                 i,        "A" + std::to_string(i), "S" + std::to_string(i), "disco", 121.0, "6B",
                 3 + i % 4};
         },
         [](Engine& e, const library::BridgedLibrary& lib) {
             for (const auto& t : lib.all_tracks()) e.ratings[t->id.text()] = "no";
         }},
        {"verdicts of yes and a familiar lean", 1500,
         [](int i) {
             return T{i,
                      "A" + std::to_string(i % 300),
                      "S" + std::to_string(i),
                      i % 3 ? "house" : "deep house",
                      110.0 + i % 30,
                      std::to_string(1 + i % 12) + (i % 2 ? "A" : "B"),
                      i % 9};
         },
         [](Engine& e, const library::BridgedLibrary& lib) {
             e.set_controls(-2, true);
             for (std::size_t i = 0; i < lib.all_tracks().size(); i += 37)
                 e.ratings[lib.all_tracks()[i]->id.text()] = "yes";
         }},
        {"fewer tracks than places", 4,
         [](int i) {
             return T{i, "A" + std::to_string(i), "S" + std::to_string(i), "house", 126.0, "8A", i};
         },
         plain},
    };
}

TEST(EngineEquivalence, CutRankingMatchesReferenceOnAwkwardLibraries) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        std::vector<library::TrackPtr> tracks;
        for (int i = 0; i < shape.tracks; ++i) tracks.push_back(track(shape.make(i)));
        std::vector<library::Crate> crates{
            crate("Warmup", {tracks[0]->id, tracks[1]->id, tracks.back()->id}, 40)};
        library::BridgedLibrary lib(tracks, crates);
        core::FakeClock clock;
        Engine fast(lib, 5, nullptr, clock), ref(lib, 5, nullptr, clock);
        shape.controls(fast, lib);
        shape.controls(ref, lib);
        TrackKey current = tracks[0]->id;
        for (int r = 0; r < 12; ++r) {
            clock.advance(200);
            auto a = fast.suggest(current, r % 4 == 3 ? 9 : 5);
            auto b = ref.suggest_reference(current, r % 4 == 3 ? 9 : 5);
            expect_same(a, b, r);
            if (::testing::Test::HasFailure()) return;
            current = a.empty() ? tracks[static_cast<std::size_t>(r * 31) % tracks.size()]->id
                                : a[static_cast<std::size_t>(r) % a.size()].track->id;
        }
    }
}

}  // namespace
}  // namespace tavelo::suggest
