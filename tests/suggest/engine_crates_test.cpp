// Construction: which crates are curated, trust, home crates, the asset map, the tempo index,
// the crate questions and the description line.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib_builder.h"
#include "suggest/engine.h"

namespace tavelo::suggest {
namespace {

using library::BridgedLibrary;
using library::Crate;
using library::TrackKey;
using testing::crate;
using testing::T;
using testing::track;

std::vector<library::TrackPtr> plain_tracks(int n, double bpm = 124) {
    std::vector<library::TrackPtr> v;
    for (int i = 1; i <= n; ++i)
        v.push_back(track({i, "A" + std::to_string(i), "", "house", bpm, "8A"}));
    return v;
}

std::vector<std::string> curated_names(const Engine& e) {
    std::vector<std::string> out;
    for (const Crate* c : e.curated()) out.push_back(c->name);
    return out;
}

// The weight is 1 up to 60 entries, then falls in a line to 0.25 at 500 and stays there. For 280
// entries: 1 - 0.75 * (280 - 60) / 440 = 0.625. Zero or fewer entries weigh nothing.
TEST(CrateWeight, LineFromTightToLoose) {
    EXPECT_EQ(crate_weight(0), 0.0);
    EXPECT_EQ(crate_weight(-3), 0.0);
    EXPECT_EQ(crate_weight(1), 1.0);
    EXPECT_EQ(crate_weight(60), 1.0);
    EXPECT_NEAR(crate_weight(61), 0.9983, 1e-4);
    EXPECT_DOUBLE_EQ(crate_weight(280), 0.625);
    EXPECT_GE(crate_weight(118), 0.9);
    EXPECT_LT(crate_weight(119), 0.9);
    EXPECT_EQ(crate_weight(500), 0.25);
    EXPECT_EQ(crate_weight(999), 0.25);
}

// Each crate left out fails for one reason: its name, its kind, no members, an id that no track
// has, or 1000 entries. The third argument is the entry count, which may differ from the ids
// listed, so Big passes at 999 with one id.
TEST(EngineCrates, CurationFilters) {
    Crate folder = crate("Sets", {1}, 5);
    folder.kind = "folder";
    BridgedLibrary lib(plain_tracks(3),
                       {crate("Lexicon Picks", {1}), crate("My SmartList", {1}), crate("   ", {1}),
                        folder, crate("Empty", {}), crate("Ghosts", {777}), crate("Big", {1}, 999),
                        crate("Dump", {2}, 1000), crate("Fine", {3})});
    Engine e(lib, 1);
    EXPECT_EQ(curated_names(e), (std::vector<std::string>{"Big", "Fine"}));
    EXPECT_EQ(e.trust_by_id().at(TrackKey(1)), 0.25);
    // Track 2 is held by the refused Dump alone, so it is absent from the map rather than present
    // with trust 0.
    EXPECT_EQ(e.trust_by_id().count(TrackKey(2)), 0u);
    EXPECT_EQ(e.trust_by_id().at(TrackKey(3)), 1.0);
}

// Three crates hold exactly tracks 1 and 2; the long name loses first, and the two-letter names
// are settled alphabetically.
TEST(EngineCrates, DuplicateMemberSetsKeepTheShortestName) {
    BridgedLibrary lib(plain_tracks(3), {crate("Warmup Long", {1, 2}), crate("Wb", {2, 1, 1}),
                                         crate("Wa", {1, 2}), crate("Other", {3})});
    Engine e(lib, 1);
    // Ordered by name length then name; "Wb" repeats an id but holds the same set as "Wa".
    EXPECT_EQ(curated_names(e), (std::vector<std::string>{"Wa", "Other"}));
}

TEST(EngineCrates, TrustAndHomeCrates) {
    BridgedLibrary lib(plain_tracks(4), {crate("Loose", {1, 2}, 300), crate("Tight", {1}, 40),
                                         crate("Peak Time", {3}, 30), crate("Peak", {3, 4}, 30)});
    Engine e(lib, 1);
    // The best crate counts, not the sum or the first one: Tight with 40 entries weighs 1, Loose
    // with 300 about 0.59.
    EXPECT_EQ(e.trust_by_id().at(TrackKey(1)), 1.0);
    EXPECT_EQ(e.home_crate(*lib.find(1)), "Tight");
    EXPECT_DOUBLE_EQ(e.trust_by_id().at(TrackKey(2)), crate_weight(300));
    EXPECT_EQ(e.home_crate(*lib.find(2)), "Loose");
    EXPECT_EQ(e.home_crate(*lib.find(3)), "Peak");  // equal weight: shorter full name
    EXPECT_EQ(e.trusted_ids().size(), 4u);
    EXPECT_EQ(e.full_trust_count(), 3u);
}

TEST(EngineCrates, NoCratesMeansNoTrust) {
    BridgedLibrary lib(plain_tracks(2), {});
    Engine e(lib, 1);
    EXPECT_TRUE(e.curated().empty());
    EXPECT_TRUE(e.trust_by_id().empty());
    EXPECT_EQ(e.home_crate(*lib.find(1)), "");
}

TEST(EngineCrates, MergedAssetIdsCountForTheirTrack) {
    auto tracks = plain_tracks(2);
    // Reports ids 1, 50 and 2 for track 1 and none for the other track. Id 50 has no track of its
    // own, so the Dupes crate reaches the library through track 1.
    auto merged = [](const library::EngineTrack& t,
                     const std::function<void(const TrackKey&)>& visit) {
        if (t.id == TrackKey(1))
            for (const TrackKey& id : {TrackKey(1), TrackKey(50), TrackKey(2)}) visit(id);
    };
    BridgedLibrary lib(tracks, {crate("Dupes", {50}, 10), crate("Own", {2}, 10)});
    Engine e(lib, 1, nullptr, core::system_clock(), merged);
    EXPECT_EQ(e.trust_by_id().at(TrackKey(1)), 1.0);
    EXPECT_EQ(e.home_crate(*lib.find(1)), "Dupes");
    // Track 1 also lists 2 as merged, but a track's own id always leads to itself.
    EXPECT_EQ(e.home_crate(*lib.find(2)), "Own");
    EXPECT_EQ(*e.crate_members("Dupes"), (IdSet{1}));
}

TEST(EngineCrates, CrateMembersAndHolders) {
    auto tracks = plain_tracks(3);
    tracks[2]->is_missing = true;
    // Passed among all crates but not among those offered for curation, so it can still be asked
    // about without giving trust.
    Crate big = crate("All", {1, 2, 3}, 2000);
    Crate gig = crate("2024-05-01 Club", {2, 1}, 0, "Gigs > 2024-05-01 Club");
    BridgedLibrary lib(tracks, {gig}, std::vector<Crate>{big, crate("Gone", {3}), gig});
    Engine e(lib, 1);
    // An unknown crate gives nullopt; a known one whose tracks are all missing gives an empty set.
    EXPECT_EQ(e.crate_members("Nope"), std::nullopt);
    EXPECT_EQ(*e.crate_members("Gone"), IdSet{});
    EXPECT_EQ(*e.crate_members("Gigs > 2024-05-01 Club"), (IdSet{1, 2}));
    // Curated crates first, then fewer entries first.
    EXPECT_EQ(e.crates_holding(1), (std::vector<std::string>{"Gigs > 2024-05-01 Club", "All"}));
    EXPECT_TRUE(e.crates_holding(3).empty());
    EXPECT_EQ(e.tracks().size(), 2u);
}

TEST(EngineCandidates, TempoWindowsAndIndexEdges) {
    std::vector<library::TrackPtr> v;
    const double bpms[] = {144.9, 145.0, 112.0, 111.9, 256.0, 64.0, 100.0};
    int id = 1;
    for (double b : bpms) v.push_back(track({id++, "x", "", "", b, "8A"}));
    v.push_back(track({id++, "x", "", "", std::nullopt, "8A"}));
    BridgedLibrary lib(v, {});
    Engine e(lib, 1);
    std::vector<double> got;
    for (const auto& t : e.candidates(128.0)) got.push_back(*t->bpm);
    // Sorted by tempo inside the main window, which holds 112.0 but not 145.0; double tempo
    // follows, then half tempo.
    EXPECT_EQ(got, (std::vector<double>{112.0, 144.9, 256.0, 64.0}));
    // Without a usable tempo there is nothing to centre a window on, so all tracks are returned,
    // the one lacking a tempo included; 0 is treated the same way.
    EXPECT_EQ(e.candidates(std::nullopt).size(), 8u);
    EXPECT_EQ(e.candidates(0.0).size(), 8u);
}

TEST(EngineDescribe, Line) {
    std::vector<library::TrackPtr> v;
    // Every fourth track has 0 plays: 1500 / 4 = 375, or 25%.
    for (int i = 1; i <= 1500; ++i)
        v.push_back(track({i, "a", "", "", 120, "1A", i % 4 == 0 ? 0 : 2}));
    std::vector<TrackKey> ids;
    for (int i = 1; i <= 200; ++i) ids.emplace_back(i);
    // Small's 50 tracks are also in Wide, so 200 are covered, not 250. Wide's 200 entries lie past
    // the 60 that still give full trust, which leaves Small's 50.
    BridgedLibrary lib(v, {crate("Small", {ids.begin(), ids.begin() + 50}), crate("Wide", ids)});
    Engine e(lib, 1);
    EXPECT_EQ(e.describe(),
              "1,500 playable tracks \xC2\xB7 375 never played (25%) \xC2\xB7 2 curated crates "
              "covering 200 tracks (50 at full trust)");
    // With no tracks the share is given as 0% instead of being divided by zero.
    BridgedLibrary empty({}, {});
    EXPECT_EQ(Engine(empty, 1).describe(),
              "0 playable tracks \xC2\xB7 0 never played (0%) \xC2\xB7 0 curated crates covering 0 "
              "tracks (0 at full trust)");
}

}  // namespace
}  // namespace tavelo::suggest
