// Scoring one candidate with its reason line, the record of the night, and the controls.
#include <algorithm>
#include <cmath>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "library/unicode_text.h"
#include "suggest/engine_internal.h"

namespace tavelo::suggest {
namespace {

using library::EngineTrack;
using library::TrackPtr;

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
        after_cased = u_hasBinaryProperty(c, UCHAR_CASED);
    }
    return out;
}

double verdict_amount(std::string_view v) {
    if (v == "yes") return 0.12;
    if (v == "no") return -0.45;
    if (v == "maybe") return 0.03;
    return 0.0;
}

int wheel_step(const Camelot& c, const Camelot& d) { return ((d.number - c.number) % 12 + 12) % 12; }

}  // namespace

// --- genre ---

Scored Engine::_genre_score(const EngineTrack& a, const EngineTrack& b) const {
    const std::string ga = _genre_of(a), gb = _genre_of(b);
    if (ga.empty() || gb.empty()) return {0.4, {}};
    if (ga == gb) return {1.0, title_case(gb)};
    const auto wa = _genre_words(ga), wb = _genre_words(gb);
    bool share = std::any_of(wa.begin(), wa.end(), [&](const std::string& w) {
        return std::binary_search(wb.begin(), wb.end(), w);
    });
    if (share) return {0.72, title_case(gb)};
    if (library::detail::to_lower(a.genre) == library::detail::to_lower(b.genre))
        return {0.55, title_case(gb)};
    return {0.15, title_case(gb)};
}

// --- the score ---

std::optional<Suggestion> Engine::score(const EngineTrack& current, const TrackPtr& candidate) {
    if (!candidate) return std::nullopt;
    return _score_full(current, candidate, std::nullopt);
}

