// Private parts of Engine shared by its source files: the per-track columns laid out in
// (whole BPM, key) cells at construction, the score's terms and the per-round scratch state of
// the fast round. Not for use outside src/suggest.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "suggest/engine.h"

namespace tavelo::suggest {

// Texts replaced by small dense integers, so that a round compares numbers, not strings. Equal
// texts get equal ids.
class TextIds {
  public:
    std::int32_t id(const std::string& s) {
        auto [it, fresh] = _ids.try_emplace(s, static_cast<std::int32_t>(_ids.size()));
        if (fresh) _texts.push_back(&it->first);
        return it->second;
    }
    // The text of an id; NONE gives the empty text.
    const std::string& text(std::int32_t id) const {
        static const std::string empty;
        return id < 0 ? empty : *_texts[static_cast<std::size_t>(id)];
    }
    std::optional<std::int32_t> find(const std::string& s) const {
        auto it = _ids.find(s);
        if (it == _ids.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return _ids.size(); }

  private:
    std::unordered_map<std::string, std::int32_t> _ids;
    std::vector<const std::string*> _texts;  // the map's keys by id (nodes never move)
};

// Genre word sets (sorted, without repeats), interned the same way.
class WordSets {
  public:
    std::int32_t id(const std::vector<std::string>& words) {
        std::string key;
        for (const auto& w : words) key.append(w).push_back('\0');
        auto [it, fresh] = _ids.try_emplace(key, static_cast<std::int32_t>(_sets.size()));
        if (fresh) _sets.push_back(words);
        return it->second;
    }
    const std::vector<std::string>& words(std::int32_t id) const {
        return _sets[static_cast<std::size_t>(id)];
    }
    std::size_t size() const { return _sets.size(); }

  private:
    std::unordered_map<std::string, std::int32_t> _ids;
    std::vector<std::vector<std::string>> _sets;
};

inline constexpr std::int32_t NONE = -1;     // an empty text
inline constexpr std::int32_t UNSEEN = -2;   // a text no playable track has (equals nothing)
inline constexpr std::int32_t UNKNOWN = -4;  // not worked out yet

// A track's artist as the picking compares it: a hash of the lower-cased text, so that a round
// that looks at hundreds of tracks for the first time interns nothing. Equal hashes are only
// taken for the same artist once the texts are compared (Engine::_same_artist).
inline constexpr std::uint64_t ARTIST_UNSET = 0;
inline constexpr std::uint64_t ARTIST_NONE = 1;  // an empty artist: never the same as another
inline std::uint64_t artist_key_of(const std::string& lower) {
    if (lower.empty()) return ARTIST_NONE;
    const std::uint64_t h = std::hash<std::string>{}(lower);
    return h <= ARTIST_NONE ? h + 2 : h;
}

// One id space per kind of text, so per-round tables stay as small as the kind.
class Engine::Interner {
  public:
    TextIds genre, plain_genre, risk_genre, camelot, home;
    WordSets words;

