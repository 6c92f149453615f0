// One play-history entry, the common shape every library kind's history reader fills in play
// order (entries of one session together, by start time). Sources fill what they know: text
// fields stay empty and numbers absent when unknown.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "library/track_key.h"

namespace tavelo::library {

// Whole seconds from `start` to `end`, at least 0: 0 for NaN, the int64 maximum for a span past
// it. Times come from other programs' files, so a damaged one must not overflow.
inline std::int64_t whole_seconds_between(double start, double end) {
    const double d = end - start;
    if (!(d > 0)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    return static_cast<std::int64_t>(d);
}

struct HistoryEntry {
    TrackKey history_id;    // the source's own row or entry id
    TrackKey session_id;    // compares for equality; different sessions are never neighbours
    std::string track_id;   // portable identity; may be empty
    std::string match_key;  // may be empty
    std::string artist;
    std::string title;
    std::string genre;
    std::string camelot;  // Camelot code or empty
    std::string key;      // the key as the source wrote it, any notation; may be empty
    std::optional<double> bpm;
    std::optional<double> bpm_alt;
    bool bpm_ambiguous = false;
    std::string deck;                  // as stored
    std::optional<double> start_time;  // seconds since the Unix epoch
    std::optional<double> end_time;    // as stored (Serato writes -1 while loaded)
    std::int64_t duration = 0;         // whole seconds played, 0 when unknown
    bool played = false;

    std::string display() const { return artist.empty() ? title : artist + " - " + title; }
};

}  // namespace tavelo::library
