// Scoring one candidate with its reason line, the record of the night, and the controls.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "library/unicode_text.h"
#include "suggest/engine_internal.h"

namespace tavelo::suggest {
namespace {

using library::Crate;
using library::EngineTrack;
using library::TrackPtr;

// A stored 0 counts as unknown just like a missing value. Callers divide by a BPM that passed this
// test, so dropping the zero check would let an infinite ratio into the score.
bool known_bpm(const std::optional<double>& v) { return v.has_value() && *v != 0.0; }

// Upper-cases (title-cases) every letter that does not follow a cased letter and lower-cases the
// ones that do: "deep house" -> "Deep House", "r&b" -> "R&B", "80s disco" -> "80S Disco".
std::string title_case(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool after_cased = false;
    std::int32_t i = 0;
    const auto len = static_cast<std::int32_t>(s.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(s.data(), i, len, c);
        // U8_NEXT yields a negative value for ill-formed bytes but still moves i forward, so the
        // loop ends. The bad sequence becomes U+FFFD, and the next letter is treated as the start
        // of a word.
        if (c < 0) {
            out.append("\xEF\xBF\xBD");
            after_cased = false;
            continue;
        }
        UChar32 mapped = after_cased ? u_tolower(c) : u_totitle(c);
        char buf[4];
        std::int32_t n = 0;
        UBool err = false;
        U8_APPEND(buf, n, 4, mapped, err);
        if (err) continue;
        out.append(buf, static_cast<std::size_t>(n));
        // The test looks at the character as read, not as mapped. Digits, spaces and '&' are not
        // cased, which is why the letter after them gets title case.
        after_cased = u_hasBinaryProperty(c, UCHAR_CASED);
    }
    return out;
}

// Any other text adds nothing, and that includes the empty string _score_full passes for a track
// without a rating.
double verdict_amount(std::string_view v) {
    if (v == "yes") return 0.12;
    if (v == "no") return -0.45;
    if (v == "maybe") return 0.03;
    return 0.0;
}

int wheel_step(const Camelot& c, const Camelot& d) {
    // The remainder in C++ keeps the sign, so 12 is added before the second modulo. From 12 to 1
    // the difference is -11, which becomes 1, one step forward; from 1 to 12 it is 11, one step
    // back.
    return ((d.number - c.number) % 12 + 12) % 12;
}

}  // namespace

// --- genre ---

Scored Engine::_genre_score(const EngineTrack& a, const EngineTrack& b) const {
    const std::string ga = genre_of(a), gb = genre_of(b);
    // An unknown genre scores 0.4, above the 0.2 limit in _combine, so missing data takes no clash
    // penalty. It also leaves the reason line without a genre.
    if (ga.empty() || gb.empty()) return {0.4, {}};
    if (ga == gb) return {1.0, title_case(gb)};
    const auto wa = genre_words(ga), wb = genre_words(gb);
    // The binary search depends on genre_words returning its list sorted.
    bool share = std::any_of(wa.begin(), wa.end(), [&](const std::string& w) {
        return std::binary_search(wb.begin(), wb.end(), w);
    });
    if (share) return {0.72, title_case(gb)};
    // Reached when the names from genre_of differ and share no word, yet the tracks' own genre
    // fields are equal once lower-cased.
    if (library::detail::to_lower(a.genre) == library::detail::to_lower(b.genre))
        return {0.55, title_case(gb)};
    // The one result here at or below 0.2. It makes _combine subtract GENRE_CLASH_PENALTY and
    // _reason_line append "(genre jump)".
    return {0.15, title_case(gb)};
}

// --- the score ---

std::optional<Suggestion> Engine::score(const EngineTrack& current, const TrackPtr& candidate) {
    // _score_full dereferences the candidate without a check, so null has to be turned away here.
    if (!candidate) return std::nullopt;
    return _score_full(current, candidate, std::nullopt);
}

// Adds up a candidate's terms. The one place the total is formed, for the round's numbers and
// for the full score alike, so the two agree to the last bit.
double Engine::_combine(const Terms& t, std::pair<int, int> shape, double jitter) const {
    const double L = _lean;
    double total = W_NOVELTY * t.nov + W_HARMONIC * t.h + W_TEMPO * t.tm + W_GENRE * t.g +
                   W_TRUST * (1 - LEAN_TRUST * L) * t.trust;
    // With a positive lean the extra novelty is scaled by the key score, so an unplayed track in a
    // clashing key (h = 0.18) gets only 18% of it. With a negative lean it applies in full, and
    // the next step also rewards low novelty. At zero both vanish.
    const double extra = W_NOVELTY * LEAN_NOVELTY * L * t.nov;
    total += L > 0 ? extra * t.h : extra;
    if (L < 0) total += LEAN_FAMILIAR * (-L) * (1 - t.nov);
    if (_lift) {
        if (t.same_letter) {
            if (t.step == 1 || t.step == 7)
                total += LIFT_KEY_UP;
            else if (t.step == 11)
                total -= LIFT_KEY_DOWN;
        }
        if (t.has_ratio) {
            // Ratios from 0.995 to 1.005 count as the same tempo, and a rise above 5% earns
            // nothing but costs nothing. From 124 BPM, 126 (1.016) gains the bonus, 131 (1.056) is
            // neutral and 123 (0.992) is penalised.
            if (t.ratio > 1.005 && t.ratio <= 1.05)
                total += LIFT_BPM_UP;
            else if (t.ratio < 0.995)
                total -= LIFT_BPM_DOWN;
        }
    }
    if (t.g <= 0.2) total -= GENRE_CLASH_PENALTY;
    if (t.learned) {
        total -= W_RISK * t.risk;
        total += W_BOOST * t.boost;
    }
    // Centred on 0.5, so a poor fit lowers the total as much as a good one raises it. A candidate
    // without a fit is treated like one with a fit of exactly 0.5.
    if (t.has_fit) total += W_CURVE * (t.fit - 0.5);
    total += t.verdict;
    const auto [drift, streak] = shape;
    // Leaving a long run in one key gains half of what staying costs. An empty key on either side
    // leaves moves false, so it is charged as staying.
    if (streak >= MONOTONY_AFTER) total += t.moves ? MONOTONY_PENALTY / 2 : -MONOTONY_PENALTY;
    if (drift != 0 && t.step >= 0) {
        // Only single steps on the wheel count as a direction, and the letter is ignored: 8A to 9B
        // is still +1.
        const int dir = t.step == 1 ? 1 : t.step == 11 ? -1 : 0;
        if (dir == drift) total += MOMENTUM_BONUS;
    }
    return total + jitter;
}

std::optional<Suggestion> Engine::_score_full(const EngineTrack& c, const TrackPtr& dp,
                                              std::optional<double> jitter) {
    const EngineTrack& d = *dp;
    Terms t;
    const Scored key = harmonic_score(c.camelot, d.camelot);
    t.h = key.score;
    // The alternate BPM takes part only when the track is flagged ambiguous; otherwise a stored
    // value is ignored.
    std::optional<double> c_alt = c.bpm_ambiguous ? c.bpm_alt : std::nullopt;
    std::optional<double> d_alt = d.bpm_ambiguous ? d.bpm_alt : std::nullopt;
    const Scored tempo = tempo_score(c.bpm, d.bpm, c_alt, d_alt);
    t.tm = tempo.score;
    // A tempo score of zero means no reading fell inside a tier, so the candidate is dropped
    // rather than ranked low. This happens before any jitter is drawn, so a dropped candidate does
    // not advance _rng.
    if (t.tm == 0.0) return std::nullopt;
    const Scored nov = novelty_score(d.play_count);
    t.nov = nov.score;
    const Scored genre = _genre_score(c, d);
    t.g = genre.score;
    const auto trust_it = _trust_by_id.find(d.id);
    t.trust = trust_it == _trust_by_id.end() ? 0.0 : trust_it->second;

    std::string_view lift_reason;
    const auto cc = parse_camelot(c.camelot), dc = parse_camelot(d.camelot);
    if (cc && dc) {
        t.step = wheel_step(*cc, *dc);
        t.same_letter = cc->letter == dc->letter;
    }
    if (known_bpm(c.bpm) && known_bpm(d.bpm)) {
        t.has_ratio = true;
        // Uses the stored BPMs, not the reading tempo_score settled on: 64 against 128 is 0.5 here
        // even when it was rated as half-time.
        t.ratio = *d.bpm / *c.bpm;
    }
    // These conditions repeat the bonus branches of _combine and must change with them, or the
    // card would give a reason the score does not contain. When both apply, the key reason wins.
    if (_lift) {
        if (t.same_letter && (t.step == 1 || t.step == 7))
            lift_reason = "lifts the energy";
        else if (t.has_ratio && t.ratio > 1.005 && t.ratio <= 1.05)
            lift_reason = "a touch faster";
    }
    std::string learned[3];  // curve, risk, boost reasons
    if (_risk) {
        t.learned = true;
        auto [r, why] = _risk->score(c, d);
        t.risk = r;
        learned[1] = std::move(why);
        auto [b, why_b] = _risk->boost(c, d);
        t.boost = b;
        learned[2] = std::move(why_b);
    }
    if (_curve && known_bpm(d.bpm) && _curve->usable()) {
        if (auto target = _curve_target()) {
            double off = std::fabs(*d.bpm - *target) / *target;
            t.has_fit = true;
            // The fit falls in a straight line from 1 on target to 0 at 10% off. For a target of
            // 125, 126.25 is 1% off and fits 0.9, enough for the reason text; 130 is 4% off and
            // fits 0.6, which is not.
            t.fit = std::max(0.0, 1 - off / 0.1);
            if (t.fit > 0.85) learned[0] = "right for this point in the set";
        }
    }
    std::string verdict;
    if (auto it = ratings.find(d.id.text()); it != ratings.end()) verdict = it->second;
    t.verdict = verdict_amount(verdict);
    t.moves = !c.camelot.empty() && !d.camelot.empty() && c.camelot != d.camelot;

    // Read once and used for both the total and the reason line, so the streak shown is the streak
    // that was scored.
    const auto shape = _shape();
    Suggestion s;
    s.track = dp;
    s.score = _combine(t, shape, jitter ? *jitter : _draw_jitter(d));
    const Crate* home = t.trust > 0 ? _home_of(d.id) : nullptr;
    s.reason = _reason_line(t, nov, key, tempo, genre, verdict, lift_reason, learned, shape.second,
                            c, home, s.move_why);
    s.parts = {
        {"novelty", t.nov}, {"harmonic", t.h}, {"tempo", t.tm}, {"genre", t.g}, {"trust", t.trust}};
    s.key_why = key.reason;
    if (home && !home->name.empty()) s.crate_why = home->name;
    return s;
}

// The card's line, in the order move, lift, verdict, novelty, key, tempo, genre, curve, risk,
// boost, crate.
std::string Engine::_reason_line(const Terms& t, const Scored& nov, const Scored& key,
                                 const Scored& tempo, const Scored& genre, std::string_view verdict,
                                 std::string_view lift, const std::string (&learned)[3], int streak,
                                 const EngineTrack& c, const Crate* home,
                                 std::string& move_why) const {
    std::vector<std::string> why;
    for (const std::string* r : {&nov.reason, &key.reason, &tempo.reason, &genre.reason})
        if (!r->empty()) why.push_back(*r);
    // Same 0.2 limit as the penalty in _combine. The entry is found by its text, since empty
    // reasons were left out and its position varies.
    if (t.g <= 0.2 && !genre.reason.empty()) {
        auto it = std::find(why.begin(), why.end(), genre.reason);
        if (it != why.end()) *it = genre.reason + " (genre jump)";
    }
    // Each of these goes in at the front, so they are added in reverse: verdict first, then lift,
    // then the move, which ends up leading the line.
    if (verdict == "yes") why.insert(why.begin(), "you asked for it more often");
    if (!lift.empty()) why.insert(why.begin(), std::string(lift));
    for (const std::string& r : learned)
        if (!r.empty()) why.push_back(r);
    if (streak >= MONOTONY_AFTER && t.moves) {
        move_why = "moves the set on";
        why.insert(why.begin(),
                   "moves the set on (" + std::to_string(streak) + " in " + c.camelot + ")");
    }
    if (home && !home->name.empty()) why.push_back("from " + home->name);
    std::string line;
    for (std::size_t i = 0; i < why.size(); ++i) {
        if (i) line.append(REASON_SEP);
        line.append(why[i]);
    }
    return line;
}

// --- random numbers: our own mapping of the generator's output, so that a seed repeats its
// sequence whatever the standard library's distributions do ---

double Engine::_jitter() { return static_cast<double>(_rng() >> 11) * 0x1.0p-53 * JITTER_MAX; }

// Within a round every jitter comes from the round's seed and the track, so that a candidate the
// round never scores needs no draw and the two ways of computing a round agree.
double Engine::_draw_jitter(const EngineTrack& d) {
    // Without a round seed the value comes from _rng instead, so it then depends on how many draws
    // came before.
    if (_round.seed) return jitter_of(*_round.seed, jitter_key_of(d.id));
    return _jitter();
}

std::uint64_t text_key_of(std::string_view id_text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    // Bytes are read as unsigned so that text above 0x7F hashes alike whether or not plain char is
    // signed. Changing either constant changes every jitter a given seed produces.
    for (unsigned char ch : id_text) h = (h ^ ch) * 0x100000001b3ull;
    return h;
}

std::uint64_t jitter_key_of(const library::TrackKey& id) { return text_key_of(id.text()); }

double jitter_of(std::uint64_t seed, std::uint64_t key) {
    // splitmix64's finaliser over seed and key: a counter-based draw.
    std::uint64_t z = seed + 0x9e3779b97f4a7c15ull * (key | 1) + key;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, so this gives a value from 0 up to but not including
    // JITTER_MAX.
    return static_cast<double>(z >> 11) * 0x1.0p-53 * JITTER_MAX;
}

std::uint64_t Engine::_draw_below(std::uint64_t n) {
    // The limit is a multiple of n, and draws at or above it are thrown away, because a plain
    // modulo would favour small results. For n = 10 the six highest 64-bit values are redrawn. n
    // must not be zero.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    std::uint64_t x;
    do x = _rng();
    while (x >= limit);
    return x % n;
}

// --- the night ---

std::optional<double> Engine::_curve_target() const {
    // The value held for the round takes precedence over the clock, so candidates scored in one
    // round aim at the same target.
    if (_round.target) return *_round.target;
    if (!_curve) return std::nullopt;
    return _curve->target_bpm(minutes_in());
}

std::pair<int, int> Engine::_shape() const {
    if (_round.shape) return *_round.shape;
    return {drift(), same_key_streak()};
}

// Captures the same drift, streak and target that _shape and _curve_target would work out live,
// plus a seed. The seed costs exactly one draw from _rng, whatever the number of candidates.
Engine::RoundFrame Engine::_frame_now() {
    return {std::pair{drift(), same_key_streak()},
            std::optional<double>(_curve ? _curve->target_bpm(minutes_in()) : std::nullopt),
            _rng()};
}

int Engine::drift() const {
    std::vector<int> numbers;
    // Looks at the last four keys, so at most three moves. A code that does not parse is skipped
    // and its neighbours are compared with each other.
    std::size_t from = _key_run.size() > 4 ? _key_run.size() - 4 : 0;
    for (std::size_t i = from; i < _key_run.size(); ++i)
        if (auto c = parse_camelot(_key_run[i])) numbers.push_back(c->number);
    int sum = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        int step = ((numbers[i] - numbers[i - 1]) % 12 + 12) % 12;
        sum += step == 1 ? 1 : step == 11 ? -1 : 0;
    }
    // Only the sign is returned. Numbers 8, 9, 10, 9 give +1, +1, -1, a sum of 1 and so a drift of
    // 1; larger jumps add 0.
    return (sum > 0) - (sum < 0);
}