    std::int32_t find(const TextIds& ids, const std::string& s) const {
        if (s.empty()) return NONE;
        auto id = ids.find(s);
        return id ? *id : UNSEEN;
    }
};

// What scoring needs of the playable tracks, one column per field, indexed by position. Tempos
// are plain doubles where 0 stands for unknown, as it does in the tempo rules. Text ids come from
// the engine's Interner; NONE stands for an empty text.
struct Engine::Columns {
    // Read for every scored candidate.
    std::vector<double> bpm;
    std::vector<double> alt;  // bpm_alt when the tempo is marked ambiguous, else 0
    std::vector<double> nov;  // novelty_value of the play count
    std::vector<double> trust;
    std::vector<std::int32_t> genre;        // genre_of
    std::vector<std::int32_t> words;        // word set of genre_of
    std::vector<std::int32_t> plain_genre;  // genre lower-cased, not stripped (may be "")
    std::vector<std::int32_t> camelot;      // the code as stored
    std::vector<std::int8_t> cam;           // parsed Camelot index 0..23, -1 when it does not parse
    std::vector<std::int32_t> recording;
    std::vector<std::int32_t> rank;         // place in its tempo list, in library order
    std::vector<std::uint64_t> jitter_key;  // jitter_key_of the id
    // Read for the few candidates the picking looks at, and at set-up.
    std::vector<std::int64_t> play_count;
    std::vector<std::uint64_t> artist;     // artist_key_of the artist, ARTIST_UNSET until asked
    std::vector<std::int32_t> home;        // full name of the home crate (NONE: none or empty)
    std::vector<std::int32_t> risk_genre;  // the learned tables' genre key
    std::vector<double> pull;              // the learned pull rate of the track, 0 when none
    std::vector<std::int32_t> cell;        // the cell holding the position
    std::vector<std::int32_t> lib_index;   // index into tracks()
    std::vector<library::TrackPtr> track;
};

// Tracks of one whole BPM and one parsed key (-1: none), a run [begin, end) of positions, most
// played first, with what bounds their score: the range of tempos, novelty and trust.
struct Cell {
    std::int32_t begin = 0, end = 0;
    std::int32_t goto_end = 0;  // [begin, goto_end): played at least GOTO_MIN_PLAYS times
    std::int32_t list = 0;      // the tempo list holding the cell
    std::int8_t cam = -1;
    std::int32_t camelot = NONE;  // the key text all its tracks share, or MIXED
    double bpm_lo = 0, bpm_hi = 0;
    double nov_lo = 1, nov_hi = 0;
    double trust_hi = 0;
    bool any_alt = false;
    // The learned tables' genre keys of its tracks, each once: [genres_begin, genres_end) of
    // Engine::_cell_genres.
    std::int32_t genres_begin = 0, genres_end = 0;
    bool any_pull = false;  // a track's own pull rate can add to its risk
};
inline constexpr std::int32_t MIXED = -3;

// The tempo windows of a round, as factors of the current tempo: same, double, half.
inline constexpr double CANDIDATE_WINDOWS[3][2] = {{0.88, 1.12}, {1.88, 2.12}, {0.47, 0.53}};

// The tracks of one whole BPM (or, last, those of unknown tempo): positions [begin, end) in
// cells [cell_begin, cell_end); `seq` from begin holds the positions in library order.
struct TempoList {
    long long bpm = 0;
    bool known = true;
    std::int32_t begin = 0, end = 0;
    std::int32_t cell_begin = 0, cell_end = 0;
};

// The numbers a score is made of, for one candidate against the current track. Filled by the
// fast and the full path alike and added up by Engine::combine.
struct Terms {
    double nov = 0, h = 0, tm = 0, g = 0, trust = 0;
    int step = -1;             // (d - c) on the wheel, 0..11, when both keys parse
    bool same_letter = false;  // both keys parse and share the ring letter
    bool has_ratio = false;    // both tempos known
    double ratio = 0;          // d's tempo / c's tempo
    bool learned = false;      // the engine has a Risk
    double risk = 0, boost = 0;
    bool has_fit = false;  // the set curve gives a target and d's tempo is known
    double fit = 0;
    double verdict = 0;
    bool moves = false;  // both keys known and different texts
};

// One scored candidate of the fast round.
struct Ranked {
    double score;
    double jitter;
    std::int32_t order;  // place in the candidate sequence
    std::int32_t track;  // position
};

// Higher score first; equal scores keep the candidate order.
inline bool better(const Ranked& a, const Ranked& b) {
    return a.score > b.score || (a.score == b.score && a.order < b.order);
}

// A learned-table rate worked out once per round for one interned key.
struct CachedRate {
    bool known = false;
    const double* rate = nullptr;  // null when the table has no entry
};

// One cell met in the candidate sequence: its positions' candidate order is
// base + rank (or the library index, when every track is a candidate).
struct CellVisit {
    double bound;
    std::int32_t cell;
    std::int32_t base;
};

struct Engine::RoundState {
    const library::EngineTrack* c = nullptr;
    double c_bpm = 0, c_alt = 0;
    std::int8_t c_cam = -1;
    std::int32_t c_camelot = NONE, c_genre = NONE, c_plain_genre = NONE, c_home = NONE;
    std::vector<std::string> c_words;
    int drift = 0;
    int streak = 0;
    std::optional<double> target;
    std::uint64_t seed = 0;
    bool by_library = false;  // every playable track is a candidate, in library order
    std::string c_risk_genre;
    std::vector<CellVisit> visits;          // in candidate order
    std::vector<CellVisit> by_bound;        // the same, best bound first
    std::vector<std::int32_t> list_base;    // per tempo list: order of its first visit, or -1
    std::vector<std::int8_t> shares;        // per word set: -1 not yet known, 0 / 1
    std::vector<std::uint8_t> verdict;      // per position: 0 none, 1 yes, 2 no, 3 maybe
    std::vector<std::uint8_t> blocked;      // per position
    std::vector<std::uint8_t> blocked_rec;  // per recording id
    std::vector<double> cell_verdict;       // per cell: the best verdict amount of its tracks
    std::vector<CachedRate> genre_rate;     // per interned risk genre key
    std::vector<CachedRate> key_rate;       // per interned Camelot text (+1 slot for empty)
    std::array<const double*, learn::BPM_MOVE_NAMES.size()> move_rate{};  // per tempo move
    bool learned = false;  // the Risk has enough samples to judge
    // What the last round set in the per-position, per-cell and per-recording tables, so the
    // next one clears only that instead of the whole tables.
    std::vector<std::size_t> set_positions, set_cells, set_recordings;

