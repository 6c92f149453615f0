// Private parts of Engine shared by its source files: the per-track data prepared at
// construction and the per-round scratch state of the fast round. Not for use outside src/suggest.
#pragma once
#include <algorithm>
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
        return it->second;
    }
    std::optional<std::int32_t> find(const std::string& s) const {
        auto it = _ids.find(s);
        if (it == _ids.end()) return std::nullopt;
        return it->second;
    }
    std::size_t size() const { return _ids.size(); }

private:
    std::unordered_map<std::string, std::int32_t> _ids;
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

// One id space per kind of text, so per-round tables stay as small as the kind.
class Engine::Interner {
public:
    TextIds genre, plain_genre, risk_genre, camelot, artist, recording, home;
    WordSets words;
};

inline constexpr std::int32_t NONE = -1;

// What scoring needs of one track, worked out once. Text ids come from the engine's Interner;
// NONE stands for an empty text.
struct Engine::TrackInfo {
    // Read for every candidate of a round, so kept together at the front.
    std::optional<double> bpm;           // copies of the track's fields
    std::optional<double> alt;           // bpm_alt when the tempo is marked ambiguous
    std::int64_t play_count = 0;
    double trust = 0.0;
    std::int32_t genre = NONE;           // _genre_of
    std::int32_t words = 0;              // word set of _genre_of
    std::int32_t plain_genre = NONE;     // genre lower-cased, not stripped (may be "")
    std::int32_t camelot = NONE;         // the code as stored
    std::int32_t recording = NONE;
    std::int32_t artist = NONE;          // lower-cased artist
    std::int32_t home = NONE;            // full name of the home crate (NONE: none or empty)
    std::int32_t risk_genre = NONE;      // the learned tables' genre key
    std::int8_t cam = -1;                // parsed Camelot index 0..23, -1 when it does not parse
    // Read rarely.
    std::int32_t next_same_text = NONE;  // next playable track whose id has the same text
    const library::EngineTrack* t = nullptr;
    std::string id_text;
};

// One scored candidate of the fast round.
struct Ranked {
    double score;
    double jitter;
    std::int32_t order;  // place in the candidate sequence
    std::int32_t track;  // index into _tracks
};

// A learned-table rate worked out once per round for one interned key.
struct CachedRate {
    bool known = false;
    const double* rate = nullptr;  // null when the table has no entry
};

struct Engine::RoundState {
    const library::EngineTrack* c = nullptr;
    TrackInfo ci;
    std::optional<Camelot> c_cam;
    std::optional<double> c_alt;
    int drift = 0;
    int streak = 0;
    std::optional<double> target;
    std::string c_risk_genre;
    std::vector<std::int8_t> shares;        // per word set: -1 not yet known, 0 / 1
    std::vector<std::uint8_t> verdict;      // per track: 0 none, 1 yes, 2 no, 3 maybe
    std::vector<std::uint8_t> blocked;      // per track
    std::vector<std::uint8_t> blocked_rec;  // per recording id
    std::vector<CachedRate> genre_rate;     // per interned risk genre key
    std::vector<CachedRate> key_rate;       // per interned Camelot text (+1 slot for empty)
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
std::string _strip_reason(std::string_view s);
// The go-to's reason: "your go-to · " in front, then stripped.
std::string _goto_reason(std::string_view reason);
// The wildcard's reason: " · wildcard" appended, then white space trimmed.
std::string _wildcard_reason(std::string_view reason);

// Sets the round's shape of the night and curve target; clears them when the round ends, also
// when it ends by an exception.
class RoundScope {
public:
    RoundScope(std::optional<std::pair<int, int>>& shape, std::pair<int, int> now,
               std::optional<std::optional<double>>& target, std::optional<double> target_now)
        : _shape(shape), _target(target) {
        _shape = now;
        _target = target_now;
    }
    ~RoundScope() {
        _shape.reset();
        _target.reset();
    }
    RoundScope(const RoundScope&) = delete;
    RoundScope& operator=(const RoundScope&) = delete;

private:
    std::optional<std::pair<int, int>>& _shape;
    std::optional<std::optional<double>>& _target;
};

}  // namespace tavelo::suggest