std::optional<Suggestion> Engine::_score_full(const EngineTrack& c, const TrackPtr& dp,
                                              std::optional<double> jitter) {
    const EngineTrack& d = *dp;
    const Scored key = harmonic_score(c.camelot, d.camelot);
    const double h = key.score;
    std::optional<double> c_alt = c.bpm_ambiguous ? c.bpm_alt : std::nullopt;
    std::optional<double> d_alt = d.bpm_ambiguous ? d.bpm_alt : std::nullopt;
    const Scored tempo = tempo_score(c.bpm, d.bpm, c_alt, d_alt);
    const double tm = tempo.score;
    if (tm == 0.0) return std::nullopt;
    const Scored nov_s = novelty_score(d.play_count);
    const double nov = nov_s.score;
    const Scored genre = _genre_score(c, d);
    const double g = genre.score;
    const auto trust_it = _trust_by_id.find(d.id);
    const double trust = trust_it == _trust_by_id.end() ? 0.0 : trust_it->second;
    const double L = _lean;

    double total = W_NOVELTY * nov + W_HARMONIC * h + W_TEMPO * tm + W_GENRE * g +
                   W_TRUST * (1 - LEAN_TRUST * L) * trust;
    const double extra = W_NOVELTY * LEAN_NOVELTY * L * nov;
    total += L > 0 ? extra * h : extra;
    if (L < 0) total += LEAN_FAMILIAR * (-L) * (1 - nov);

    std::string lift_reason;
    const auto cc = parse_camelot(c.camelot), dc = parse_camelot(d.camelot);
    if (_lift) {
        if (cc && dc && cc->letter == dc->letter) {
            int step = wheel_step(*cc, *dc);
            if (step == 1 || step == 7) {
                total += LIFT_KEY_UP;
                lift_reason = "lifts the energy";
            } else if (step == 11) {
                total -= LIFT_KEY_DOWN;
            }
        }
        if (known_bpm(c.bpm) && known_bpm(d.bpm)) {
            double ratio = *d.bpm / *c.bpm;
            if (ratio > 1.005 && ratio <= 1.05) {
                total += LIFT_BPM_UP;
                if (lift_reason.empty()) lift_reason = "a touch faster";
            } else if (ratio < 0.995) {
                total -= LIFT_BPM_DOWN;
            }
        }
    }
    if (g <= 0.2) total -= GENRE_CLASH_PENALTY;

    std::string risk_reason, boost_reason, curve_reason;
    if (_risk) {
        auto [r, why] = _risk->score(c, d);
        total -= W_RISK * r;
        risk_reason = std::move(why);
        auto [b, why_b] = _risk->boost(c, d);
        total += W_BOOST * b;
        boost_reason = std::move(why_b);
    }
    if (_curve && known_bpm(d.bpm) && _curve->usable()) {
        if (auto target = _curve_target()) {
            double off = std::fabs(*d.bpm - *target) / *target;
            double fit = std::max(0.0, 1 - off / 0.1);
            total += W_CURVE * (fit - 0.5);
            if (fit > 0.85) curve_reason = "right for this point in the set";
        }
    }
    std::string verdict;
    if (auto it = ratings.find(d.id.text()); it != ratings.end()) verdict = it->second;
    total += verdict_amount(verdict);

    const auto [drift, streak] = _shape();
    const bool moves = !c.camelot.empty() && !d.camelot.empty() && c.camelot != d.camelot;
    if (streak >= MONOTONY_AFTER) total += moves ? MONOTONY_PENALTY / 2 : -MONOTONY_PENALTY;
    if (drift != 0 && cc && dc) {
        int step = wheel_step(*cc, *dc);
        int dir = step == 1 ? 1 : step == 11 ? -1 : 0;
        if (dir == drift) total += MOMENTUM_BONUS;
    }
    total += jitter ? *jitter : _jitter();

    std::vector<std::string> why;
    for (const std::string* r : {&nov_s.reason, &key.reason, &tempo.reason, &genre.reason})
        if (!r->empty()) why.push_back(*r);
    if (g <= 0.2 && !genre.reason.empty()) {
        auto it = std::find(why.begin(), why.end(), genre.reason);
        if (it != why.end()) *it = genre.reason + " (genre jump)";
    }
    if (verdict == "yes") why.insert(why.begin(), "you asked for it more often");
    if (!lift_reason.empty()) why.insert(why.begin(), lift_reason);
    for (const std::string* r : {&curve_reason, &risk_reason, &boost_reason})
        if (!r->empty()) why.push_back(*r);
    std::string move_why;
    if (streak >= MONOTONY_AFTER && moves) {
        move_why = "moves the set on";
        why.insert(why.begin(), "moves the set on (" + std::to_string(streak) + " in " +
                                    c.camelot + ")");
    }
    std::string crate_why;
    if (trust > 0) {
        if (const library::Crate* home = _home_of(d.id); home && !home->name.empty()) {
            crate_why = home->name;
            why.push_back("from " + home->name);
        }
    }

    Suggestion s;
    s.track = dp;
    s.score = total;
    for (std::size_t i = 0; i < why.size(); ++i) {
        if (i) s.reason.append(REASON_SEP);
        s.reason.append(why[i]);
    }
    s.parts = {{"novelty", nov}, {"harmonic", h}, {"tempo", tm}, {"genre", g}, {"trust", trust}};
    s.key_why = key.reason;
    s.crate_why = std::move(crate_why);
    s.move_why = std::move(move_why);
    return s;
}

// --- random numbers: our own mapping of the generator's output, so that a seed repeats its
// sequence whatever the standard library's distributions do ---

double Engine::_jitter() {
    return static_cast<double>(_rng() >> 11) * 0x1.0p-53 * JITTER_MAX;
}

std::uint64_t Engine::_draw_below(std::uint64_t n) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % n;
    std::uint64_t x;
    do x = _rng();
    while (x >= limit);
    return x % n;
}

// --- the night ---

std::optional<double> Engine::_curve_target() const {
    if (_round_target) return *_round_target;
    if (!_curve) return std::nullopt;
    return _curve->target_bpm(minutes_in());
}