int Engine::same_key_streak() const {
    if (_key_run.empty()) return 0;
    int n = 0;
    // Compares the key text from the end backwards, so 8A, 9A, 9A gives 2.
    for (auto it = _key_run.rbegin(); it != _key_run.rend() && *it == _key_run.back(); ++it) ++n;
    return n;
}

void Engine::mark_played(const library::TrackKey& id) {
    const double now = _clock.now();
    // The night gap has to be tested first, since it clears everything. The set gap only restarts
    // the set clock and keeps the played tracks and key run.
    if (_last_mark_at && now - *_last_mark_at > NEW_NIGHT_GAP_S) {
        reset_session();
    } else if (_last_mark_at && now - *_last_mark_at > NEW_SET_GAP_S) {
        _set_started = now;
    }
    _last_mark_at = now;
    if (!_set_started) _set_started = now;
    // Marking a track again still refreshes _last_mark_at but adds nothing to the lists. A track
    // that is not found or has no key counts as played without joining the key run.
    if (_played_set.insert(id).second) {
        _played_tonight.push_back(id);
        if (auto t = _lib.find(id); t && !t->camelot.empty()) _key_run.push_back(t->camelot);
    }
}

void Engine::reset_session() {
    _played_tonight.clear();
    _played_set.clear();
    _played_marks.clear();
    _key_run.clear();
    _set_started.reset();
    _last_mark_at.reset();
}

