// The suggestion round: places, caps, what is kept out, the special place, offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "generated_library.h"
#include "lib_builder.h"
#include "library/unicode_text.h"
#include "suggest/engine.h"

namespace tavelo::suggest {
namespace {

using library::BridgedLibrary;
using library::TrackKey;
using library::TrackPtr;
using testing::crate;
using testing::T;
using testing::track;

// Keeps the order of the list, so comparing two results also compares the places.
std::vector<TrackKey> ids_of(const std::vector<Suggestion>& list) {
    std::vector<TrackKey> out;
    for (const auto& s : list) out.push_back(s.track->id);
    return out;
}

// Both rounds, to show the rule holds on either path.
using Round = std::vector<Suggestion> (Engine::*)(const TrackKey&, int, bool, std::string_view);
// A call through a member pointer gets no default arguments, so tests looping over this array pass
// all four. Both functions must keep exactly this signature.
const Round ROUNDS[] = {&Engine::suggest, &Engine::suggest_reference};

// Key 99 is in neither track, so the round has nothing to start from: it returns an empty list and
// must not add the unknown key to the tracks played tonight.
TEST(EngineRound, UnknownCurrentGivesNothingAndMarksNothing) {
    BridgedLibrary lib({track({1, "a", "", "", 124, "8A"}), track({2, "b", "", "", 124, "8A"})},
                       {});
    for (Round round : ROUNDS) {
        Engine e(lib, 1);
        EXPECT_TRUE((e.*round)(99, 5, true, "").empty());
        EXPECT_TRUE(e.played_tonight().empty());
    }
}

// Three candidates for five places. Track 2 has the same plays, key and tempo as the go-to in
// GotoLib, yet it must come without a mark, because the list is not even full.
TEST(EngineRound, FewCandidatesAreAllListedWithoutSpecialPlace) {
    BridgedLibrary lib(
        {track({1, "cur", "", "house", 124, "8A"}), track({2, "a", "", "house", 124, "8A", 7}),
         track({3, "b", "", "house", 124, "9A"}), track({4, "c", "", "house", 125, "8B"})},
        {});
    for (Round round : ROUNDS) {
        Engine e(lib, 1);
        auto list = (e.*round)(1, 5, true, "");
        ASSERT_EQ(list.size(), 3u);
        for (const auto& s : list) EXPECT_FALSE(s.wildcard || s.goto_);
    }
}

// One track per artist, whatever the case of the artist's name (also outside ASCII); tracks
// without an artist may all be listed.
TEST(EngineRound, AnArtistCountsOnceWhateverItsCase) {
    // The eight candidates hold exactly five listable entries: one of three ABBA spellings, one of
    // two Björk spellings, both tracks without an artist, and Other. Asking for five therefore
    // fails if a spelling slips through twice or if the empty artist is treated as one name.
    BridgedLibrary lib(
        {track({1, "cur", "", "house", 124, "8A"}), track({2, "ABBA", "", "house", 124, "8A"}),
         track({3, "Abba", "", "house", 124, "8A"}), track({4, "abba", "", "house", 124, "9A"}),
         track({5, "Bj\xC3\xB6rk", "", "house", 124, "8A"}),
         track({6, "BJ\xC3\x96RK", "", "house", 124, "8A"}), track({7, "", "", "house", 124, "8A"}),
         track({8, "", "", "house", 124, "9A"}), track({9, "Other", "", "house", 124, "8B"})},
        {});
    for (Round round : ROUNDS) {
        Engine e(lib, 1);
        auto list = (e.*round)(1, 5, false, "");
        ASSERT_EQ(list.size(), 5u);
        std::multiset<std::string> artists;
        for (const auto& s : list) artists.insert(library::detail::to_lower(s.track->artist));
        // A multiset, since the empty name has to appear twice; a plain set would hide the loss of
        // one of them.
        EXPECT_EQ(artists, (std::multiset<std::string>{"", "", "abba", "bj\xC3\xB6rk", "other"}));
    }
}

// Six strong tracks of one home crate and weaker ones elsewhere.
struct OneCrate {
    // Track 1 is the current one and belongs to the crate itself, which gives the round its home
    // crate. Tracks 8 to 30 differ in genre, tempo and key and are in no crate, so they rank lower
    // but are not bound by the crate cap.
    std::vector<TrackPtr> v;
    std::unique_ptr<BridgedLibrary> lib;
    OneCrate() {
        v.push_back(track({1, "cur", "", "house", 124, "8A"}));
        for (int i = 2; i <= 7; ++i)
            v.push_back(
                track({i, "Home " + std::to_string(i), "", "house", 124, i % 2 ? "8A" : "9A"}));
        for (int i = 8; i <= 30; ++i)
            v.push_back(track({i, "Other " + std::to_string(i), "", "techno", 131, "3B"}));
        lib = std::make_unique<BridgedLibrary>(
            v, std::vector<library::Crate>{crate("Home", {1, 2, 3, 4, 5, 6, 7}, 20)});
    }
};

TEST(EngineRound, HomeCratePickFirstAndCapsOnlyInTheFirstPass) {
    OneCrate oc;
    for (Round round : ROUNDS) {
        Engine e(*oc.lib, 3);
        auto list = (e.*round)(1, 5, true, "");
        ASSERT_EQ(list.size(), 5u);
        EXPECT_EQ(list[0].crate_why, "Home");
        // Cap 2 per crate: the first pass takes the home pick and one more, then the weaker
        // tracks of no crate fill the regular places.
        int from_home = 0;
        // Only the first four places are counted, because the fifth may be the special place,
        // which is picked by other rules.
        for (int i = 0; i < 4; ++i)
            from_home += list[static_cast<std::size_t>(i)].crate_why == "Home";
        EXPECT_EQ(from_home, 2);
        for (int i = 2; i < 4; ++i)
            EXPECT_EQ(list[static_cast<std::size_t>(i)].track->genre, "techno");
    }
    // Without any other candidates the second pass fills the places from the same crate.
    std::vector<TrackPtr> only_home(oc.v.begin(), oc.v.begin() + 7);
    BridgedLibrary lib(only_home, {crate("Home", {1, 2, 3, 4, 5, 6, 7}, 20)});
    for (Round round : ROUNDS) {
        Engine e(lib, 3);
        auto list = (e.*round)(1, 5, true, "");
        ASSERT_EQ(list.size(), 5u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(list[static_cast<std::size_t>(i)].crate_why, "Home");
    }
}

// Plays through 60 rounds on a generated library and checks after each that the list rules still
// hold as the set of played tracks grows.
TEST(EngineRound, ListRulesHoldOverANight) {
    auto g = testing::generate_library(2500, 5);
    for (Round round : ROUNDS) {
        core::FakeClock clock;
        Engine e(*g.lib, 5, nullptr, clock);
        for (const auto& [id, v] : g.ratings) e.ratings[id] = v;
        TrackKey current = g.lib->all_tracks()[3]->id;
        std::set<std::string> played_recordings;
        for (int r = 0; r < 60; ++r) {
            clock.advance(240);
            // Recorded before the round, so the current track is barred from its own list as well.
            // The comparison uses the recording identity rather than the id, so another copy of a
            // played recording counts as played too.
            played_recordings.insert(recording_identity(*g.lib->find(current)));
            auto list = (e.*round)(current, 5, true, "");
            ASSERT_FALSE(list.empty());
            EXPECT_LE(list.size(), 5u);
            std::set<std::string> artists;
            for (std::size_t i = 0; i < list.size(); ++i) {
                const Suggestion& s = list[i];
                auto a = library::detail::to_lower(s.track->artist);
                if (!a.empty()) {
                    EXPECT_TRUE(artists.insert(a).second) << "artist twice: " << a;
                }
                EXPECT_FALSE(played_recordings.count(recording_identity(*s.track)))
                    << "played tonight";
                // Verdicts are stored under the text form of the id, and a track without an entry
                // is simply unrated.
                auto v = e.ratings.find(s.track->id.text());
                EXPECT_FALSE(v != e.ratings.end() && v->second == "no");
                if (s.goto_ || s.wildcard) {
                    EXPECT_EQ(i, list.size() - 1) << "special place is last";
                }
                if (s.wildcard) {
                    EXPECT_TRUE(s.reason.ends_with(" \xC2\xB7 wildcard"));
                }
                if (s.goto_) {
                    // rfind with start position 0 can match only at the beginning, so this tests
                    // for a prefix.
                    EXPECT_EQ(s.reason.rfind("your go-to \xC2\xB7 ", 0), 0u);
                }
            }
            // Moves through the places from round to round, so that the special place at the end
            // also gets played: with five entries, round 4 takes the last one and round 5 the
            // first again.
            current = list[static_cast<std::size_t>(r) % list.size()].track->id;
        }
    }
}

TEST(EngineRound, CrateFilterAndAvoidList) {
    auto g = testing::generate_library(2000, 9);
    // Used only to look up the crate's members; each round below gets a fresh engine with no
    // history.
    Engine probe(*g.lib, 1);
    auto members = probe.crate_members(g.crate_names[0]);
    // Two conditions: the crate name is known, and the crate has tracks. With an empty set the
    // filter test below would have nothing to list.
    ASSERT_TRUE(members && !members->empty());
    for (Round round : ROUNDS) {
        Engine e(*g.lib, 2);
        e.set_controls(0, false, members);
        TrackKey cur = g.lib->all_tracks()[0]->id;
        for (int r = 0; r < 10; ++r) {
            auto list = (e.*round)(cur, 5, true, "");
            for (const auto& s : list) EXPECT_TRUE(members->count(s.track->id));
            // Played tracks drop out, so a small crate can run dry before ten rounds are over;
            // list[0] needs an entry.
            if (list.empty()) break;
            cur = list[0].track->id;
        }
        // As a crate filter an empty set lets nothing through, unlike nullopt, which means no
        // filter at all. As an avoid list an empty set bars nothing.
        e.set_controls(0, false, IdSet{});
        EXPECT_TRUE((e.*round)(cur, 5, true, "").empty());
        e.set_controls(0, false, std::nullopt, IdSet{});  // an empty avoid list lets all through
        auto all = (e.*round)(cur, 5, true, "");
        ASSERT_FALSE(all.empty());
        // Bars the very track that has just led the unfiltered list for the same current track, so
        // its absence is due to the avoid list.
        e.set_controls(0, false, std::nullopt, IdSet{all[0].track->id});
        auto again = (e.*round)(cur, 5, true, "");
        for (const auto& s : again) EXPECT_NE(s.track->id, all[0].track->id);
    }
}

// A current track, a go-to that fits (played 7 times, same key, same tempo) and many fresh tracks.
struct GotoLib {
    std::vector<TrackPtr> v;
    std::unique_ptr<BridgedLibrary> lib;
    // The 297 fresh tracks spread over tempos 124 to 128 and two keys. They far outnumber the five
    // places, so the special place is not lost for want of candidates.
    explicit GotoLib(bool with_goto) {
        v.push_back(track({1, "cur", "", "house", 124, "8A"}));
        if (with_goto) v.push_back(track({2, "Old Friend", "", "house", 124, "8A", 7}));
        for (int i = 3; i < 300; ++i)
            v.push_back(track({i, "Fresh " + std::to_string(i), "", "house", 124.0 + (i % 5),
                               i % 3 ? "9A" : "8A"}));
        lib = std::make_unique<BridgedLibrary>(v, std::vector<library::Crate>{});
    }
};

TEST(EngineRound, SpecialPlaceByLean) {
    struct Case {
        int lean;
        bool with_goto;
        const char* want;  // "goto", "wild" or "plain"
    };
    // At lean 0 the go-to comes first and a wildcard stands in when there is none. A positive lean
    // takes the wildcard even if a go-to fits. A negative lean takes the go-to, or else leaves the
    // last place plain.
    const Case cases[] = {{0, true, "goto"},   {0, false, "wild"}, {1, true, "wild"},
                          {2, true, "wild"},   {-1, true, "goto"}, {-2, false, "plain"},
                          {-1, false, "plain"}};
    for (const auto& c : cases) {
        GotoLib gl(c.with_goto);
        for (Round round : ROUNDS) {
            Engine e(*gl.lib, 4);
            e.set_controls(c.lean);
            auto list = (e.*round)(1, 5, true, "");
            ASSERT_EQ(list.size(), 5u);
            const Suggestion& last = list.back();
            std::string got = last.goto_ ? "goto" : last.wildcard ? "wild" : "plain";
            EXPECT_EQ(got, c.want) << "lean " << c.lean << " go-to " << c.with_goto;
            if (got == "goto") {
                // Track 2 is the only one set up with plays, so no other track may take the go-to
                // place.
                EXPECT_EQ(last.track->id, TrackKey(2));
                EXPECT_EQ(last.move_why, "your go-to");
                EXPECT_EQ(last.reason.rfind(
                              "your go-to \xC2\xB7 played 7x \xC2\xB7 same key \xC2\xB7 ", 0),
                          0u);
            }
        }
    }
}

TEST(EngineRound, WildcardReachDoublesAtFullLean) {
    // 304 candidates: the 46 that clash in key rank last, below every place a lean of +1 can
    // draw from (places 4..253), but within reach at +2 (places 4..503).
    std::vector<TrackPtr> v{track({1, "cur", "", "house", 124, "8A"})};
    for (int i = 2; i < 260; ++i)
        v.push_back(track({i, "Near " + std::to_string(i), "", "house", 124, "8A"}));
    for (int i = 260; i < 306; ++i)
        v.push_back(track({i, "Far " + std::to_string(i), "", "house", 124, "3B"}));
    BridgedLibrary lib(v, {});
    // Each seed gives one wildcard, so this counts over 60 engines how often the last place went
    // to a clashing track, recognized by its key 3B.
    auto far_draws = [&](int lean) {
        int far = 0;
        for (std::uint64_t seed = 1; seed <= 60; ++seed) {
            Engine e(lib, seed);
            e.set_controls(lean);
            auto list = e.suggest(1, 5, true, "");
            EXPECT_TRUE(list.back().wildcard);
            far += list.back().track->camelot == "3B";
        }
        return far;
    };
    // With 258 near tracks ranked first, a reach ending at place 253 stays among them, so one far
    // draw is already an error. At +2 the reach goes past the end of the ranking and takes in the
    // far ones.
    EXPECT_EQ(far_draws(1), 0);
    EXPECT_GT(far_draws(2), 0);
}

TEST(EngineRound, SameSeedSameLists) {
    auto g = testing::generate_library(2000, 3);
    // Library, clock steps and starting track are the same for each call, which leaves the seed as
    // the only difference between runs.
    auto run = [&](std::uint64_t seed) {
        core::FakeClock clock;
        Engine e(*g.lib, seed, nullptr, clock);
        std::vector<std::vector<TrackKey>> lists;
        std::vector<double> scores;
        TrackKey cur = g.lib->all_tracks()[10]->id;
        for (int r = 0; r < 30; ++r) {
            clock.advance(200);
            auto list = e.suggest(cur, 5, true, "");
            // back() below needs an entry, so an empty list ends the run.
            if (list.empty()) break;
            lists.push_back(ids_of(list));
            for (const auto& s : list) scores.push_back(s.score);
            cur = list.back().track->id;
        }
        return std::make_pair(lists, scores);
    };
    auto a = run(42), b = run(42), c = run(43);
    EXPECT_EQ(a, b);
    // Two runs without a single list would also be equal, so the comparison above needs this
    // check.
    EXPECT_FALSE(a.first.empty());
    // Scores are compared rather than lists, since a different seed may shift the scores and still
    // yield the same tracks.
    EXPECT_NE(a.second, c.second);  // the jitter comes from the seed
}

// Gives each test a database directory named after the process id, so parallel test processes do
// not share one. It is removed in TearDown, after the test body has ended and its local store is
// closed.
class OfferTest : public ::testing::Test {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavelo-offer-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// Follows offers from suggestion to choice: a round with a store opens an offer, and note_play
// closes it when the played track was on the list.
TEST_F(OfferTest, OffersAndChoicesReachTheStore) {
    GotoLib gl(true);
    learn::Store store(dir / "t.db", "serato");
    Engine e(*gl.lib, 8, &store);
    auto list = e.suggest(1, 5, true, "serato");
    ASSERT_EQ(list.size(), 5u);
    EXPECT_TRUE(e.offer_id());
    EXPECT_FALSE(e.note_play(250000));  // not offered: the offer stays open
    EXPECT_TRUE(e.offer_id());
    EXPECT_TRUE(e.note_play(list[2].track->id));
    EXPECT_FALSE(e.offer_id());
    auto stats = store.pick_stats();
    EXPECT_EQ(stats.offers, 1);
    EXPECT_EQ(stats.taken, 1);
    // Ranks count from 1, so list[2] is stored as rank 3.
    EXPECT_EQ(stats.by_rank, (std::map<std::int64_t, std::int64_t>{{3, 1}}));
    EXPECT_FALSE(e.note_play(list[2].track->id));  // the offer is closed

    // A replaced offer stays without a choice; the go-to taken is counted as such.
    e.suggest(list[0].track->id, 5, true, "serato");
    // Replaces the offer opened one line earlier. Together with the first one that makes three
    // offers, of which two end with a choice.
    auto list3 = e.suggest(list[1].track->id, 5, true, "serato");
    // Either kind will do, as the go-to may already have been used up as the current track.
    ASSERT_TRUE(list3.back().goto_ || list3.back().wildcard);
    EXPECT_TRUE(e.note_play(list3.back().track->id));
    stats = store.pick_stats();
    EXPECT_EQ(stats.offers, 3);
    EXPECT_EQ(stats.taken, 2);
    // The first choice came from a regular place, so only the second one counts as special.
    EXPECT_EQ(stats.gotos_taken + stats.wildcards_taken, 1);
}

// The round still lists tracks without a store, but no offer is opened, so even playing a listed
// track reports no choice.
TEST(EngineOffers, WithoutStoreNothingIsOffered) {
    GotoLib gl(true);
    Engine e(*gl.lib, 8);
    auto list = e.suggest(1, 5, true, "");
    ASSERT_FALSE(list.empty());
    EXPECT_FALSE(e.offer_id());
    EXPECT_FALSE(e.note_play(list[0].track->id));
}

}  // namespace
}  // namespace tavelo::suggest
