// score: the weighted total, the controls, the shape of the night and the reason line.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sqlite.h"
#include "lib_builder.h"
#include "suggest/engine.h"

namespace tavelo::suggest {
namespace {

using library::BridgedLibrary;
using library::TrackKey;
using library::TrackPtr;
using testing::crate;
using testing::T;
using testing::track;

constexpr std::uint64_t SEED = 7;

// A typical pair: 8A house at 128 against the 9A deep house at 130 played three times
// from the 40-entry crate Warmup.
struct Example {
    // The unweighted parts are novelty 0.24, harmonic 0.92, tempo 1.0, genre 0.72 and trust 1.0.
    // With the weights 0.22, 0.33, 0.16, 0.09 and 0.12 that gives 0.0528 + 0.3036 + 0.16 + 0.0648
    // + 0.12 = 0.7012. Changing a track or the crate here changes that constant.
    TrackPtr cur = track({1, "Cur", "", "house", 128, "8A"});
    TrackPtr cand = track({2, "Deep", "", "deep house", 130, "9A", 3});
    BridgedLibrary lib{{cur, cand}, {crate("Warmup", {2}, 40)}};
};

// Every fresh engine with SEED draws the same first jitter; the example's total is 0.7012.
double first_jitter() {
    Example ex;
    Engine e(ex.lib, SEED);
    // What is left after taking off the known total is the jitter, so this holds only while 0.7012
    // matches the example above.
    return e.score(*ex.cur, ex.cand)->score - 0.7012;
}

// The first score of a fresh engine, without its jitter.
double bare(const BridgedLibrary& lib, const TrackPtr& cur, const TrackPtr& cand,
            const std::function<void(Engine&)>& setup = {}) {
    // The engine must be new, because its first draw has to be the one first_jitter() measured.
    // The setup runs before the score and must not score anything itself, or the subtraction would
    // take off the wrong jitter.
    Engine e(lib, SEED);
    if (setup) setup(e);
    auto s = e.score(*cur, cand);
    // A pair that gets no score becomes -1000, far from any real total, instead of an empty result
    // being dereferenced.
    return s ? s->score - first_jitter() : -1000.0;
}

TEST(EngineScore, TotalAndReasonOfATypicalPair) {
    Example ex;
    Engine e(ex.lib, SEED);
    auto s = e.score(*ex.cur, ex.cand);
    ASSERT_TRUE(s);
    // The jitter may be zero, so the lower bound allows for rounding, while the upper bound is
    // exclusive.
    EXPECT_GE(s->score, 0.7012 - 1e-12);
    EXPECT_LT(s->score, 0.7012 + JITTER_MAX);
    EXPECT_EQ(s->reason,
              "played 3x \xC2\xB7 +1 on the wheel \xC2\xB7 130 BPM \xC2\xB7 Deep House \xC2\xB7 "
              "from Warmup");
    EXPECT_EQ(s->key_why, "+1 on the wheel");
    EXPECT_EQ(s->crate_why, "Warmup");
    EXPECT_EQ(s->move_why, "");
    EXPECT_FALSE(s->wildcard || s->goto_);
    // The parts are the raw values before weighting, compared exactly.
    const std::map<std::string, double> parts{
        {"novelty", 0.24}, {"harmonic", 0.92}, {"tempo", 1.0}, {"genre", 0.72}, {"trust", 1.0}};
    EXPECT_EQ(s->parts, parts);
    EXPECT_EQ(s->track, ex.cand);
}

TEST(EngineScore, TempoThatDoesNotFitGivesNothingAndDrawsNothing) {
    auto cur = track({1, "a", "", "house", 130, "8A"});
    auto slow = track({2, "b", "", "house", 91, "8A"});  // 30 % slower, no octave relation
    BridgedLibrary lib({cur, slow}, {});
    Engine e(lib, SEED);
    EXPECT_FALSE(e.score(*cur, slow));
    Example ex;  // the generator was not advanced: the next score has the first jitter
    // This library has no crates, so the example loses its trust term and scores 0.5812 plus
    // jitter. Adding 0.12 brings it back to 0.7012, and the rest equals the first jitter only if
    // the refused pair drew nothing.
    EXPECT_NEAR(e.score(*ex.cur, ex.cand)->score - 0.7012 + 0.12 /* no trust here */,
                first_jitter(), 1e-12);
}

TEST(EngineScore, GenreTable) {
    struct Case {
        std::string a_genre, b_genre, b_detail;
        double g;
        std::string reason;
    };
    // Case and outer spaces do not count, a shared word gives 0.72 and a missing genre gives 0.4
    // without a reason. A genre detail replaces the genre in the reason and here lowers an equal
    // genre to 0.55. "electronic" and "dance" are both filler words, so they share nothing and
    // count as a jump.
    const std::vector<Case> cases = {
        {"techno", "ambient", "", 0.15, "Ambient (genre jump)"},
        {"house", " House ", "", 1.0, "House"},
        {"house", "Afro-House", "", 0.72, "Afro-House"},
        {"r&b", "R&B", "neo soul", 0.55, "Neo Soul"},
        {"", "house", "", 0.4, ""},
        {"electronic", "dance", "", 0.15, "Dance (genre jump)"},
        {"80s disco", "80s disco", "", 1.0, "80S Disco"},
    };
    for (const auto& c : cases) {
        auto cur = track({1, "a", "", c.a_genre, 124, ""});
        auto cand = track({2, "b", "", c.b_genre, 124, ""});
        cand->genre_detail = c.b_detail;
        BridgedLibrary lib({cur, cand}, {});
        Engine e(lib, SEED);
        auto s = e.score(*cur, cand);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->parts.at("genre"), c.g) << c.b_genre;
        // The tracks have no key, so the reason goes straight from the play count to the tempo.
        std::string want = "never played";
        if (!c.reason.empty())
            want += std::string(REASON_SEP) + "124 BPM" + std::string(REASON_SEP) + c.reason;
        else
            want += std::string(REASON_SEP) + "124 BPM";
        EXPECT_EQ(s->reason, want);
        // A genre value of 0.2 or less costs a penalty on top of its low weighted part. For techno
        // to ambient the sum is 0.22 + 0.1155 + 0.16 + 0.0135 = 0.509 before the penalty; 0.35 is
        // the harmonic value of an unknown key.
        double clash = c.g <= 0.2 ? GENRE_CLASH_PENALTY : 0.0;
        EXPECT_NEAR(s->score - first_jitter(), 0.22 + 0.33 * 0.35 + 0.16 + 0.09 * c.g - clash,
                    1e-12)
            << c.b_genre;
    }
}

TEST(EngineScore, LeanBendsNoveltyAndTrust) {
    auto cur = track({1, "a", "", "house", 124, "8A"});
    auto fresh = track({2, "b", "", "house", 124, "9A", 0});
    auto six = track({3, "c", "", "house", 124, "8A", 6});
    BridgedLibrary lib({cur, fresh, six}, {crate("Box", {2, 3}, 10)});
    // Both sides of each difference below use the same track and the same jitter, so what remains
    // is the effect of the lean alone.
    auto at = [&](const TrackPtr& t, int lean) {
        return bare(lib, cur, t, [&](Engine& e) { e.set_controls(lean); });
    };
    const double h = 0.92;
    // Trust moves by 0.03 per step against the lean, here -0.06. A positive lean also adds 0.22 ×
    // lean/2 × novelty × harmonic, here 0.22 × 1 × 1 × 0.92 = 0.2024, so the change is +0.1424.
    EXPECT_NEAR(at(fresh, 2) - at(fresh, 0), -0.06 + 0.22 * h, 1e-12);
    // At -2 an unplayed track loses its whole novelty term of 0.22, while trust gains 0.06.
    EXPECT_NEAR(at(fresh, -2) - at(fresh, 0), +0.06 - 0.22, 1e-12);
    // Six plays have novelty 0.12, worth 0.0264. At -2 that term gives way to 0.1056, so a
    // well-played track gains 0.1392 in total.
    EXPECT_NEAR(at(six, -2) - at(six, 0), +0.06 + 0.1056 - 0.0264, 1e-12);
    EXPECT_NEAR(at(six, 1) - at(six, 0), -0.03 + 0.22 * 0.5 * 0.12 * 1.0, 1e-12);
}

TEST(EngineControls, LeanIsCoercedAndClamped) {
    struct Case {
        nlohmann::json in;
        int want;
    };
    // Numbers are cut toward zero and then clamped to -2..2. Text counts only if it is a whole
    // number, with spaces around it allowed, so "1.5" gives 0 while a number too long for an
    // integer still clamps to 2.
    const std::vector<Case> cases = {
        {5, 2},     {"x", 0},     {1.9, 1},     {-1.9, -1}, {"2", 2},
        {-7, -2},   {nullptr, 0}, {" -1 ", -1}, {"1.5", 0}, {"99999999999999999999", 2},
        {1e300, 2}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(coerce_lean(c.in), c.want) << c.in.dump();
    BridgedLibrary lib({}, {});
    Engine e(lib, 1);
    // The setter clamps as well, so a caller that skips coerce_lean cannot push the lean out of
    // range.
    e.set_controls(5, true);
    EXPECT_EQ(e.lean(), 2);
    EXPECT_TRUE(e.lift());
}

TEST(EngineScore, LiftAsksForRisingEnergy) {
    auto cur = track({1, "a", "", "house", 124, "8A"});
    struct Case {
        double bpm;
        std::string key;
        double delta;
        std::string first_reason;
    };
    // From 8A at 124, 3A is seven places up and earns the key lift, while 7A is one down and
    // costs. At 130 (+6 BPM, 4.8 %) the tempo bonus still applies; at 131 (+7 BPM, 5.6 %) it is
    // gone.
    const std::vector<Case> cases = {
        {126, "3A", LIFT_KEY_UP + LIFT_BPM_UP, "lifts the energy"},
        {124, "7A", -LIFT_KEY_DOWN, "never played"},
        {130, "8A", LIFT_BPM_UP, "a touch faster"},
        {131, "8A", 0.0, "never played"},
        {120, "8A", -LIFT_BPM_DOWN, "never played"},
        {126, "9B", LIFT_BPM_UP, "a touch faster"},  // other letter: no key lift
    };
    for (const auto& c : cases) {
        auto cand = track({2, "b", "", "house", c.bpm, c.key});
        BridgedLibrary lib({cur, cand}, {});
        double on = bare(lib, cur, cand, [](Engine& e) { e.set_controls(0, true); });
        double off = bare(lib, cur, cand);
        EXPECT_NEAR(on - off, c.delta, 1e-12) << c.key << " " << c.bpm;
        Engine e(lib, SEED);
        e.set_controls(0, true);
        // rfind with position 0 can match only at the start, so a result of 0 means the reason
        // begins with this text. A lift reason comes before the play count.
        EXPECT_EQ(e.score(*cur, cand)->reason.rfind(c.first_reason, 0), 0u) << c.key;
    }
}

TEST(EngineScore, VerdictsCount) {
    auto cur = track({1, "a", "", "house", 124, "8A"});
    auto cand = track({2, "b", "", "house", 124, "8A"});
    BridgedLibrary lib({cur, cand}, {});
    const double none = bare(lib, cur, cand);
    // Ratings are keyed by the id as text. A verdict the engine does not know, such as "meh",
    // changes nothing.
    for (const auto& [verdict, delta] : std::vector<std::pair<std::string, double>>{
             {"yes", 0.12}, {"no", -0.45}, {"maybe", 0.03}, {"meh", 0.0}}) {
        // A lambda cannot portably capture a structured binding in C++17, so the verdict gets an
        // ordinary name first.
        const std::string& v = verdict;
        double got = bare(lib, cur, cand, [&](Engine& e) { e.ratings["2"] = v; });
        EXPECT_NEAR(got - none, delta, 1e-12) << verdict;
    }
    Engine e(lib, SEED);
    e.ratings["2"] = "yes";
    EXPECT_EQ(
        e.score(*cur, cand)->reason.rfind("you asked for it more often \xC2\xB7 never played", 0),
        0u);
}

// A library where tracks 11.. are played to shape the night, and 1 is the current track.
struct Night {
    // Members are destroyed in reverse order, so the engine goes before the library and the clock
    // it was built with. Keep this order.
    core::FakeClock clock;
    std::vector<TrackPtr> tracks;
    std::unique_ptr<BridgedLibrary> lib;
    std::unique_ptr<Engine> engine;

    explicit Night(const std::vector<std::string>& played_keys, std::string cur_key = "8A") {
        tracks.push_back(track({1, "cur", "", "house", 124, cur_key}));
        tracks.push_back(track({2, "same", "", "house", 124, "8A"}));
        tracks.push_back(track({3, "up", "", "house", 124, "9A"}));
        tracks.push_back(track({4, "up-other-letter", "", "house", 124, "9B"}));
        tracks.push_back(track({5, "down", "", "house", 124, "7A"}));
        for (std::size_t i = 0; i < played_keys.size(); ++i)
            tracks.push_back(
                track({static_cast<std::int64_t>(11 + i), "p", "", "house", 124, played_keys[i]}));
        lib = std::make_unique<BridgedLibrary>(tracks, std::vector<library::Crate>{});
        engine = std::make_unique<Engine>(*lib, SEED, nullptr, clock);
        // Plays are five minutes apart, well below the pause that starts a new set, so the whole
        // list counts as one run.
        for (std::size_t i = 0; i < played_keys.size(); ++i) {
            engine->mark_played(static_cast<std::int64_t>(11 + i));
            clock.advance(300);
        }
    }
    double bare_score(int id) {
        // The night's own engine would draw a new jitter for each score. Replaying its list into a
        // new engine keeps the order and the keys, and makes the first draw the known one. The
        // replayed plays share one clock time, so use this for key effects and not for timing.
        Engine fresh(*lib, SEED, nullptr, clock);  // same night, fresh generator
        for (const auto& k : engine->played_tonight()) fresh.mark_played(k);
        return fresh.score(*tracks[0], lib->find(id))->score - first_jitter();
    }
};

TEST(EngineNight, MonotonyAfterThreeInOneKey) {
    // The calm night is the baseline without a run of three. The candidates are the same in both
    // nights, so their other parts cancel out.
    Night calm({"5A", "8A"}), run({"8A", "8A", "8A"});
    EXPECT_EQ(run.engine->same_key_streak(), 3);
    EXPECT_NEAR(run.bare_score(2) - calm.bare_score(2), -MONOTONY_PENALTY, 1e-12);
    // Leaving the repeated key is rewarded with half of what staying in it costs.
    EXPECT_NEAR(run.bare_score(3) - calm.bare_score(3), MONOTONY_PENALTY / 2, 1e-12);
    auto s = run.engine->score(*run.tracks[0], run.lib->find(3));
    EXPECT_EQ(s->reason.rfind("moves the set on (3 in 8A) \xC2\xB7 never played", 0), 0u);
    EXPECT_EQ(s->move_why, "moves the set on");
}

TEST(EngineNight, MomentumFollowsTheDrift) {
    // 5A, 6A, 7A climbs one place at a time. In the flat night 3A to 9A and back is six places
    // each way and gives no direction, and its last key is not a streak, so no monotony penalty
    // disturbs the comparison.
    Night drift({"5A", "6A", "7A"}, "7A"), flat({"3A", "3A", "9A", "3A"}, "7A");
    EXPECT_EQ(drift.engine->drift(), 1);
    EXPECT_EQ(flat.engine->drift(), 0);
    EXPECT_NEAR(drift.bare_score(2) - flat.bare_score(2), MOMENTUM_BONUS, 1e-12);  // 7A -> 8A
    EXPECT_NEAR(drift.bare_score(5) - flat.bare_score(5), 0.0, 1e-12);             // 7A -> 7A
    // 9A to 8A sets the direction downward, and the leap to 1B does not undo it.
    Night down({"9A", "8A", "1B"}, "7A");
    EXPECT_EQ(down.engine->drift(), -1);
}

TEST(EngineNight, KeylessTrackLeavesTheStreak) {
    // The fourth play has no key. It is left out of the key run instead of breaking it, so the
    // streak stays at three.
    Night n({"8A", "8A", "8A", ""}, "");
    EXPECT_EQ(n.engine->key_run().size(), 3u);
    EXPECT_EQ(n.engine->same_key_streak(), 3);
    Night calm({"5A"}, "");
    // The current track has no key, so there is no move to judge. Even 9A and 7A, which leave the
    // streak, take the full penalty instead of a bonus.
    for (int id : {2, 3, 5})
        EXPECT_NEAR(n.bare_score(id) - calm.bare_score(id), -MONOTONY_PENALTY, 1e-12) << id;
}

TEST(EngineNight, SetsAndNights) {
    core::FakeClock clock(1'700'000'000.0);
    std::vector<TrackPtr> v{track({1, "a", "", "", 124, "8A"}), track({2, "b", "", "", 124, "9A"}),
                            track({3, "c", "", "", 124, "9A"})};
    BridgedLibrary lib(v, {});
    Engine e(lib, SEED, nullptr, clock);
    EXPECT_EQ(e.minutes_in(), 0.0);
    e.mark_played(1);
    const double first = clock.now();
    clock.advance(50 * 60);
    e.mark_played(2);
    EXPECT_EQ(e.set_started(), first + 3000);  // a pause of 50 minutes starts a new set
    // A new set does not start a new night: both tracks still count as played tonight.
    EXPECT_EQ(e.played_tonight(), (std::vector<TrackKey>{1, 2}));
    clock.advance(10 * 60);
    EXPECT_DOUBLE_EQ(e.minutes_in(), 10.0);
    e.mark_played(1);  // again: only the times move
    EXPECT_EQ(e.played_tonight().size(), 2u);
    // Track 3 comes 54 minutes after track 2 but 44 minutes after the replay of track 1. The set
    // goes on because the replay moved the time of the last play, and minutes_in() reaches 10 + 44
    // = 54.
    clock.advance(44 * 60);
    e.mark_played(3);
    EXPECT_DOUBLE_EQ(e.minutes_in(), 54.0);
    // Seven hours without a play end the night, so the played list and the key run start again
    // with this track.
    clock.advance(7 * 3600);
    e.mark_played(2);  // a new night
    EXPECT_EQ(e.played_tonight(), (std::vector<TrackKey>{2}));
    EXPECT_EQ(e.key_run(), (std::vector<std::string>{"9A"}));
    EXPECT_DOUBLE_EQ(e.minutes_in(), 0.0);
    e.reset_session();
    EXPECT_TRUE(e.played_tonight().empty());
    EXPECT_FALSE(e.set_started());
}

class StoreTest : public ::testing::Test {
  protected:
    // The process id and the test name keep databases apart when tests run side by side.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("tavelo-suggest-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(StoreTest, LearnedRiskAndCurveJoinTheScore) {
    learn::Store store(dir / "t.db", "serato");
    learn::Risk risk;
    risk.base = 0.2;
    risk.samples = 40;
    risk.by_genre_pair["house>techno"] = 0.5;
    risk.by_bpm_move["small-up"] = 0.3;
    risk.by_genre_pair["house>house"] = 0.02;
    store.put("risk", risk.to_json());
    // The curve is flat at 128, so the expected tempo does not depend on the point in the set.
    learn::SetCurve curve{{128, 128, 128, 128, 128, 128, 128, 128, 128, 128}, 6, 60};
    store.put("curve", curve.to_json());
    // The verdict goes into the store and must come back through the engine's constructor as
    // ratings["3"].
    store.rate(3, "no");

    core::FakeClock clock;
    auto cur = track({1, "a", "", "house", 126, "8A"});
    auto risky = track({2, "b", "", "techno", 128, "8A"});
    auto kept = track({3, "c", "", "house", 140, "8A"});
    BridgedLibrary lib({cur, risky, kept}, {});
    Engine e(lib, SEED, &store, clock);
    ASSERT_TRUE(e.risk() && e.curve());
    EXPECT_EQ(e.ratings.at("3"), "no");
    e.mark_played(1);

    // The terms written out below add up to 0.4135.
    auto s = e.score(*cur, risky);
    // 0.22 + 0.33 + 0.16 + 0.09·0.15 - 0.22 (clash) - 0.14·1.0 (risk) + 0.1·0.5 (curve fit 1)
    EXPECT_NEAR(s->score - first_jitter(), 0.22 + 0.33 + 0.16 + 0.09 * 0.15 - 0.22 - 0.14 + 0.05,
                1e-12);
    EXPECT_EQ(
        s->reason,
        "never played \xC2\xB7 same key \xC2\xB7 128 BPM \xC2\xB7 Techno (genre jump) "
        "\xC2\xB7 right for this point in the set \xC2\xB7 this genre jump usually gets pulled");
    // The first engine has used its first draw, so the second pair needs a new one for
    // first_jitter() to fit.
    Engine e2(lib, SEED, &store, clock);
    e2.mark_played(1);
    auto k = e2.score(*cur, kept);
    // house>house kept: boost (0.2 - 0.02) / 0.2 = 0.9; tempo 11.1 % off the curve's 128.
    double fit = std::max(0.0, 1 - (12.0 / 128.0) / 0.1);
    // 140 is 12 BPM, or 9.375 %, above the curve's 128, so the fit is 0.0625 and the curve term is
    // 0.1 × (0.0625 - 0.5) = -0.04375. The step of 11.1 % from the current 126 gives the tempo
    // value 0.34, and -0.45 is the stored "no". The sum is 0.27265.
    EXPECT_NEAR(k->score - first_jitter(),
                0.22 + 0.33 + 0.16 * 0.34 + 0.09 - 0.45 + 0.08 * 0.9 + 0.1 * (fit - 0.5), 1e-12);
    EXPECT_EQ(k->reason,
              "never played \xC2\xB7 same key \xC2\xB7 +14 BPM \xC2\xB7 House \xC2\xB7 "
              "this genre jump usually gets kept");
}

TEST_F(StoreTest, DamagedStoreIsLoggedAndSkipped) {
    {
        // This block closes the store before the database is opened directly.
        learn::Store store(dir / "t.db", "serato");
        store.rate(5, "yes");
    }
    {
        core::Db db((dir / "t.db").string(), core::Db::Mode::ReadWriteCreate);
        // Writing past the store's own put() is what gets text that is not JSON under the
        // profile's risk key.
        db.exec("INSERT INTO kv (k, v) VALUES ('serato:risk', '{not json')");
    }
    learn::Store store(dir / "t.db", "serato");
    BridgedLibrary lib({track({1, "a", "", "", 124, "8A"})}, {});
    ::testing::internal::CaptureStdout();
    // Loading happens in the constructor, so the capture needs to cover just this line.
    Engine e(lib, SEED, &store);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("  (learning store didn't load, scoring without it: parse_error: ", 0), 0u)
        << out;
    EXPECT_FALSE(e.risk());
    // The stored "yes" for track 5 was readable, yet it is not kept: one broken entry makes the
    // engine go without the whole store.
    EXPECT_TRUE(e.ratings.empty());
}

}  // namespace
}  // namespace tavelo::suggest
