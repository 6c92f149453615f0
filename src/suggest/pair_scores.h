// Pure judgements of one pair of tracks (the playing one and a candidate): key, tempo, novelty,
// genre words and recording identity, plus the record of one scored candidate.
//
// Every function here is pure and never throws on any input. parse_camelot, harmonic_score and
// genre_words memoise their results in small bounded per-thread caches, so they are safe to
// call from any thread and two engines on two threads never share a cache entry.
#pragma once
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/bridge_common.h"

namespace tavelo::suggest {

// One scored candidate. Suggestions made from the hosted service's answers carry no parts.
struct Suggestion {
    library::TrackPtr track;
    double score = 0.0;
    std::string reason;                   // reason texts joined by " · "
    std::map<std::string, double> parts;  // novelty, harmonic, tempo, genre, trust
    bool wildcard = false;
    bool goto_ = false;  // "goto": the DJ's go-to track
    std::string key_why;
    std::string crate_why;
    std::string move_why;

    bool operator==(const Suggestion&) const = default;
};

// The separator of reason texts: blank, U+00B7 MIDDLE DOT, blank.
inline constexpr std::string_view REASON_SEP = " \xC2\xB7 ";

// A parsed Camelot code: wheel number 1..12 and ring letter 'A' (minor) or 'B' (major).
struct Camelot {
    int number = 0;
    char letter = 'A';
    bool operator==(const Camelot&) const = default;
    // 0..23, a dense index for tables: (number - 1) * 2 + (letter == 'B').
    int index() const { return (number - 1) * 2 + (letter == 'B' ? 1 : 0); }
};

// A score in 0..1 with the reason written for the DJ (empty when there is nothing to say).
struct Scored {
    double score = 0.0;
    std::string reason;
    bool operator==(const Scored&) const = default;
};

inline constexpr double NEUTRAL_SCORE = 0.35;  // unknown key or tempo

std::optional<Camelot> parse_camelot(std::string_view code);

// a is the current track's code, b the candidate's; either may be empty.
Scored harmonic_score(std::string_view a, std::string_view b);
// The same from parsed codes (absent = does not parse): the numeric part only.
double harmonic_value(std::optional<Camelot> a, std::optional<Camelot> b);

// Tier tables: (largest percentage difference, score), scanned in order.
struct TempoTier {
    double max_pct;
    double score;
};
inline constexpr TempoTier FULL_TIERS[] = {{2, 1.0}, {4, 0.85}, {6, 0.62}, {12, 0.34}, {18, 0.12}};
inline constexpr TempoTier OCTAVE_TIERS[] = {{2, 0.55}, {4, 0.45}, {6, 0.35}, {12, 0.2}};

std::optional<double> tempo_tier(double pct, bool full);

// A tempo reading's percentage difference, as tempo_score computes it.
inline double reading_pct(double x, double y) { return std::fabs(y - x) / x * 100.0; }
// The tier score of one reading of y against x, 0 when it scores nothing (every tier scores
// above 0, so the best reading is the largest of these).
inline double reading_score(double x, double y, bool full) {
    const double pct = reading_pct(x, y);
    if (full) {
        for (const TempoTier& t : FULL_TIERS)
            if (pct <= t.max_pct) return t.score;
    } else {
        for (const TempoTier& t : OCTAVE_TIERS)
            if (pct <= t.max_pct) return t.score;
    }
    return 0.0;
}

// Tempos in BPM; absent or 0 means unknown. The alternates are passed only for tracks whose
// tempo is marked ambiguous. A score of 0 means the tempos do not fit at all.
Scored tempo_score(std::optional<double> a, std::optional<double> b,
                   std::optional<double> a_alt = std::nullopt,
                   std::optional<double> b_alt = std::nullopt);
// The numeric part of tempo_score, without building the reason.
double tempo_value(std::optional<double> a, std::optional<double> b,
                   std::optional<double> a_alt = std::nullopt,
                   std::optional<double> b_alt = std::nullopt);
// The same number from plain tempos, where 0 stands for unknown (and, for the alternates, for
// none): the form the suggestion round computes for every candidate.
double tempo_fit(double a, double b, double a_alt = 0.0, double b_alt = 0.0);

Scored novelty_score(std::int64_t play_count);
double novelty_value(std::int64_t play_count);

// Words that say nothing about a genre.
inline constexpr std::string_view GENRE_FILLER[] = {
    "",        "and",     "edm",      "mix",        "bass",        "club",
    "dance",   "music",   "other",    "remix",      "vocal",       "vocals",
    "remixes", "various", "original", "electronic", "instrumental"};

// The content words of an already lower-cased genre text, sorted and without repeats.
std::vector<std::string> genre_words(std::string_view genre_lower);

// The recording identity: make_track_id of artist, title and duration.
std::string recording_identity(const library::EngineTrack& track);

// A whole number as Python's round() writes it: nearest, halves to the even neighbour.
long long round_half_even(double x);

}  // namespace tavelo::suggest
