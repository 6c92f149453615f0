/*
 * Rates how well one track follows another by key and tempo, rates a track's play count, and
 * splits genre text into words. Some functions return a score with a short reason and others the
 * bare number; the key pair share one relation table, while the tempo pair walk the same readings
 * in separate code, so a change to one must be made in the other. A missing key or BPM gives
 * NEUTRAL_SCORE, while a tempo score of 0 means that no reading was close enough. Parsed keys, key
 * pairs and genre words are memoised per thread, so the caches need no lock.
 */
#include "suggest/pair_scores.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "library/normalize.h"
#include "library/unicode_text.h"

namespace tavelo::suggest {
namespace {

// A small memo table for one thread. When full it starts over: bounded, and since it only ever
// holds results of pure functions, forgetting changes nothing.
template <class V>
class BoundedCache {
  public:
    explicit BoundedCache(std::size_t cap) : _cap(cap) { _map.reserve(cap); }
    // The pointer is good only until the next put, which may clear the table, so callers copy the
    // value at once.
    const V* find(const std::string& k) const {
        auto it = _map.find(k);
        return it == _map.end() ? nullptr : &it->second;
    }
    const V& put(std::string k, V v) {
        if (_map.size() >= _cap) _map.clear();
        return _map.insert_or_assign(std::move(k), std::move(v)).first->second;
    }

