// History mining: two models learned from the DJ application's play history.
//
// `Risk` says how often a kind of transition (genre change, tempo move, key move) and a single
// track were pulled: taken off again within seconds, or never counted as played. `SetCurve` is the
// DJ's usual tempo through a set: ten median tempos from the start to the end of a typical set.
//
// Entries must be in play order (one session's entries together, by start time). Mining never
// fails on odd entries: unknown tempos, keys and genres are left out of the tables or become "?".
// Models are plain values: const member functions are safe from any thread.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "learn/store.h"
#include "library/bridge_common.h"
#include "library/history_entry.h"
#include "library/track_key.h"

namespace tavelo::learn {

// A play shorter than this (with a known duration) was pulled; it does not count for the curve.
inline constexpr std::int64_t SKIP_UNDER_SEC = 45;
// Transitions needed before any risk is mined, and per table entry.
inline constexpr std::int64_t MIN_SAMPLES = 8;
// A risky genre change is only named in the reason when its pull rate is at least this.
inline constexpr double USUALLY_PULLED = 0.4;
// Largest start-to-start gap of neighbouring entries that still counts as a transition.
inline constexpr double MAX_TRANSITION_GAP_S = 900.0;
// Smallest first-to-last start span of a session that counts for the set curve.
inline constexpr double MIN_SESSION_SPAN_S = 900.0;
// Transitions into one track needed before it gets a pull rate of its own.
inline constexpr std::int64_t MIN_TRACK_TRANSITIONS = 3;
// A track's own pull rate adds to the risk of moving to it only above this.
inline constexpr double OWN_PULL_OVER = 0.6;
// Real plays a session needs to count for the curve; sessions the curve needs.
inline constexpr std::size_t MIN_SESSION_PLAYS = 6;
inline constexpr std::int64_t MIN_CURVE_SESSIONS = 5;
inline constexpr std::size_t CURVE_POINTS = 10;

// Maps a history entry to a library track id, or absent when it cannot tell. An empty
// std::function means "no resolver".
using Resolver = std::function<std::optional<library::TrackKey>(const library::HistoryEntry&)>;

// (value 0..1, reason text; empty when there is nothing to say).
using Judgement = std::pair<double, std::string>;

struct Risk {
    double base = 0.0;
    std::unordered_map<std::string, double> by_genre_pair;  // "house>techno"
    std::unordered_map<std::string, double> by_bpm_move;    // "same", "small-up", ...
    std::unordered_map<std::string, double> by_key_move;    // "same", "relative", "+1", ...
    std::unordered_map<std::string, double> by_track;       // library track id as text
    std::int64_t samples = 0;

    // How likely moving from `from` to `to` gets pulled, beyond the usual rate. (0, "") when
    // fewer than MIN_SAMPLES transitions were mined or nothing is tabled for the pair.
    Judgement score(const library::EngineTrack& from, const library::EngineTrack& to) const;
    // How much safer than usual the move is (track's own rate not used).
    Judgement boost(const library::EngineTrack& from, const library::EngineTrack& to) const;

    // {"base","genre","bpm","key","track","samples"}.
    nlohmann::json to_json() const;
    // Missing keys (or a non-object) give the defaults; non-numeric map values are skipped.
    static Risk from_json(const nlohmann::json& j);
};

struct SetCurve {
    std::vector<double> points;  // CURVE_POINTS medians, or empty
    std::int64_t sessions = 0;
    double median_len_min = 90.0;

    // At least MIN_CURVE_SESSIONS sessions and exactly CURVE_POINTS points.
    bool usable() const;
    // The target tempo `minutes` into the set; absent when not usable.
    std::optional<double> target_bpm(double minutes) const;

    // {"points","sessions","median_len_min"}.
    nlohmann::json to_json() const;
    static SetCurve from_json(const nlohmann::json& j);
};

Risk mine_risk(const std::vector<library::HistoryEntry>& entries, const Resolver& resolver = {});
SetCurve mine_set_curve(const std::vector<library::HistoryEntry>& entries);

// What refresh learned, for the live session's start-up line.
struct RefreshInfo {
    std::int64_t risk_samples = 0;
    double base_skip_rate = 0.0;         // rounded to 3 decimals
    std::int64_t risky_genre_pairs = 0;  // genre changes with a rate above 1.6 x base
    std::int64_t tracked_tracks = 0;
    std::int64_t curve_sessions = 0;
    bool curve_usable = false;

    // {"risk_samples","base_skip_rate","risky_genre_pairs","tracked_tracks","curve_sessions",
    //  "curve_usable"}.
    nlohmann::json to_json() const;
};

// Mines both models from `entries`, stores "risk", "curve" and "refreshed_at" (the store clock's
// now, whole seconds) under the store's library kind. A short history stores the empty models.
// Store errors and resolver exceptions reach the caller.
RefreshInfo refresh(Store& store, const std::vector<library::HistoryEntry>& entries,
                    const Resolver& resolver = {});

struct Models {
    Risk risk;
    SetCurve curve;
};
// The stored models of the store's library kind; defaults for what is not stored. Store errors
// and damaged stored JSON reach the caller.
Models load(Store& store);

// Steps of the algorithms, public for tests.
// Tempo move bucket: "?", "same", "small-up", ..., "huge-down".
std::string bpm_bucket(std::optional<double> earlier, std::optional<double> later);
// The same bucket as a number, for code that looks rates up per candidate: an index into
// BPM_MOVE_NAMES, in rising order of the change (so the buckets of a range of later tempos are
// the indices between those of its ends), BPM_MOVE_UNKNOWN when a tempo is 0 or below.
inline constexpr int BPM_MOVE_UNKNOWN = 0;
inline constexpr int BPM_MOVE_SAME = 5;
inline constexpr std::array<std::string_view, 10> BPM_MOVE_NAMES = {
    "?",    "huge-down", "big-down",  "medium-down", "small-down",
    "same", "small-up",  "medium-up", "big-up",      "huge-up"};
inline int bpm_move(double earlier, double later) {
    if (earlier <= 0 || later <= 0) return BPM_MOVE_UNKNOWN;
    const double d = (later - earlier) / earlier * 100.0;
    const double m = d < 0 ? -d : d;
    if (m <= 1) return BPM_MOVE_SAME;
    const int size = m <= 3 ? 1 : m <= 6 ? 2 : m <= 12 ? 3 : 4;
    return d > 0 ? BPM_MOVE_SAME + size : BPM_MOVE_SAME - size;
}
// Key move of two Camelot codes: "?", "same", "relative", "+1", "-1", "+7", "2-step", "clash".
std::string key_move(const std::string& earlier, const std::string& later);
// The entry's Camelot code (camelot, else key, normalised), or empty.
std::string entry_key_code(const library::HistoryEntry& e);
// Lower-cased genre, "?" when empty.
std::string entry_genre_key(const library::HistoryEntry& e);
std::string track_genre_key(const library::EngineTrack& t);
// Neighbouring loads of one track in one session collapse to the later load. The pointers refer
// into `entries`.
std::vector<const library::HistoryEntry*> collapse_recues(
    const std::vector<library::HistoryEntry>& entries);

}  // namespace tavelo::learn