double Engine::minutes_in() const {
    if (!_set_started) return 0.0;
    return (_clock.now() - *_set_started) / 60.0;
}

// --- controls ---

int coerce_lean(const nlohmann::json& lean) {
    double v = 0.0;
    if (lean.is_number_integer() || lean.is_number_unsigned() || lean.is_number_float()) {
        v = std::trunc(lean.get<double>());
        // NaN or infinity would not survive the conversion to int below, so both become 0.
        if (!std::isfinite(v)) v = 0.0;
    } else if (lean.is_string()) {
        std::string_view s = library::detail::trim(lean.get_ref<const std::string&>());
        std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        bool digits =
            i < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                                        [](char ch) { return ch >= '0' && ch <= '9'; });
        // More than three digits are taken as 1000 without parsing, which keeps std::stod from
        // throwing on a very long string; the clamp then applies. Text such as "1.5" is not all
        // digits and stays 0.
        if (digits)
            v = (s[0] == '-' ? -1.0 : 1.0) *
                (s.size() - i > 3 ? 1000.0 : std::stod(std::string(s.substr(i))));
    }
    // Clamped while still a double, because casting a value like 1e300 straight to int is
    // undefined.
    return static_cast<int>(
        std::clamp(v, static_cast<double>(-LEAN_RANGE), static_cast<double>(LEAN_RANGE)));
}

void Engine::set_controls(const nlohmann::json& lean, bool lift, std::optional<IdSet> only_ids,
                          std::optional<IdSet> avoid_ids) {
    _lean = coerce_lean(lean);
    _lift = lift;
    _only_ids = std::move(only_ids);
    // An empty avoid set is stored as no set at all, whereas an empty only set is kept and yields
    // a mask of zeros.
    _avoid_ids = avoid_ids && !avoid_ids->empty() ? std::move(avoid_ids) : std::nullopt;
    auto mask_of = [this](const std::optional<IdSet>& ids) {
        std::vector<std::uint8_t> mask;
        if (!ids) return mask;
        mask.assign(_tracks.size(), 0);
        for (const library::TrackKey& id : *ids) {
            // The lookup goes by text alone, so the full key is compared before the position is
            // marked. Masks follow the track order at the time of this call.
            for (std::int32_t i : _positions_with_text(id.text()))
                if (_cols->track[static_cast<std::size_t>(i)]->id == id)
                    mask[static_cast<std::size_t>(i)] = 1;
        }
        return mask;
    };
    _only_mask = mask_of(_only_ids);
    _avoid_mask = mask_of(_avoid_ids);
}

}  // namespace tavelo::suggest
