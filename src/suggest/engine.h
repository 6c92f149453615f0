// The suggestion engine of one loaded library.
//
// Built once per library: it prepares the playable tracks, the curated crates and the trust they
// give, each track's home crate and a tempo index; then it scores candidates against the playing
// track (`score`), keeps the record of the night (`mark_played`, `reset_session`) and picks short,
// varied lists of suggestions (`suggest`), logging each list to the learning store when it has one.
//
// Ownership: the library and the store (when given) are owned by the caller and must outlive the
// engine; the engine keeps pointers to the library's tracks. The clock must outlive it too.
// Threads: the engine holds no lock. Its owner serialises every call (rounds, marks, controls,
// reset, edits of `ratings`); only the crate index is built under a once-flag, so
// `crates_holding` may race with itself.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "learn/mining.h"
#include "learn/store.h"
#include "library/bridge_common.h"
#include "suggest/pair_scores.h"

namespace tavelo::suggest {

// Crates and trust.
inline constexpr std::int64_t TRUST_TIGHT = 60;
inline constexpr std::int64_t TRUST_LOOSE = 500;
inline constexpr double TRUST_FLOOR = 0.25;
inline constexpr std::int64_t DUMP_CRATE_MIN = 1000;

// Weights of the total.
inline constexpr double W_NOVELTY = 0.22;
inline constexpr double W_HARMONIC = 0.33;
inline constexpr double W_TEMPO = 0.16;
inline constexpr double W_GENRE = 0.09;
inline constexpr double W_TRUST = 0.12;
inline constexpr double GENRE_CLASH_PENALTY = 0.22;
inline constexpr int MONOTONY_AFTER = 3;
inline constexpr double MONOTONY_PENALTY = 0.18;
inline constexpr double MOMENTUM_BONUS = 0.06;
inline constexpr double W_RISK = 0.14;
inline constexpr double W_BOOST = 0.08;
inline constexpr double W_CURVE = 0.1;
inline constexpr int LEAN_RANGE = 2;
inline constexpr double LEAN_NOVELTY = 0.5;
inline constexpr double LEAN_TRUST = 0.25;
inline constexpr double LEAN_FAMILIAR = 0.06;
inline constexpr double LIFT_KEY_UP = 0.06;
inline constexpr double LIFT_KEY_DOWN = 0.04;
inline constexpr double LIFT_BPM_UP = 0.04;
inline constexpr double LIFT_BPM_DOWN = 0.03;
inline constexpr double NEW_NIGHT_GAP_S = 21600;
inline constexpr double NEW_SET_GAP_S = 2700;
inline constexpr double JITTER_MAX = 0.004;

// The round.
inline constexpr int GOTO_COUNT = 1;
inline constexpr std::int64_t GOTO_MIN_PLAYS = 3;
inline constexpr double GOTO_MAX_PULL_RATE = 0.6;
inline constexpr double GOTO_MIN_HARMONIC = 0.85;
inline constexpr double GOTO_MIN_TEMPO = 0.62;
inline constexpr int WILDCARD_RANGE = 250;

using IdSet = std::unordered_set<library::TrackKey>;

// The ids of duplicate database records merged into a track (Serato's `merged_asset_ids`), for
// library kinds whose tracks have them; crates may list those ids. Each id is handed to the
// visitor. Empty function: none.
using MergedIdsOf = std::function<void(const library::EngineTrack&,
                                       const std::function<void(const library::TrackKey&)>&)>;

// Weight of a curated crate of `size` entries: 1.0 up to TRUST_TIGHT, TRUST_FLOOR from
// TRUST_LOOSE, a straight line between; 0 for an empty crate.
double crate_weight(std::int64_t size);

// The lean control as set_controls reads it: a whole number, a number truncated toward zero, or
// a text holding a whole number; anything else is 0. Clamped to -LEAN_RANGE..LEAN_RANGE.
int coerce_lean(const nlohmann::json& lean);

// The genre text a track is compared by: genre_detail, else genre; stripped and lower-cased.
std::string genre_of(const library::EngineTrack& track);
// Known, non-zero, finite tempo.
bool usable_bpm(std::optional<double> bpm);

// engine_internal.h
struct Ranked;
struct Terms;
struct Cell;
struct TempoList;
struct CellVisit;
class RoundScope;
class TopRanking;

class Engine {
  public:
    // `store` may be null (no learning). A store that fails to load its models or ratings leaves
    // the engine without them and logs one line; construction never fails because of it.
    // Without a seed the generator is seeded unpredictably.
    explicit Engine(const library::BridgedLibrary& lib,
                    std::optional<std::uint64_t> seed = std::nullopt, learn::Store* store = nullptr,
                    core::Clock& clock = core::system_clock(), MergedIdsOf merged_ids = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- indices, trust and crates ---
    // Tracks to score against a current tempo (absent or 0: every playable track).
    std::vector<library::TrackPtr> candidates(std::optional<double> bpm) const;
    // Names of the crates holding the track (curated ones first, smaller first); empty when none.
    std::vector<std::string> crates_holding(const library::TrackKey& id) const;
    // Ids of the playable tracks of the first crate with that full name; absent when none has it.
    std::optional<IdSet> crate_members(std::string_view name) const;
    // Full name of the track's home crate, or empty.
    std::string home_crate(const library::EngineTrack& track) const;
    std::string describe() const;

    const std::vector<library::TrackPtr>& tracks() const { return _tracks; }
    const std::vector<const library::Crate*>& curated() const { return _curated; }
    const std::unordered_map<library::TrackKey, double>& trust_by_id() const {
        return _trust_by_id;
    }
    const IdSet& trusted_ids() const { return _trusted_ids; }
    // Tracks with trust at least 0.9.
    std::size_t full_trust_count() const;

    // --- scoring and the night ---
    // The candidate judged as the next track after `current`; absent when its tempo does not
    // fit at all. Outside a round it draws one jitter from the generator.
    std::optional<Suggestion> score(const library::EngineTrack& current,
                                    const library::TrackPtr& candidate);
    void mark_played(const library::TrackKey& id);
    void reset_session();
    double minutes_in() const;
    void set_controls(const nlohmann::json& lean = 0, bool lift = false,
                      std::optional<IdSet> only_ids = std::nullopt,
                      std::optional<IdSet> avoid_ids = std::nullopt);
    int lean() const { return _lean; }
    bool lift() const { return _lift; }
    const std::vector<library::TrackKey>& played_tonight() const { return _played_tonight; }
    const std::vector<std::string>& key_run() const { return _key_run; }
    std::optional<double> set_started() const { return _set_started; }
    int drift() const;
    int same_key_streak() const;

    // --- the round ---
    // Marks the current track played, scores its candidates and picks at most n suggestions
    // (home-crate pick, regular picks, then the go-to or wildcard place). Unknown id: empty list,
    // nothing marked.
    std::vector<Suggestion> suggest(const library::TrackKey& current_id, int n = 5,
                                    bool special_slot = true, std::string_view source = {});
    // The same round computed the plain way: every candidate scored with its full reason. Gives
    // the same list as `suggest` from the same state (each round draws one seed from the
    // generator, and every candidate's jitter is a function of that seed and the track); kept
    // as the reference that proves it.
    std::vector<Suggestion> suggest_reference(const library::TrackKey& current_id, int n = 5,
                                              bool special_slot = true,
                                              std::string_view source = {});
    // For tests: each candidate a round for `current_id` would score, as (fast total, full
    // score's total), both without jitter (NaN when not scored). Marks nothing, draws nothing.
    std::vector<std::pair<double, double>> score_pairs(const library::TrackKey& current_id);
    // For tests: how many tracks of the library would score above the bound the round gives
    // their cell, were `current_id` playing now (0 unless a bound is wrong). Draws nothing.
    std::size_t bound_breaches(const library::TrackKey& current_id);
    void note_offer(const std::vector<Suggestion>& list,
                    const std::optional<library::TrackKey>& current_id = std::nullopt,
                    std::string_view source = {});
    bool note_play(const library::TrackKey& id);
    void note_choice(const library::TrackKey& id);
    std::optional<std::int64_t> offer_id() const { return _offer_id; }

    // Verdicts by track id as text ("yes", "maybe", "no"); the live session edits it in place.
    std::unordered_map<std::string, std::string> ratings;

    const learn::Risk* risk() const { return _risk ? &*_risk : nullptr; }
    const learn::SetCurve* curve() const { return _curve ? &*_curve : nullptr; }

    // What one round fixes at its start and clears at its end (see RoundScope).
    struct RoundFrame {
        std::optional<std::pair<int, int>> shape;     // (drift, streak)
        std::optional<std::optional<double>> target;  // the set curve's target tempo
        std::optional<std::uint64_t> seed;            // the jitter seed
    };

  private:
    struct Columns;
    struct RoundState;
    class Interner;
    friend struct RoundState;

    // construction
    void _load_store();
    void _build_asset_map();
    std::vector<const library::Crate*> _find_curated_crates() const;
    std::unordered_map<library::TrackKey, double> _build_trust() const;
    void _build_home_crates();
    void _build_bpm_index();
    void _build_columns();
    void _build_cells();
    void _build_home_lists();
    const std::unordered_map<library::TrackKey, std::vector<std::string>>& _crate_index() const;
    const library::Crate* _home_of(const library::TrackKey& id) const;
    std::vector<std::int32_t> _positions_with_text(const std::string& text) const;

    // scoring
    Scored _genre_score(const library::EngineTrack& a, const library::EngineTrack& b) const;
    double _combine(const Terms& t, std::pair<int, int> shape, double jitter) const;
    // The full score; draws the jitter unless one is given.
    std::optional<Suggestion> _score_full(const library::EngineTrack& c, const library::TrackPtr& d,
                                          std::optional<double> jitter);
    std::string _reason_line(const Terms& t, const Scored& nov, const Scored& key,
                             const Scored& tempo, const Scored& genre, std::string_view verdict,
                             std::string_view lift, const std::string (&learned)[3], int streak,
                             const library::EngineTrack& c, const library::Crate* home,
                             std::string& move_why) const;
    double _jitter();
    double _draw_jitter(const library::EngineTrack& d);
    std::uint64_t _draw_below(std::uint64_t n);
    std::optional<double> _curve_target() const;
    std::pair<int, int> _shape() const;
    RoundFrame _frame_now();

    // the fast round
    void _candidate_positions(std::optional<double> bpm, std::vector<std::int32_t>& out) const;
    void _prepare_round(RoundState& rs, const library::EngineTrack& current);
    void _plan_visits(RoundState& rs) const;
    double _cell_bound(RoundState& rs, const Cell& cell) const;
    bool _kept_out(const RoundState& rs, std::int32_t d) const;
    // `genre`: the candidate's genre value when already worked out, else NaN.
    double _score_numeric(RoundState& rs, std::int32_t d, double jitter,
                          double genre = std::numeric_limits<double>::quiet_NaN()) const;
    void _rank_top(RoundState& rs, std::size_t k, TopRanking& out);
    double _genre_value(RoundState& rs, std::int32_t d) const;
    std::pair<double, double> _risk_values(RoundState& rs, std::int32_t d) const;
    const double* _genre_rate(RoundState& rs, std::int32_t risk_genre) const;
    const double* _key_rate(RoundState& rs, std::int32_t camelot) const;
    double _learned_bound(RoundState& rs, const Cell& cell, bool known_list) const;
    double _harmonic_at(const RoundState& rs, std::int32_t d) const;
    // artist_key_of the lower-cased artist, worked out the first time a round asks.
    std::uint64_t _artist_at(std::int32_t d);
    // Whether the tracks at two positions have the same artist, lower-cased (an empty one has
    // none, and is never the same).
    bool _same_artist(std::int32_t a, std::int32_t b);

    // picking from the ranking (engine_pick.cpp)
    struct Picking;
    std::vector<Suggestion> _pick(RoundState& rs, TopRanking& ranking, int n, bool special_slot);
    void _pick_home(RoundState& rs, Picking& pk);
    void _pick_regular(RoundState& rs, TopRanking& ranking, Picking& pk);
    void _pick_special(RoundState& rs, TopRanking& ranking, Picking& pk);
    std::optional<Ranked> _find_goto(RoundState& rs, const Picking& pk);
    bool _seen_artist(const Picking& pk, std::int32_t p);  // an artist already listed
    void _note_artist(Picking& pk, std::int32_t p);
    std::vector<Suggestion> _finish(RoundState& rs, const Picking& pk);

    // the reference round
    const std::string& _recording_of(const library::EngineTrack& t);
    std::optional<Suggestion> _pick_goto(const std::vector<Suggestion>& ranked,
                                         const IdSet& excluded,
                                         const std::unordered_set<std::string>& seen) const;

    // The played ids and the recordings they stand for, as the round blocks them.
    std::unordered_set<std::string> _blocked_recordings();

    const library::BridgedLibrary& _lib;
    MergedIdsOf _merged_ids;
    learn::Store* _store;
    core::Clock& _clock;
    std::optional<learn::Risk> _risk;
    std::optional<learn::SetCurve> _curve;

    int _lean = 0;
    bool _lift = false;
    std::optional<IdSet> _only_ids;
    std::optional<IdSet> _avoid_ids;
    std::optional<double> _set_started;
    std::optional<double> _last_mark_at;
    std::optional<std::int64_t> _offer_id;
    IdSet _offered_ids;
    std::vector<library::TrackKey> _played_tonight;
    IdSet _played_set;
    // Per entry of _played_tonight, what the fast round blocks for it (see _prepare_round).
    struct PlayedMark {
        std::vector<std::int32_t> positions;  // positions whose id text is the played id's
        std::int32_t recording;               // its recording id, NONE when none
        bool known;                           // the library held the track when looked up
    };
    std::vector<PlayedMark> _played_marks;
    std::vector<std::string> _key_run;
    std::unordered_map<const library::EngineTrack*, std::string> _rec_cache;
    std::mt19937_64 _rng;
    RoundFrame _round;  // set during a round only

    std::vector<library::TrackPtr> _tracks;
    std::unordered_map<library::TrackKey, library::TrackKey> _asset_to_track;
    std::vector<const library::Crate*> _curated;
    IdSet _trusted_ids;
    std::unordered_map<library::TrackKey, double> _trust_by_id;
    std::size_t _full_trust = 0;  // tracks with trust at least 0.9
    std::unordered_map<library::TrackKey, const library::Crate*> _crate_by_track;

    // Positions: the playable tracks laid out in tempo lists of rising whole BPM (then those of
    // unknown tempo), each list in cells by key, each cell most played first. A round's
    // candidates are a few runs of cells, visited in the order of what they can score.
    std::vector<TempoList> _lists;
    std::map<long long, std::int32_t> _bpm_index;  // whole BPM -> its tempo list
    std::vector<Cell> _cells;
    std::vector<std::int32_t> _cell_genres;  // see Cell::genres_begin
    std::vector<std::int32_t> _seq;  // per tempo list from its begin: positions, library order
    std::vector<std::int32_t> _pos_of_lib;  // index in _tracks -> position
    std::unique_ptr<Columns> _cols;
    std::unique_ptr<Interner> _names;
    std::vector<std::vector<std::int32_t>> _home_members;  // per home id: positions
    // (jitter_key_of the id text, position), sorted: finds the positions of an id text.
    std::vector<std::pair<std::uint64_t, std::int32_t>> _by_text;
    std::vector<std::pair<library::IdentityDigest, std::int32_t>>
        _recordings;                        // sorted: id of each
    std::vector<std::uint8_t> _only_mask;   // per position: 1 = let through (when _only_ids)
    std::vector<std::uint8_t> _avoid_mask;  // per position: 1 = keep out (when _avoid_ids)
    std::unique_ptr<RoundState> _scratch;   // the round state, kept between rounds

    mutable std::once_flag _crates_once;
    mutable std::unordered_map<library::TrackKey, std::vector<std::string>> _crates_of;
};

}  // namespace tavelo::suggest
