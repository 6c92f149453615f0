/*
 * Learns from play history how often kinds of transitions get pulled and how tempo runs through a
 * set, then answers questions about candidate tracks from those tables. For Risk, entries pass
 * through collapse_recues and transitions_of into one Tally per table; score and boost later
 * rebuild the same text keys from library tracks to look the rates up. Mining and lookup must
 * therefore spell keys alike, and stored models depend on that spelling too. mine_set_curve works
 * from the raw entries, grouped by session. refresh mines and stores both models, and load reads
 * them back.
 */
#include "learn/mining.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "library/normalize.h"

namespace tavelo::learn {
namespace {

using library::HistoryEntry;

// Tally::add and find_rate both drop this exact key. A genre pair with an unknown side, such as
// "?>house", is a different string and does get a rate.
constexpr const char* UNKNOWN = "?";

std::string lower(const std::string& s) {
    // Plain ASCII skips ICU; a byte with the high bit set means UTF-8, where ICU lowers letters
    // outside a-z as well.
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
    return out;
}

std::string ascii_upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string strip(const std::string& s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// One or two digits followed by A or B (already upper-cased); the number is not range-checked.
std::optional<std::pair<int, char>> camelot_parts(const std::string& code) {
    const std::size_t n = code.size();
    if (n < 2 || n > 3) return std::nullopt;
    const char letter = code[n - 1];
    if (letter != 'A' && letter != 'B') return std::nullopt;
    int number = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (code[i] < '0' || code[i] > '9') return std::nullopt;
        number = number * 10 + (code[i] - '0');
    }
    return std::make_pair(number, letter);
}

std::string genre_pair(const std::string& from, const std::string& to) { return from + ">" + to; }

// Counts per table key; a key is kept with at least `min_count` transitions.
struct Tally {
    std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> counts;  // all, pulled
    void add(const std::string& key, bool pulled) {
        if (key == UNKNOWN) return;
        auto& c = counts[key];
        ++c.first;
        if (pulled) ++c.second;
    }
    // With min_count 8, a key seen 8 times and pulled 3 times gets 0.375; one seen 7 times is left
    // out, so a few chance pulls do not become a rate.
    std::unordered_map<std::string, double> rates(std::int64_t min_count) const {
        std::unordered_map<std::string, double> out;
        for (const auto& [key, c] : counts)
            if (c.first >= min_count) out[key] = static_cast<double>(c.second) / c.first;
        return out;
    }
};

// Points into the caller's history entries, which must stay in place while transitions are used.
struct Transition {
    const HistoryEntry* a;
    const HistoryEntry* b;
    bool pulled;
};

bool was_pulled(const HistoryEntry& b) {
    // A duration of 0 means unknown, so then only the played flag decides. A played entry of 44
    // seconds was pulled, one of 45 was not.
    return (b.duration > 0 && b.duration < SKIP_UNDER_SEC) || !b.played;
}

std::vector<Transition> transitions_of(const std::vector<const HistoryEntry*>& list) {
    std::vector<Transition> out;
    for (std::size_t i = 1; i < list.size(); ++i) {
        const HistoryEntry& a = *list[i - 1];
        const HistoryEntry& b = *list[i];
        // Dropping a pair does not drop the entry: b is still the starting side of the next pair.
        if (!(a.session_id == b.session_id) || !a.start_time || !b.start_time) continue;
        if (*b.start_time - *a.start_time > MAX_TRANSITION_GAP_S) continue;
        out.push_back({&a, &b, was_pulled(b)});
    }
    return out;
}

// "?" (an unknown tempo or key) is never tabled, whatever a stored model holds.
const double* find_rate(const std::unordered_map<std::string, double>& table,
                        const std::string& key) {
    if (key == UNKNOWN) return nullptr;
    auto it = table.find(key);
    return it == table.end() ? nullptr : &it->second;
}

// The list must not be empty, or this divides by zero; score and boost return before calling it
// when they have no parts.
double mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

// The upper median: the element at index count / 2 of the sorted values.
double upper_median(std::vector<double> v) {
    // Sorts its own copy. For {120, 124, 126, 128} the index is 2 and the result 126, a tempo that
    // was really played rather than an average. An empty list is not allowed.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::unordered_map<std::string, double> number_map(const nlohmann::json& j, const char* key) {
    std::unordered_map<std::string, double> out;
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return out;
    for (const auto& [k, v] : it->items())
        if (v.is_number()) out[k] = v.get<double>();
    return out;
}

template <class T>
T number_or(const nlohmann::json& j, const char* key, T fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<T>() : fallback;
}

}  // namespace

// ---- the small rules ----------------------------------------------------------------------

std::string bpm_bucket(std::optional<double> earlier, std::optional<double> later) {
    // A tempo of 0 or below also ends as "?", through index 0 of the names. From 120 to 126 is +5
    // %, index 7, "medium-up".
    if (!earlier || !later) return UNKNOWN;
    return std::string(BPM_MOVE_NAMES[static_cast<std::size_t>(bpm_move(*earlier, *later))]);
}

std::string key_move(const std::string& earlier, const std::string& later) {
    const auto a = camelot_parts(ascii_upper(earlier));
    const auto b = camelot_parts(ascii_upper(later));
    if (!a || !b) return UNKNOWN;
    // The second "+ 12" and "% 12" are needed because C++ remainders keep the sign: 12A to 1A
    // gives -11, then 1, so the wheel wraps to "+1".
    const int step = ((b->first - a->first) % 12 + 12) % 12;
    const bool same_letter = a->second == b->second;
    // Has to come before the letter test, which would otherwise turn 8A to 8B into "clash" instead
    // of "relative".
    if (a->first == b->first) return same_letter ? "same" : "relative";
    if (!same_letter) return "clash";
    switch (step) {
        case 1:
            return "+1";
        case 11:
            return "-1";
        // One direction only: 8A to 3A is seven steps up, while the way back is five steps and
        // falls to "clash".
        case 7:
            return "+7";
        case 2:
        case 10:
            return "2-step";
        default:
            return "clash";
    }
}

std::string entry_key_code(const HistoryEntry& e) {
    // The camelot field wins over key whenever it is not empty, even if it does not parse.
    const std::string raw = strip(e.camelot.empty() ? e.key : e.camelot);
    if (raw.empty()) return {};
    const std::string up = ascii_upper(raw);
    if (camelot_parts(up)) return up;
    try {
        // Gets the text in its original case, not the upper-cased copy. A key that cannot be
        // normalised gives an empty code, which key_move turns into "?", so one odd entry does not
        // stop the mining.
        return library::normalize_key(raw).value_or(std::string{});
    } catch (const std::exception&) {
        return {};
    }
}

std::string entry_genre_key(const HistoryEntry& e) {
    return e.genre.empty() ? UNKNOWN : lower(e.genre);
}

std::string track_genre_key(const library::EngineTrack& t) {
    // The detailed genre wins over the broad one. Lower-casing matches entry_genre_key, so that a
    // library track finds the pairs mined from history.
    if (!t.genre_detail.empty()) return lower(t.genre_detail);
    if (!t.genre.empty()) return lower(t.genre);
    return UNKNOWN;
}

std::vector<const HistoryEntry*> collapse_recues(const std::vector<HistoryEntry>& entries) {
    std::vector<const HistoryEntry*> out;
    out.reserve(entries.size());
    auto same_track = [](const HistoryEntry& x, const HistoryEntry& y) {
        if (!(x.session_id == y.session_id)) return false;
        // Once either entry has an id, only ids count: an entry with an id never matches one
        // without, even when artist and title agree.
        if (!x.track_id.empty() || !y.track_id.empty()) return x.track_id == y.track_id;
        return x.artist == y.artist && x.title == y.title;
    };
    for (const auto& e : entries) {
        // Comparing with the last kept entry folds a whole run of reloads into its final load,
        // whose duration then decides whether the track was pulled. A, B, A stays three entries.
        if (!out.empty() && same_track(*out.back(), e))
            out.back() = &e;
        else
            out.push_back(&e);
    }
    return out;
}

// ---- Risk ---------------------------------------------------------------------------------

Risk mine_risk(const std::vector<HistoryEntry>& entries, const Resolver& resolver) {
    const auto collapsed = collapse_recues(entries);
    const auto moves = transitions_of(collapsed);
    Risk risk;
    // Returns samples as 0, not the small number found, so score and boost stay silent and refresh
    // reports 0.
    if (static_cast<std::int64_t>(moves.size()) < MIN_SAMPLES) return risk;

    Tally genres, bpms, keys, tracks;
    std::int64_t pulled = 0;
    for (const auto& t : moves) {
        if (t.pulled) ++pulled;
        genres.add(genre_pair(entry_genre_key(*t.a), entry_genre_key(*t.b)), t.pulled);
        bpms.add(bpm_bucket(t.a->bpm, t.b->bpm), t.pulled);
        keys.add(key_move(entry_key_code(*t.a), entry_key_code(*t.b)), t.pulled);
        if (resolver) {
            // The pull is booked on the track moved to. An entry the resolver cannot place still
            // counts in the other tables.
            if (auto id = resolver(*t.b)) tracks.add(id->text(), t.pulled);
        }
    }
    risk.samples = static_cast<std::int64_t>(moves.size());
    // Taken over all transitions, including those whose tempo or key is unknown, so the base can
    // differ from the average of any table.
    risk.base = static_cast<double>(pulled) / static_cast<double>(moves.size());
    risk.by_genre_pair = genres.rates(MIN_SAMPLES);
    risk.by_bpm_move = bpms.rates(MIN_SAMPLES);
    risk.by_key_move = keys.rates(MIN_SAMPLES);
    risk.by_track = tracks.rates(MIN_TRACK_TRANSITIONS);
    return risk;
}

Judgement Risk::score(const library::EngineTrack& from, const library::EngineTrack& to) const {
    if (samples < MIN_SAMPLES) return {0.0, {}};
    std::vector<double> parts;
    std::vector<std::string> reasons;
    if (auto r = find_rate(by_genre_pair, genre_pair(track_genre_key(from), track_genre_key(to)))) {
        parts.push_back(*r);
        // Both limits must be passed: with base 0.2 the first is 0.32 and the 0.4 floor decides,
        // with base 0.3 the first is 0.48 and decides itself.
        if (*r > 1.6 * base && *r >= USUALLY_PULLED)
            reasons.emplace_back("this genre jump usually gets pulled");
    }
    if (auto r = find_rate(by_bpm_move, bpm_bucket(from.bpm, to.bpm))) parts.push_back(*r);
    // Only the camelot field of a library track is used; if it is empty or not a Camelot code, the
    // key adds no part.
    if (auto r = find_rate(by_key_move, key_move(from.camelot, to.camelot))) parts.push_back(*r);
    // A low own rate is left out instead of averaged in, so it cannot lower the risk found by the
    // other tables.
    if (auto r = find_rate(by_track, to.id.text()); r && *r > OWN_PULL_OVER) {
        parts.push_back(*r);
        reasons.emplace_back("you keep pulling this one early");
    }
    if (parts.empty()) return {0.0, {}};
    const double excess = std::max(0.0, mean(parts) - base);
    // With base 0.2 and parts 0.4 and 0.2, the mean is 0.3, the excess 0.1 and the score 0.5. The
    // 0.15 floor prevents division by zero and stops a tiny base from blowing up small
    // differences. The genre reason was added first, so it wins over the track's.
    return {std::min(1.0, excess / std::max(base, 0.15)), reasons.empty() ? "" : reasons.front()};
}

// Mirrors score, but measures how far the mean lies below the base. Since a track's own rate
// enters only score, both can be above 0 for the same move.
Judgement Risk::boost(const library::EngineTrack& from, const library::EngineTrack& to) const {
    if (samples < MIN_SAMPLES) return {0.0, {}};
    std::vector<double> parts;
    std::string reason;
    if (auto r = find_rate(by_genre_pair, genre_pair(track_genre_key(from), track_genre_key(to)))) {
        parts.push_back(*r);
        // With base 0.3 the pair's rate must be under 0.12.
        if (*r < 0.4 * base) reason = "this genre jump usually gets kept";
    }
    if (auto r = find_rate(by_bpm_move, bpm_bucket(from.bpm, to.bpm))) parts.push_back(*r);
    if (auto r = find_rate(by_key_move, key_move(from.camelot, to.camelot))) parts.push_back(*r);
    if (parts.empty()) return {0.0, {}};
    const double deficit = std::max(0.0, base - mean(parts));
    // With base 0.3 and a mean of 0.1 this gives about 0.67; a base of 0 always gives 0.
    return {std::min(1.0, deficit / std::max(base, 0.15)), reason};
}

nlohmann::json Risk::to_json() const {
    auto object = [](const std::unordered_map<std::string, double>& m) {
        // Started as an object so that an empty table is written as {} and not null.
        nlohmann::json j = nlohmann::json::object();
        for (const auto& [k, v] : m) j[k] = v;
        return j;
    };
    return {{"base", base},
            {"genre", object(by_genre_pair)},
            {"bpm", object(by_bpm_move)},
            {"key", object(by_key_move)},
            {"track", object(by_track)},
            {"samples", samples}};
}

Risk Risk::from_json(const nlohmann::json& j) {
    Risk r;
    if (!j.is_object()) return r;
    r.base = number_or(j, "base", 0.0);
    r.by_genre_pair = number_map(j, "genre");
    r.by_bpm_move = number_map(j, "bpm");
    r.by_key_move = number_map(j, "key");
    r.by_track = number_map(j, "track");
    // Without a sample count the default 0 makes score and boost answer (0, ""), whatever the
    // tables hold.
    r.samples = number_or<std::int64_t>(j, "samples", 0);
    return r;
}

// ---- SetCurve -----------------------------------------------------------------------------

SetCurve mine_set_curve(const std::vector<HistoryEntry>& entries) {
    // Real plays with a known tempo and start, grouped by session in first-seen order.
    std::unordered_map<library::TrackKey, std::size_t> index;
    std::vector<std::vector<std::pair<double, double>>> sessions;  // (start, bpm)
    for (const auto& e : entries) {
        // Unlike was_pulled, this also drops a duration of 0: a play of unknown length does not
        // count for the curve.
        if (!e.played || e.duration < SKIP_UNDER_SEC || !e.bpm || *e.bpm <= 0 || !e.start_time)
            continue;
        // emplace leaves an existing session alone; for a new one the stored index is the position
        // that emplace_back fills next.
        auto [it, fresh] = index.emplace(e.session_id, sessions.size());
        if (fresh) sessions.emplace_back();
        sessions[it->second].emplace_back(*e.start_time, *e.bpm);
    }

    SetCurve curve;
    std::vector<std::vector<double>> tenths(CURVE_POINTS);
    std::vector<double> spans_min;
    for (auto& plays : sessions) {
        if (plays.size() < MIN_SESSION_PLAYS) continue;
        // Span and positions are measured from the first and last start, so the plays must be
        // sorted by start time.
        std::stable_sort(plays.begin(), plays.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        const double first = plays.front().first;
        const double span = plays.back().first - first;
        // Also keeps the division by span below away from zero.
        if (span < MIN_SESSION_SPAN_S) continue;
        spans_min.push_back(span / 60.0);
        for (const auto& [start, bpm] : plays) {
            const double pos = (start - first) / span;
            // A play 30 minutes into a 120-minute span has position 0.25 and lands in tenth 2. The
            // last play has position 1.0, which would give index 10, hence the cap at 9.
            const auto tenth = std::min<std::size_t>(
                CURVE_POINTS - 1, static_cast<std::size_t>(std::floor(pos * CURVE_POINTS)));
            tenths[tenth].push_back(bpm);
        }
    }
    curve.sessions = static_cast<std::int64_t>(spans_min.size());
    const bool covered =
        std::all_of(tenths.begin(), tenths.end(), [](const auto& t) { return !t.empty(); });
    // The session count is already set, so a caller can see how many sessions qualified even when
    // no points are returned.
    if (curve.sessions < MIN_CURVE_SESSIONS || !covered) return curve;
    // Each play weighs the same, so a session with many plays pulls the medians more than a short
    // one.
    for (const auto& t : tenths) curve.points.push_back(upper_median(t));
    curve.median_len_min = upper_median(spans_min);
    return curve;
}

bool SetCurve::usable() const {
    // The point count is checked too because a model read from JSON can hold any number of points,
    // and target_bpm indexes up to 9.
    return sessions >= MIN_CURVE_SESSIONS && points.size() == CURVE_POINTS;
}

std::optional<double> SetCurve::target_bpm(double minutes) const {
    if (!usable()) return std::nullopt;
    // Minutes before the start hold at the first point, and minutes past the usual length stay
    // just short of the last one. The 20-minute floor keeps a tiny or zero stored length from
    // breaking the division.
    const double pos = std::clamp(minutes / std::max(median_len_min, 20.0), 0.0, 0.999);
    const double i = pos * 9.0;
    const auto lo = static_cast<std::size_t>(std::floor(i));
    const auto hi = std::min<std::size_t>(9, static_cast<std::size_t>(std::ceil(i)));
    const double t = i - static_cast<double>(lo);
    // With a median length of 90, minute 45 gives position 0.5 and i = 4.5, so the target lies
    // halfway between points 4 and 5. For a whole i, lo equals hi and t is 0.
    return points[lo] * (1.0 - t) + points[hi] * t;
}

nlohmann::json SetCurve::to_json() const {
    return {{"points", points}, {"sessions", sessions}, {"median_len_min", median_len_min}};
}

SetCurve SetCurve::from_json(const nlohmann::json& j) {
    SetCurve c;
    if (!j.is_object()) return c;
    if (auto it = j.find("points"); it != j.end() && it->is_array())
        for (const auto& p : *it)
            if (p.is_number()) c.points.push_back(p.get<double>());
    c.sessions = number_or<std::int64_t>(j, "sessions", 0);
    c.median_len_min = number_or(j, "median_len_min", 90.0);
    return c;
}

// ---- refresh and load ---------------------------------------------------------------------

nlohmann::json RefreshInfo::to_json() const {
    return {{"risk_samples", risk_samples},           {"base_skip_rate", base_skip_rate},
            {"risky_genre_pairs", risky_genre_pairs}, {"tracked_tracks", tracked_tracks},
            {"curve_sessions", curve_sessions},       {"curve_usable", curve_usable}};
}

RefreshInfo refresh(Store& store, const std::vector<HistoryEntry>& entries,
                    const Resolver& resolver) {
    // Both models are mined before the first put, so an exception from the resolver leaves the
    // stored models as they were.
    const Risk risk = mine_risk(entries, resolver);
    const SetCurve curve = mine_set_curve(entries);
    store.put("risk", risk.to_json());
    store.put("curve", curve.to_json());
    store.put("refreshed_at", static_cast<std::int64_t>(std::floor(store.clock().now())));

    RefreshInfo info;
    info.risk_samples = risk.samples;
    // 0.23456 becomes 0.235; the comparison below uses the unrounded base.
    info.base_skip_rate = std::round(risk.base * 1000.0) / 1000.0;
    for (const auto& [pair, rate] : risk.by_genre_pair)
        if (rate > 1.6 * risk.base) ++info.risky_genre_pairs;
    info.tracked_tracks = static_cast<std::int64_t>(risk.by_track.size());
    info.curve_sessions = curve.sessions;
    info.curve_usable = curve.usable();
    return info;
}

Models load(Store& store) {
    Models m;
    // Each model is read on its own, so a missing or null one keeps its defaults without affecting
    // the other.
    if (auto j = store.get("risk"); j && !j->is_null()) m.risk = Risk::from_json(*j);
    if (auto j = store.get("curve"); j && !j->is_null()) m.curve = SetCurve::from_json(*j);
    return m;
}

}  // namespace tavelo::learn