  private:
    std::size_t _cap;
    std::unordered_map<std::string, V> _map;
};

constexpr std::size_t CAMELOT_CACHE = 512;
constexpr std::size_t HARMONIC_CACHE = 4096;
constexpr std::size_t GENRE_WORDS_CACHE = 2048;

std::optional<Camelot> parse_camelot_uncached(std::string_view code) {
    std::string_view s = library::detail::trim(code);
    // One or two digits plus a letter is all that can pass, which also keeps the number below from
    // overflowing. "8a" becomes 8A, while "0A" and "13B" fail the range test.
    if (s.size() < 2 || s.size() > 3) return std::nullopt;
    char letter = s.back();
    if (letter == 'a') letter = 'A';
    if (letter == 'b') letter = 'B';
    if (letter != 'A' && letter != 'B') return std::nullopt;
    int number = 0;
    for (char c : s.substr(0, s.size() - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 12) return std::nullopt;
    return Camelot{number, letter};
}

struct Relation {
    double score;
    std::string_view reason;
};

// The first row of the relation table that applies.
Relation relation(Camelot a, Camelot b) {
    // The step is counted forwards from a to b, so the order of the arguments matters: +7 scores
    // 0.62, but the same pair reversed is a step of 5 and scores 0.18.
    int step = ((b.number - a.number) % 12 + 12) % 12;
    bool same_letter = a.letter == b.letter;
    if (same_letter && step == 0) return {1.0, "same key"};
    if (same_letter && step == 1) return {0.92, "+1 on the wheel"};
    if (same_letter && step == 11) return {0.92, "-1 on the wheel"};
    // The letters must differ here, since the same letter with step 0 has already returned.
    if (step == 0) return {0.85, "relative major/minor"};
    if (same_letter && step == 7) return {0.62, "energy boost (+7)"};
    if (same_letter && (step == 2 || step == 10)) return {0.45, "two steps out"};
    // Also takes diagonal moves: 8A to 9B is one step with another letter and matches no row
    // above.
    return {0.18, "key clash"};
}

bool known(std::optional<double> v) { return v.has_value() && *v != 0.0; }

enum class ReadingKind { same, alt, dbl, half };

struct Reading {
    double x = 0, y = 0, pct = 0, score = 0;
    ReadingKind kind = ReadingKind::same;
};

// The kept reading of tempo_score (score 0 when none scored).
Reading best_reading(double a, double b, std::optional<double> a_alt, std::optional<double> b_alt) {
    struct Try {
        std::optional<double> x, y;
        bool full;
        ReadingKind kind;
    };
    const Try tries[] = {{a, b, true, ReadingKind::same},
                         {a, b_alt, true, ReadingKind::alt},
                         {a_alt, b, true, ReadingKind::alt},
                         {a * 2.0, b, false, ReadingKind::dbl},
                         {a * 0.5, b, false, ReadingKind::half}};
    Reading best;
    bool have = false;
    for (const Try& t : tries) {
        // Skips the attempts whose alternate BPM is missing or zero.
        if (!known(t.x) || !known(t.y)) continue;
        double pct = reading_pct(*t.x, *t.y);
        auto s = tempo_tier(pct, t.full);
        if (!s) continue;
        // Strictly greater, so on a tie the earlier attempt stays. The plain reading is tried
        // first and therefore wins over an alternate or octave reading with an equal score.
        if (!have || *s > best.score) {
            best = {*t.x, *t.y, pct, *s, t.kind};
            have = true;
        }
    }
    return best;
}

std::string signed_whole(double v) {
    // Halves go to the even neighbour, so 2.5 becomes "+2" and 3.5 becomes "+4". A small negative
    // such as -0.4 rounds to zero and reads "+0".
    long long r = round_half_even(v);
    return (r >= 0 ? "+" : "") + std::to_string(r);
}

}  // namespace

long long round_half_even(double x) {
    // nearbyint follows the current rounding mode, which is round-to-nearest-even by default.
    return static_cast<long long>(std::nearbyint(x));
}

std::optional<Camelot> parse_camelot(std::string_view code) {
    thread_local BoundedCache<std::optional<Camelot>> cache(CAMELOT_CACHE);
    std::string key(code);
    // A hit may itself hold nullopt, so unreadable codes are remembered too; a null pointer is
    // what means not cached yet.
    if (const auto* hit = cache.find(key)) return *hit;
    return cache.put(std::move(key), parse_camelot_uncached(code));
}

double harmonic_value(std::optional<Camelot> a, std::optional<Camelot> b) {
    if (!a || !b) return NEUTRAL_SCORE;
    return relation(*a, *b).score;
}

Scored harmonic_score(std::string_view a, std::string_view b) {
    thread_local BoundedCache<Scored> cache(HARMONIC_CACHE);
    std::string key;
    key.reserve(a.size() + b.size() + 1);
    // The zero byte marks where the first code ends, so that "1" with "2A" and "12" with "A" get
    // different keys.
    key.append(a).push_back('\0');
    key.append(b);
    if (const auto* hit = cache.find(key)) return *hit;
    auto pa = parse_camelot(a);
    auto pb = parse_camelot(b);
    Scored out{NEUTRAL_SCORE, {}};
    if (pa && pb) {
        Relation r = relation(*pa, *pb);
        out = {r.score, std::string(r.reason)};
    }
    return cache.put(std::move(key), std::move(out));
}

std::optional<double> tempo_tier(double pct, bool full) {
    auto scan = [pct](const auto& table) -> std::optional<double> {
        // The first tier wide enough wins, so the tables must be sorted by rising max_pct. Beyond
        // the last tier there is no score at all.
        for (const TempoTier& t : table)
            if (pct <= t.max_pct) return t.score;
        return std::nullopt;
    };
    return full ? scan(FULL_TIERS) : scan(OCTAVE_TIERS);
}

double tempo_fit(double a, double b, double a_alt, double b_alt) {
    // Zero stands for unknown in this version; tempo_value turns missing values into it.
    if (a == 0.0 || b == 0.0) return NEUTRAL_SCORE;
    // The readings of best_reading; only the best score matters here, not which reading won.
    double best = reading_score(a, b, true);
    if (b_alt != 0.0) best = std::max(best, reading_score(a, b_alt, true));
    if (a_alt != 0.0) best = std::max(best, reading_score(a_alt, b, true));
    // This shortcut holds only while the first octave tier carries the highest score in its table.
    if (best >= OCTAVE_TIERS[0].score) return best;  // no octave reading can do better
    if (const double x = a * 2.0; x != 0.0) best = std::max(best, reading_score(x, b, false));
    if (const double x = a * 0.5; x != 0.0) best = std::max(best, reading_score(x, b, false));
    return best;
}

double tempo_value(std::optional<double> a, std::optional<double> b, std::optional<double> a_alt,
                   std::optional<double> b_alt) {
    return tempo_fit(a.value_or(0.0), b.value_or(0.0), a_alt.value_or(0.0), b_alt.value_or(0.0));
}

Scored tempo_score(std::optional<double> a, std::optional<double> b, std::optional<double> a_alt,
                   std::optional<double> b_alt) {
    if (!known(a) || !known(b)) return {NEUTRAL_SCORE, {}};
    Reading r = best_reading(*a, *b, a_alt, b_alt);
    if (r.score == 0.0) return {0.0, {}};
    switch (r.kind) {
        case ReadingKind::same:
            // Close tempos show the candidate's own BPM; wider gaps show the signed difference,
            // such as "+6 BPM" from 120 to 126.
            if (r.pct <= 4.0) return {r.score, std::to_string(round_half_even(r.y)) + " BPM"};
            return {r.score, signed_whole(r.y - *a) + " BPM"};
        case ReadingKind::alt:
            return {r.score, std::to_string(round_half_even(r.y)) + " BPM (ambiguous read)"};
        case ReadingKind::dbl:
            return {r.score, "double-time"};
        case ReadingKind::half:
            return {r.score, "half-time"};
    }
    return {r.score, {}};
}

double novelty_value(std::int64_t play_count) {
    if (play_count <= 0) return 1.0;
    if (play_count <= 2) return 0.4;
    if (play_count <= 5) return 0.24;
    return 0.12;
}

Scored novelty_score(std::int64_t play_count) {
    // The 1.0 repeats the first step of novelty_value and has to stay equal to it.
    if (play_count <= 0) return {1.0, "never played"};
    return {novelty_value(play_count), "played " + std::to_string(play_count) + "x"};
}

std::vector<std::string> genre_words(std::string_view genre_lower) {
    thread_local BoundedCache<std::vector<std::string>> cache(GENRE_WORDS_CACHE);
    std::string key(genre_lower);
    if (const auto* hit = cache.find(key)) return *hit;
    std::vector<std::string> words;
    std::string cur;
    auto flush = [&] {
        bool filler = std::find(std::begin(GENRE_FILLER), std::end(GENRE_FILLER), cur) !=
                      std::end(GENRE_FILLER);
        if (!filler) words.push_back(cur);
        cur.clear();
    };
    for (char c : genre_lower) {
        // Expects lower-cased text: anything outside a to z, including digits, capitals and
        // accented letters, ends the current word. "r&b" splits into "r" and "b", each then
        // checked against the filler list.
        if (c >= 'a' && c <= 'z') {
            cur.push_back(c);
        } else if (!cur.empty()) {
            flush();
        }
    }
    if (!cur.empty()) flush();
    // Sorting lets unique remove repeats, and _genre_score relies on the order for its binary
    // search.
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return cache.put(std::move(key), std::move(words));
}

std::string recording_identity(const library::EngineTrack& track) { return track.track_id(); }

}  // namespace tavelo::suggest
