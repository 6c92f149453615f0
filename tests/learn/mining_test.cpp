/*
 * Feeds hand-built play histories to the mining functions and compares the results with rates and
 * curves worked out by hand. The helpers build a neutral history in which nothing is pulled, and a
 * test then changes the few plays it is about. A transition runs from one play to the next in a
 * session, and the later play decides whether it was pulled. The scoring tests skip the mining and
 * fill the tables directly. The last test goes the whole way: mine, store, and load again.
 */
#include "learn/mining.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "temp_dir.h"

namespace tavelo::learn {
namespace {

using library::EngineTrack;
using library::HistoryEntry;

constexpr double T0 = 1'600'000'000.0;

// The defaults describe a play that is kept and moves nowhere in genre, tempo or key, so two such
// plays in a row give a neutral transition. Artist and title are derived from the id, so plays
// with different ids also differ by name unless a test overrides them.
HistoryEntry play(std::string track, double start, std::int64_t duration = 240, bool played = true,
                  std::string genre = "house", std::optional<double> bpm = 124.0,
                  std::string camelot = "8A", library::TrackKey session = 1) {
    HistoryEntry e;
    e.session_id = std::move(session);
    e.track_id = std::move(track);
    e.artist = "artist " + e.track_id;
    e.title = "title " + e.track_id;
    e.start_time = start;
    e.duration = duration;
    e.played = played;
    e.genre = std::move(genre);
    e.bpm = bpm;
    e.camelot = std::move(camelot);
    return e;
}

// n transitions in one session: n + 1 distinct tracks three minutes apart, all kept.
std::vector<HistoryEntry> chain(int n, double start = T0) {
    std::vector<HistoryEntry> out;
    // Starts are 180 seconds apart, well inside the 900 that still count as neighbours, and the
    // default duration keeps the plays clear of being pulled.
    for (int i = 0; i <= n; ++i) out.push_back(play("t" + std::to_string(i), start + 180.0 * i));
    return out;
}

EngineTrack track(library::TrackKey id, std::string genre, std::optional<double> bpm,
                  std::string camelot) {
    EngineTrack t;
    t.id = std::move(id);
    t.genre = std::move(genre);
    t.bpm = bpm;
    t.camelot = std::move(camelot);
    return t;
}

TEST(BpmBucket, ByPercentChange) {
    struct Case {
        std::optional<double> a, b;
        const char* bucket;
    };
    // The change is relative to the first tempo: 128 to 131 is +2.3 % and small, 100 to 105 is +5
    // % and medium, 128 to 120 is -6.25 % and already big, 100 to 87 is -13 % and huge. A missing
    // or zero tempo on either side gives "?" instead of a division.
    const std::vector<Case> cases = {
        {128, 129, "same"},       {128, 127, "same"},       {128, 131, "small-up"},
        {128, 125, "small-down"}, {100, 105, "medium-up"},  {100, 95, "medium-down"},
        {100, 110, "big-up"},     {128, 120, "big-down"},   {100, 150, "huge-up"},
        {100, 87, "huge-down"},   {std::nullopt, 128, "?"}, {128, 0, "?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bpm_bucket(c.a, c.b), c.bucket) << c.a.value_or(-1) << " -> " << c.b.value_or(-1);
}

TEST(KeyMove, OnTheWheel) {
    struct Case {
        const char *a, *b, *move;
    };
    // Steps are counted round a wheel of twelve: 8A to 3A is 3 - 8 = -5, which is +7, and 12A to
    // 1A is +1. Two steps get the same name in both directions. Changing number and letter
    // together is a clash. 13A to 1A differs by a full turn and is still a clash, not the same
    // key, while a leading space makes a code unreadable.
    const std::vector<Case> cases = {
        {"8A", "8A", "same"},    {"8a", "8A", "same"},   {"8A", "8B", "relative"},
        {"12A", "1A", "+1"},     {"1A", "12A", "-1"},    {"8A", "3A", "+7"},
        {"8A", "10A", "2-step"}, {"8A", "6A", "2-step"}, {"8A", "9B", "clash"},
        {"8A", "11A", "clash"},  {"8A", "", "?"},        {" 8A", "8A", "?"},
        {"Am", "8A", "?"},       {"13A", "1A", "clash"}, {"08A", "9A", "+1"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_move(c.a, c.b), c.move) << c.a << " -> " << c.b;
}

TEST(EntryCodes, KeyAndGenreOfHistoryEntries) {
    struct Case {
        const char *camelot, *key, *code;
    };
    // The camelot field wins when it is filled, as in 5A against Am. Otherwise the key field is
    // trimmed and read either as a code or as a key name, so Am becomes 8A, and text that is
    // neither gives an empty code.
    const std::vector<Case> cases = {
        {"8a", "", "8A"}, {"", " 11B ", "11B"}, {"", "Am", "8A"},
        {"", "", ""},     {"", "nonsense", ""}, {"5A", "Am", "5A"},
    };
    for (const auto& c : cases) {
        HistoryEntry e;
        e.camelot = c.camelot;
        e.key = c.key;
        EXPECT_EQ(entry_key_code(e), c.code) << c.camelot << "/" << c.key;
    }
    HistoryEntry e;
    EXPECT_EQ(entry_genre_key(e), "?");
    e.genre = "Deep HOUSE ";
    // Lower-casing reaches accented letters, but the trailing space stays, so two spellings that
    // differ only in spaces are different genres to the tables.
    EXPECT_EQ(entry_genre_key(e), "deep house ");
    e.genre = "ÉLECTRO";
    EXPECT_EQ(entry_genre_key(e), "électro");
    EXPECT_EQ(track_genre_key(track(1, "House", {}, "")), "house");
    auto t = track(1, "House", {}, "");
    // The detailed genre takes the place of the broad one when a track has both.
    t.genre_detail = "Tech House";
    EXPECT_EQ(track_genre_key(t), "tech house");
    EXPECT_EQ(track_genre_key(track(1, "", {}, "")), "?");
}

TEST(Recues, NeighbouringLoadsOfOneTrackInOneSessionCollapseToTheLater) {
    // Without a track id, a play can only be recognised by artist and title together.
    auto no_id = [](std::string artist, double start) {
        auto e = play("", start);
        e.artist = std::move(artist);
        e.title = "same title";
        return e;
    };
    struct Case {
        const char* name;
        std::vector<HistoryEntry> entries;
        std::vector<std::size_t> kept;  // indices into entries
    };
    // Names are compared only when both plays lack an id. An id on one side, or two different ids,
    // keeps the plays apart even when artist and title are equal. Only direct neighbours collapse,
    // so a track that returns after another one stays a play of its own.
    const std::vector<Case> cases = {
        {"re-cue", {play("a", T0), play("a", T0 + 20), play("b", T0 + 200)}, {1, 2}},
        {"triple", {play("a", T0), play("a", T0 + 5), play("a", T0 + 9)}, {2}},
        {"other track between",
         {play("a", T0), play("b", T0 + 200), play("a", T0 + 400)},
         {0, 1, 2}},
        {"other session",
         {play("a", T0), play("a", T0 + 20, 240, true, "house", 124.0, "8A", 2)},
         {0, 1}},
        {"artist and title", {no_id("x", T0), no_id("x", T0 + 30), no_id("y", T0 + 60)}, {1, 2}},
        {"id on one side only",
         {play("x", T0),
          [] {
              auto e = play("", T0 + 30);
              e.artist = "artist x";
              e.title = "title x";
              return e;
          }()},
         {0, 1}},
        {"same names, other ids",
         {play("x", T0),
          [] {
              auto e = play("y", T0 + 30);
              e.artist = "artist x";
              e.title = "title x";
              return e;
          }()},
         {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = collapse_recues(c.entries);
        std::vector<std::size_t> idx;
        // The result points into the entries passed in, so the distance from the start of the
        // vector is the index. It also means the entries must outlive the result.
        for (const auto* e : got) idx.push_back(static_cast<std::size_t>(e - c.entries.data()));
        EXPECT_EQ(idx, c.kept);
    }
}

TEST(MineRisk, NeedsEightTransitions) {
    // Seven transitions are one too few. The model then stays empty and reports 0 samples, not 7.
    const Risk seven = mine_risk(chain(7));
    EXPECT_EQ(seven.samples, 0);
    EXPECT_EQ(seven.base, 0.0);
    EXPECT_TRUE(seven.by_genre_pair.empty() && seven.by_bpm_move.empty() &&
                seven.by_key_move.empty());

    auto entries = chain(8);
    entries[3].duration = 30;   // pulled
    entries[6].played = false;  // pulled
    // Two of the eight transitions lead into a pulled play, so the base is 2 / 8 = 0.25. As the
    // plays share genre, tempo and key, each table has a single row with that same rate.
    const Risk eight = mine_risk(entries);
    EXPECT_EQ(eight.samples, 8);
    EXPECT_DOUBLE_EQ(eight.base, 0.25);
    EXPECT_EQ(eight.by_genre_pair,
              (std::unordered_map<std::string, double>{{"house>house", 0.25}}));
    EXPECT_EQ(eight.by_bpm_move, (std::unordered_map<std::string, double>{{"same", 0.25}}));
    EXPECT_EQ(eight.by_key_move, (std::unordered_map<std::string, double>{{"same", 0.25}}));
    EXPECT_TRUE(eight.by_track.empty());  // no resolver
}

TEST(MineRisk, WhatMakesAPulledTransition) {
    struct Case {
        std::int64_t duration;
        bool played;
        bool pulled;
    };
    // A played entry counts as pulled from 1 to 44 seconds, and 45 is long enough. A duration of 0
    // does not count as short, so there only the played flag decides.
    const std::vector<Case> cases = {
        {30, true, true}, {44, true, true},   {45, true, false}, {0, true, false},
        {0, false, true}, {300, false, true}, {1, true, true},
    };
    for (const auto& c : cases) {
        auto entries = chain(8);
        // The last play is the target of exactly one transition, so a pull here shows as 1 / 8 and
        // touches nothing else.
        entries.back().duration = c.duration;
        entries.back().played = c.played;
        EXPECT_DOUBLE_EQ(mine_risk(entries).base, c.pulled ? 1.0 / 8 : 0.0)
            << c.duration << (c.played ? " played" : " not played");
    }
}

TEST(MineRisk, OnlyCloseNeighboursInOneSessionAreTransitions) {
    struct Case {
        const char* name;
        double gap;
        library::TrackKey last_session;
        std::int64_t samples;
    };
    // Eight transitions where the last one is varied: dropping it leaves seven, too few.
    const std::vector<Case> cases = {
        {"900 s apart", 900, 1, 8},
        {"901 s apart", 901, 1, 0},
        {"another session", 60, 2, 0},
        {"session as text", 60, std::string("1"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = chain(7);
        // The gap runs from start to start, not from the end of the previous play, and 900 itself
        // is still close enough.
        auto last = play("z", *entries.back().start_time + c.gap);
        // Session keys compare by type as well as value: the text "1" is not the number 1, so the
        // last play ends up alone in its session.
        last.session_id = c.last_session;
        entries.push_back(last);
        EXPECT_EQ(mine_risk(entries).samples, c.samples);
    }
    auto entries = chain(8);
    entries[4].start_time.reset();  // no start: neither neighbour pair counts
    EXPECT_EQ(mine_risk(entries).samples, 0);
}

TEST(MineRisk, RecueCountsOnceAsItsLastLoad) {
    auto entries = chain(8);
    // t4 loaded twice: the first load was pulled, the second kept, so nothing is pulled.
    auto first_load = entries[4];
    // Only the copy is changed. It starts 30 seconds before the real t4 and goes in ahead of it,
    // which makes the two neighbours. Counted separately they would give nine transitions, one of
    // them pulled.
    first_load.duration = 10;
    first_load.start_time = *entries[4].start_time - 30;
    entries.insert(entries.begin() + 4, first_load);
    const Risk r = mine_risk(entries);
    EXPECT_EQ(r.samples, 8);
    EXPECT_EQ(r.base, 0.0);
}

TEST(MineRisk, TableEntriesNeedEightTransitionsEach) {
    // 8 house>house moves, then a techno tail: house>techno seen 7 or 8 times.
    for (int jumps : {7, 8}) {
        auto entries = chain(8);
        double t = *entries.back().start_time;
        // t grows inside the arguments, so the loads stay 180 seconds apart and none drops out for
        // its distance. The last play of the chain leads into h0, and from there house and techno
        // take turns. House and house count as one genre.
        for (int i = 0; i < jumps; ++i) {
            entries.push_back(
                play("h" + std::to_string(i), t += 180, 240, true, "House", 124.0, "8A"));
            entries.push_back(
                play("x" + std::to_string(i), t += 180, 20, true, "Techno", 131.0, "9A"));
        }
        const Risk r = mine_risk(entries);
        // techno>house moves back: jumps - 1 of them, never tabled
        EXPECT_EQ(r.by_genre_pair.count("techno>house"), 0u);
        // Each row needs its own eight transitions, however many the whole history has: seven
        // jumps leave the row out, eight put it in.
        EXPECT_EQ(r.by_genre_pair.count("house>techno"), jumps >= 8 ? 1u : 0u) << jumps;
        if (jumps == 8) {
            EXPECT_DOUBLE_EQ(r.by_genre_pair.at("house>techno"), 1.0);
            EXPECT_DOUBLE_EQ(r.by_bpm_move.at("medium-up"), 1.0);  // 124 -> 131 is +5.6 %
            EXPECT_DOUBLE_EQ(r.by_key_move.at("+1"), 1.0);
        }
    }
}

TEST(MineRisk, PerTrackRateNeedsThreeResolvedTransitions) {
    for (int visits : {2, 3}) {
        auto entries = chain(8);
        double t = *entries.back().start_time;
        // The first visit to target is kept and later ones are pulled after 15 seconds, so three
        // visits give 2 / 3. With two visits the track is below the minimum and gets no rate.
        for (int i = 0; i < visits; ++i) {
            entries.push_back(play("filler" + std::to_string(i), t += 180));
            entries.push_back(play("target", t += 180, i == 0 ? 240 : 15));
        }
        // A transition counts towards the track it leads to, so target gets its rate although the
        // filler before it does not resolve. The resolver returns the number 4711, and the table
        // holds it as the text "4711".
        const Resolver resolver = [](const HistoryEntry& e) -> std::optional<library::TrackKey> {
            if (e.track_id == "target") return 4711;
            if (e.track_id.rfind("filler", 0) == 0) return std::nullopt;
            return library::TrackKey(e.track_id);
        };
        const Risk r = mine_risk(entries, resolver);
        EXPECT_EQ(r.by_track.count("4711"), visits >= 3 ? 1u : 0u) << visits;
        if (visits == 3) {
            EXPECT_DOUBLE_EQ(r.by_track.at("4711"), 2.0 / 3.0);
        }
        EXPECT_EQ(r.by_track.count("t5"), 0u);  // moved to only once
    }
}

Risk risk_with(double base, std::unordered_map<std::string, double> genre,
               std::unordered_map<std::string, double> bpm = {},
               std::unordered_map<std::string, double> key = {},
               std::unordered_map<std::string, double> tracks = {}) {
    Risk r;
    r.base = base;
    // Enough samples that score and boost look at the tables at all; below MIN_SAMPLES both would
    // be beside the point.
    r.samples = 100;
    r.by_genre_pair = std::move(genre);
    r.by_bpm_move = std::move(bpm);
    r.by_key_move = std::move(key);
    r.by_track = std::move(tracks);
    return r;
}

TEST(RiskScore, PenaltyAndBoostFromTheTables) {
    const auto from = track(1, "House", 128.0, "8A");
    const auto to = track(2, "Techno", 131.0, "");  // small-up, key unknown
    const Risk risky = risk_with(0.2, {{"house>techno", 0.5}}, {{"small-up", 0.3}}, {{"?", 0.9}});
    const auto [risk, why] = risky.score(from, to);
    EXPECT_NEAR(risk, 1.0, 1e-12);
    EXPECT_EQ(why, "this genre jump usually gets pulled");
    EXPECT_EQ(risky.boost(from, to), (Judgement{0.0, ""}));

    const Risk safe = risk_with(0.1, {{"house>techno", 0.02}});
    const auto [boost, kept] = safe.boost(from, to);
    // The rate lies 0.08 below the base, and that distance is divided by 0.15. The same tables
    // give no score, because a rate under the base is no risk.
    EXPECT_NEAR(boost, 0.08 / 0.15, 1e-12);
    EXPECT_EQ(kept, "this genre jump usually gets kept");
    EXPECT_EQ(safe.score(from, to), (Judgement{0.0, ""}));

    // The genre reason needs both 1.6 x base and USUALLY_PULLED.
    const Risk mild = risk_with(0.2, {{"house>techno", 0.35}});
    // The risk is the distance above the base in units of the base: (0.35 - 0.2) / 0.2 = 0.75. The
    // rate does pass 1.6 x 0.2 = 0.32, so it is USUALLY_PULLED that holds the reason back.
    EXPECT_NEAR(mild.score(from, to).first, 0.75, 1e-12);
    EXPECT_EQ(mild.score(from, to).second, "");

    Risk few = risky;
    // One sample short of the minimum silences the same tables that gave a full risk above.
    few.samples = MIN_SAMPLES - 1;
    EXPECT_EQ(few.score(from, to), (Judgement{0.0, ""}));
    EXPECT_EQ(risk_with(0.2, {}).score(from, to), (Judgement{0.0, ""}));
}

TEST(RiskScore, OwnPullRateCountsAboveSixTenths) {
    const auto from = track(1, "House", 128.0, "8A");
    struct Case {
        double rate;
        double risk;
        const char* reason;
    };
    // At 0.8 the own rate is averaged with the same-key rate: (0.3 + 0.8) / 2 = 0.55, which is
    // 0.25 above the base of 0.3. At 0.6 it is left out; had it counted, the average of 0.45 would
    // give a risk of 0.5 instead of 0.
    const std::vector<Case> cases = {
        {0.6, 0.0, ""},  // not above 0.6: the only part left is the same-key rate at base
        {0.8, (0.55 - 0.3) / 0.3, "you keep pulling this one early"},
    };
    for (const auto& c : cases) {
        const Risk r = risk_with(0.3, {}, {}, {{"same", 0.3}}, {{"42", c.rate}});
        const auto [risk, why] = r.score(from, track(42, "", {}, "8A"));
        EXPECT_NEAR(risk, c.risk, 1e-12) << c.rate;
        EXPECT_EQ(why, c.reason);
    }
    // Text ids find their rate the same way; boost never uses it.
    const Risk r = risk_with(0.2, {}, {}, {}, {{"abc", 0.9}});
    // (0.9 - 0.2) / 0.2 would be 3.5, so this also shows that the risk is capped at 1.
    EXPECT_NEAR(r.score(from, track(std::string("abc"), "", {}, "")).first, 1.0, 1e-12);
    EXPECT_EQ(r.boost(from, track(std::string("abc"), "", {}, "")).first, 0.0);
}

// Sessions of ten real plays, evenly spread: play j of session s sits in tenth j with tempo
// 100 + 10 j + s, and session s spans 20 + 10 s minutes.
std::vector<HistoryEntry> sessions(int count, std::size_t plays = 10) {
    std::vector<HistoryEntry> out;
    for (int s = 0; s < count; ++s) {
        const double span = (20.0 + 10.0 * s) * 60.0;
        const double start = T0 + 86400.0 * s;
        // Dividing by plays - 1 puts the last play exactly at the end of the span, which has to
        // fall into the last tenth and not into an eleventh.
        for (std::size_t j = 0; j < plays; ++j) {
            auto e = play("s" + std::to_string(s) + "p" + std::to_string(j),
                          start + span * static_cast<double>(j) / static_cast<double>(plays - 1));
            e.session_id = s;
            // The tempo tells both the tenth and the session, so a curve point shows which session
            // the median picked.
            e.bpm = 100.0 + 10.0 * static_cast<double>(j) + s;
            out.push_back(e);
        }
    }
    return out;
}

TEST(SetCurve, UpperMediansOverSessions) {
    auto entries = sessions(6);  // an even count tells the upper median from the lower
    // Noise that must not count: pulled, unplayed and tempo-less plays.
    entries.push_back(play("short", T0 + 100, 30, true, "house", 200.0, "8A", 0));
    entries.push_back(play("unplayed", T0 + 100, 300, false, "house", 200.0, "8A", 0));
    // These sit 100 seconds into session 0, in its first tenth. The tempos of 200 there would lift
    // the lowest session above the others and move the upper median.
    entries.push_back(play("no bpm", T0 + 100, 300, true, "house", std::nullopt, "8A", 0));
    std::shuffle(entries.begin(), entries.end(), std::mt19937(7));  // curve orders by start itself

    const SetCurve c = mine_set_curve(entries);
    EXPECT_EQ(c.sessions, 6);
    ASSERT_TRUE(c.usable());
    // In tenth j the six sessions have 100 + 10 j plus 0 to 5. The upper of the two middle values
    // is the one with 3, so the point is 103 + 10 j; the lower would give 102.
    for (std::size_t j = 0; j < 10; ++j) EXPECT_DOUBLE_EQ(c.points[j], 103.0 + 10.0 * j) << j;
    // The spans are 20, 30, 40, 50, 60 and 70 minutes, and the upper middle one is 50.
    EXPECT_DOUBLE_EQ(c.median_len_min, 50.0);
    EXPECT_TRUE(mine_set_curve(sessions(5)).usable());
}

TEST(SetCurve, SessionsThatDoNotCountAndTooFewSessions) {
    struct Case {
        const char* name;
        std::vector<HistoryEntry> entries;
        std::int64_t sessions;
    };
    // Session 0 spans 1200 seconds, and scaling its starts by 899 / 1200 leaves it one second
    // under 15 minutes. The other four still count, which is one too few for a curve.
    auto short_span = sessions(5);
    for (auto& e : short_span)  // session 0 squeezed to 899 seconds
        if (e.session_id == library::TrackKey(0))
            *e.start_time = T0 + (*e.start_time - T0) * 899.0 / 1200.0;
    auto gap = sessions(5, 6);  // six plays: tenths 1, 3, 5, 7 stay empty
    // A session needs six plays to count. The last case has five counted sessions and still no
    // curve, because some tenths have no play to take a tempo from.
    const std::vector<Case> cases = {
        {"four sessions", sessions(4), 4},
        {"five plays each", sessions(5, 5), 0},
        {"one span under 15 minutes", short_span, 4},
        {"uncovered tenths", gap, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SetCurve curve = mine_set_curve(c.entries);
        EXPECT_EQ(curve.sessions, c.sessions);
        EXPECT_TRUE(curve.points.empty());
        // Without a curve the length stays at its default of 90, even though some sessions were
        // counted.
        EXPECT_EQ(curve.median_len_min, 90.0);
        EXPECT_FALSE(curve.usable());
        EXPECT_EQ(curve.target_bpm(10), std::nullopt);
    }
}

TEST(SetCurve, TargetRunsAlongThePoints) {
    SetCurve c;
    c.sessions = 5;
    c.median_len_min = 60;
    // The steps between points grow, so reading the wrong pair of points or the wrong weights
    // gives a different tempo, which an even slope could hide.
    for (int i = 0; i < 10; ++i) c.points.push_back(100.0 + 3.0 * i * i);
    const auto& p = c.points;
    struct Case {
        double minutes;
        double target;
    };
    // The elapsed share of the set runs over the nine gaps between ten points: 30 of 60 minutes is
    // 0.5 x 9 = 4.5, halfway between p[4] and p[5]. The share is held between 0 and 0.999, so the
    // end lands at 8.991, just short of p[9], and a late set stays there.
    const std::vector<Case> cases = {
        {0, p[0]},
        {-5, p[0]},
        {30, (p[4] + p[5]) / 2},
        {60, 0.009 * p[8] + 0.991 * p[9]},
        {600, 0.009 * p[8] + 0.991 * p[9]},
    };
    for (const auto& k : cases) EXPECT_NEAR(*c.target_bpm(k.minutes), k.target, 1e-9) << k.minutes;
    c.median_len_min = 10;  // treated as 20
    EXPECT_NEAR(*c.target_bpm(10), (p[4] + p[5]) / 2, 1e-9);
    // A curve is usable only with all ten points.
    c.points.pop_back();
    EXPECT_FALSE(c.usable());
}

TEST(ModelJson, ExactKeysRoundTripAndDefaults) {
    const Risk r =
        risk_with(0.25, {{"house>techno", 0.5}}, {{"same", 0.1}}, {{"+1", 0.2}}, {{"157", 0.75}});
    const auto j = r.to_json();
    // The stored names are shorter than the members, genre for by_genre_pair and track for
    // by_track. Models already in a store are read by these names, so changing one would lose that
    // table on the next load.
    EXPECT_EQ(j, nlohmann::json::parse(R"({"base":0.25,"genre":{"house>techno":0.5},
        "bpm":{"same":0.1},"key":{"+1":0.2},"track":{"157":0.75},"samples":100})"));
    const Risk back = Risk::from_json(j);
    EXPECT_EQ(back.to_json(), j);

    const Risk partial = Risk::from_json(nlohmann::json::parse(R"({"base":0.3})"));
    // A field that is absent takes its default instead of failing the load.
    EXPECT_EQ(partial.base, 0.3);
    EXPECT_EQ(partial.samples, 0);
    EXPECT_TRUE(partial.by_track.empty());

    SetCurve c;
    c.points = {120, 121, 122, 123, 124, 125, 126, 127, 128, 129};
    c.sessions = 7;
    c.median_len_min = 75.5;
    const auto cj = c.to_json();
    EXPECT_EQ(cj, nlohmann::json::parse(R"({"points":[120.0,121.0,122.0,123.0,124.0,125.0,126.0,
        127.0,128.0,129.0],"sessions":7,"median_len_min":75.5})"));
    EXPECT_EQ(SetCurve::from_json(cj).to_json(), cj);
    const SetCurve empty = SetCurve::from_json(nlohmann::json::object());
    EXPECT_EQ(empty.median_len_min, 90.0);
    EXPECT_EQ(empty.sessions, 0);
}

TEST(Refresh, StoresBothModelsAndLoadReadsThemBack) {
    testing::TempDir dir;
    // The fraction shows in the check of refreshed_at below, which expects whole seconds with the
    // rest cut off, not rounded up.
    core::FakeClock clock(1'700'000'123.9);
    Store store(dir / "tavelo.db", "djay", clock);

    // Curve sessions plus a run of risky house>techno jumps in a session of their own.
    auto entries = sessions(5);
    double t = T0 - 86400;
    for (int i = 0; i < 9; ++i) {
        // No tempo, so this session stays out of the curve.
        auto h =
            play("h" + std::to_string(i), t += 180, 240, true, "House", std::nullopt, "8A", 99);
        auto x = play("x", t += 180, i % 3 ? 20 : 240, true, "Techno", std::nullopt, "8A", 99);
        // These plays start a day before the first curve session, so they go in at the front and
        // keep the history in start order.
        entries.insert(entries.begin() + 2 * i, h);
        entries.insert(entries.begin() + 2 * i + 1, x);
    }
    const Resolver resolver = [](const HistoryEntry& e) -> std::optional<library::TrackKey> {
        return library::TrackKey(e.track_id);
    };
    const RefreshInfo info = refresh(store, entries, resolver);
    const Risk mined = mine_risk(entries, resolver);
    EXPECT_EQ(info.risk_samples, mined.samples);
    // Five sessions of ten plays give 45 transitions, and the 18 plays of the extra session give
    // 17 more.
    EXPECT_GT(info.risk_samples, 40);
    EXPECT_EQ(info.base_skip_rate, std::round(mined.base * 1000) / 1000);
    // The eight moves back from techno to house are enough for a row as well, but none of them was
    // pulled, so that pair is not risky.
    EXPECT_EQ(info.risky_genre_pairs, 1);  // house>techno, pulled 6 of 9 times
    EXPECT_EQ(info.tracked_tracks, 1);     // "x", moved to 9 times
    EXPECT_EQ(info.curve_sessions, 5);
    EXPECT_TRUE(info.curve_usable);
    EXPECT_EQ(info.to_json().size(), 6u);
    EXPECT_EQ(store.get("refreshed_at"), nlohmann::json(1'700'000'123));

    const Models loaded = load(store);
    EXPECT_EQ(loaded.risk.to_json(), mined.to_json());
    EXPECT_EQ(loaded.curve.to_json(), mine_set_curve(entries).to_json());

    // Another kind on the same file sees nothing; a short history stores the empty models.
    Store serato(dir / "tavelo.db", "serato", clock);
    EXPECT_EQ(load(serato).risk.samples, 0);
    const RefreshInfo none = refresh(serato, chain(3));
    EXPECT_EQ(none.to_json(), RefreshInfo{}.to_json());
    // The empty model is really written, so a kind with too little history ends up with a stored
    // model rather than none. The line after this checks that the other kind's model in the same
    // file is untouched.
    EXPECT_EQ(serato.get("risk"), Risk{}.to_json());
    EXPECT_EQ(load(store).risk.samples, mined.samples);
}

}  // namespace
}  // namespace tavelo::learn