std::pair<int, int> Engine::_shape() const {
    if (_set_shape) return *_set_shape;
    return {_drift(), _same_key_streak()};
}

int Engine::_drift() const {
    std::vector<int> numbers;
    std::size_t from = _key_run.size() > 4 ? _key_run.size() - 4 : 0;
    for (std::size_t i = from; i < _key_run.size(); ++i)
        if (auto c = parse_camelot(_key_run[i])) numbers.push_back(c->number);
    int sum = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        int step = ((numbers[i] - numbers[i - 1]) % 12 + 12) % 12;
        sum += step == 1 ? 1 : step == 11 ? -1 : 0;
    }
    return (sum > 0) - (sum < 0);
}

int Engine::_same_key_streak() const {
    if (_key_run.empty()) return 0;
    int n = 0;
    for (auto it = _key_run.rbegin(); it != _key_run.rend() && *it == _key_run.back(); ++it) ++n;
    return n;
}

void Engine::mark_played(const library::TrackKey& id) {
    const double now = _clock.now();
    if (_last_mark_at && now - *_last_mark_at > NEW_NIGHT_GAP_S) {
        reset_session();
    } else if (_last_mark_at && now - *_last_mark_at > NEW_SET_GAP_S) {
        _set_started = now;
    }
    _last_mark_at = now;
    if (!_set_started) _set_started = now;
    if (_played_set.insert(id).second) {
        _played_tonight.push_back(id);
        if (auto t = _lib.find(id); t && !t->camelot.empty()) _key_run.push_back(t->camelot);
    }
}

void Engine::reset_session() {
    _played_tonight.clear();
    _played_set.clear();
    _key_run.clear();
    _set_started.reset();
    _last_mark_at.reset();
}

double Engine::minutes_in() const {
    if (!_set_started) return 0.0;
    return (_clock.now() - *_set_started) / 60.0;
}

// --- controls ---

int _coerce_lean(const nlohmann::json& lean) {
    double v = 0.0;
    if (lean.is_number_integer() || lean.is_number_unsigned() || lean.is_number_float()) {
        v = std::trunc(lean.get<double>());
        if (!std::isfinite(v)) v = 0.0;
    } else if (lean.is_string()) {
        std::string_view s = library::detail::trim(lean.get_ref<const std::string&>());
        std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        bool digits = i < s.size() &&
                      std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                                  [](char ch) { return ch >= '0' && ch <= '9'; });
        if (digits) v = (s[0] == '-' ? -1.0 : 1.0) * (s.size() - i > 3 ? 1000.0 : std::stod(std::string(s.substr(i))));
    }
    return static_cast<int>(std::clamp(v, static_cast<double>(-LEAN_RANGE),
                                       static_cast<double>(LEAN_RANGE)));
}

void Engine::set_controls(const nlohmann::json& lean, bool lift, std::optional<IdSet> only_ids,
                          std::optional<IdSet> avoid_ids) {
    _lean = _coerce_lean(lean);
    _lift = lift;
    _only_ids = std::move(only_ids);
    _avoid_ids = avoid_ids && !avoid_ids->empty() ? std::move(avoid_ids) : std::nullopt;
    auto mask_of = [this](const std::optional<IdSet>& ids) {
        std::vector<std::uint8_t> mask;
        if (!ids) return mask;
        mask.assign(_tracks.size(), 0);
        for (const library::TrackKey& id : *ids) {
            auto it = _first_by_text.find(id.text());
            for (std::int32_t i = it == _first_by_text.end() ? NONE : it->second; i != NONE;
                 i = _info[static_cast<std::size_t>(i)].next_same_text)
                if (_by_pos[static_cast<std::size_t>(i)]->id == id) mask[static_cast<std::size_t>(i)] = 1;
        }
        return mask;
    };
    _only_mask = mask_of(_only_ids);
    _avoid_mask = mask_of(_avoid_ids);
}

}  // namespace tavelo::suggest