    std::int32_t order_of(const Engine& e, const CellVisit& v, std::int32_t pos) const;
};

// How a list of n is laid out over `ranked` suggestions.
struct Places {
    int special = 0;  // go-to / wildcard places at the end
    int regular = 0;  // home-crate pick and regular picks
    int cap = 1;      // first-pass limit per home crate and per key
};
inline Places places_for(int n, bool special_slot, std::size_t ranked) {
    Places p;
    p.special = special_slot ? std::max(0, std::min(GOTO_COUNT, n)) : 0;
    p.regular = ranked > static_cast<std::size_t>(std::max(n, 0)) ? n - p.special : n;
    p.regular = std::max(p.regular, 0);
    p.cap = std::max(1, p.regular / 2);
    return p;
}

// Blanks and middle dots removed from both ends of a reason.
std::string strip_reason(std::string_view s);
// The go-to's reason: "your go-to · " in front, then stripped.
std::string goto_reason(std::string_view reason);
// The wildcard's reason: " · wildcard" appended, then white space trimmed.
std::string wildcard_reason(std::string_view reason);

// The key a track's jitter is drawn under: FNV-1a of its id as text.
std::uint64_t jitter_key_of(const library::TrackKey& id);
// The same from the id already written as text.
std::uint64_t text_key_of(std::string_view id_text);
// The jitter of one track in one round: uniform in [0, JITTER_MAX), a function of the round's
// seed and the track's key only.
double jitter_of(std::uint64_t seed, std::uint64_t key);

// Sets the round's shape of the night, curve target and jitter seed; clears them when the round
// ends, also when it ends by an exception.
class RoundScope {
  public:
    RoundScope(Engine::RoundFrame& frame, Engine::RoundFrame now) : _frame(frame) {
        _frame = std::move(now);
    }
    ~RoundScope() { _frame = {}; }
    RoundScope(const RoundScope&) = delete;
    RoundScope& operator=(const RoundScope&) = delete;

  private:
    Engine::RoundFrame& _frame;
};

}  // namespace tavelo::suggest
