/*
 * Makes up artist names, titles and key spellings and picks genres, drawing from a random
 * generator the caller passes in. The word lists and genre table are constant, so a result depends
 * on the generator's state alone. Reordering or resizing a list therefore changes the output for a
 * given seed. Keys travel as an index from 0 to 23, twelve minor then twelve major, and become
 * text in the spelling functions.
 */
#include "sources/serato/demo_names.h"

#include <array>
#include <cstdlib>

namespace tavelo::serato::demo {
namespace {

// Syllables for invented names; combinations are checked against nothing, but two or three
// random syllables and an invented surname make a real artist's name unlikely.
const std::vector<std::string> ONSETS = {"Ka", "Lo",  "Mi", "Ve",  "Za",  "Or",  "Te",  "Ju",
                                         "Ri", "Sa",  "No", "Ely", "Qui", "Da",  "Fen", "Ysa",
                                         "Bo", "Che", "Ix", "Ama", "Tor", "Vel", "Nu",  "Hai"};
const std::vector<std::string> MIDDLES = {"ra", "vi", "len", "mo", "sha", "ti",  "do",  "ne",
                                          "ko", "li", "za",  "ru", "phe", "gan", "wen", "xo"};
const std::vector<std::string> ENDINGS = {"n", "x",  "ra", "lo", "th", "ne",  "s",
                                          "r", "ko", "vy", "ma", "dt", "ine", "el"};
const std::vector<std::string> GROUP_WORDS = {"Collective", "Sound System", "Ensemble", "Brothers",
                                              "Unit",       "Trio",         "Orchestra"};
const std::vector<std::string> ADJECTIVES = {
    "Midnight", "Golden", "Velvet", "Broken",  "Electric", "Quiet",  "Endless", "Crystal",
    "Neon",     "Hidden", "Warm",   "Falling", "Slow",     "Bright", "Silver",  "Distant",
    "Restless", "Liquid", "Lunar",  "Paper",   "Hollow",   "Amber",  "Wild",    "Static"};
const std::vector<std::string> NOUNS = {
    "Current", "Horizon", "Pulse",  "Garden",  "Signal", "Tide",   "Motion",  "Echoes",
    "Harbour", "Rhythm",  "Lights", "Shadows", "Fever",  "Circle", "Weather", "Heart",
    "Mirage",  "Voltage", "Bloom",  "Drift",   "Avenue", "Ritual", "Sunrise", "Paradise"};
const std::vector<std::string> MIXES = {"Original Mix", "Club Mix",  "Dub",
                                        "Radio Edit",   "Vocal Mix", "Instrumental"};

// Two or three syllables: the middle one is added in 60 percent of cases.
std::string _word(Rng& rng) {
    std::string w = rng.pick(ONSETS);
    if (rng.chance(600)) w += rng.pick(MIDDLES);
    w += rng.pick(ENDINGS);
    return w;
}

// Indexed by Camelot number minus one: 8A is MINOR[7], Am, and 8B is MAJOR[7], C.
constexpr std::array<const char*, 12> MINOR = {"G#m", "Ebm", "Bbm", "Fm", "Cm",  "Gm",
                                               "Dm",  "Am",  "Em",  "Bm", "F#m", "C#m"};
constexpr std::array<const char*, 12> MAJOR = {"B", "F#", "Db", "Ab", "Eb", "Bb",
                                               "F", "C",  "G",  "D",  "A",  "E"};

}  // namespace

const std::vector<Genre>& genres() {
    static const std::vector<Genre> g = {
        {"House", 118, 126, 18, true},       {"Deep House", 118, 124, 12, true},
        {"Tech House", 124, 128, 12, true},  {"Techno", 128, 140, 10, true},
        {"Afro House", 118, 124, 6, true},   {"Hip Hop", 85, 100, 12, false},
        {"R&B", 65, 95, 6, false},           {"Disco", 110, 124, 7, true},
        {"Drum & Bass", 170, 176, 5, false}, {"Pop", 95, 128, 8, false},
        {"Dancehall", 90, 102, 4, false}};
    return g;
}

const Genre& pick_genre(Rng& rng) {
    int total = 0;
    for (const auto& g : genres()) total += g.weight;
    // A weighted choice. The weights add up to 100, and subtracting each one passed turns a draw
    // of 35 into 17, then 5, which is under 12 and selects Tech House.
    auto r = rng.below(total);
    for (const auto& g : genres()) {
        if (r < g.weight) return g;
        r -= g.weight;
    }
    // r starts below the total, so the loop returns before this with the table's positive weights.
    return genres().front();
}

std::string invent_artist(Rng& rng) {
    std::string a = _word(rng);
    // Half get a second word, two in ten a group word, one in ten a DJ prefix, and the other two
    // stay a single word.
    auto r = rng.below(10);
    if (r < 5)
        a += " " + _word(rng);
    else if (r < 7)
        a += " " + rng.pick(GROUP_WORDS);
    else if (r < 8)
        a = "DJ " + a;
    if (rng.chance(80)) a += " feat. " + _word(rng);
    return a;
}

std::string invent_title(Rng& rng) {
    // Drawn one after the other: the order of the operands of + is the compiler's choice, and
    // the same seed must give the same title whichever compiler built it.
    const std::string& noun = rng.pick(NOUNS);
    std::string t = rng.pick(ADJECTIVES) + " " + noun;
    if (rng.chance(300)) t += " (" + rng.pick(MIXES) + ")";
    return t;
}

std::string camelot_text(int key_index) {
    return std::to_string(key_index % 12 + 1) + (key_index < 12 ? "A" : "B");
}

std::string key_spelling(int key_index, Rng& rng) {
    int n = key_index % 12 + 1;
    bool minor = key_index < 12;
    // One draw decides: 45 percent Camelot, 20 Open Key, 25 musical, 10 empty. Index 7 gives 8A,
    // 1m or Am.
    auto r = rng.below(100);
    if (r < 45) return camelot_text(key_index);
    if (r < 65) {
        // For 8 this is (8 + 4) % 12 + 1 = 1, so 8A is written 1m.
        int open = (n + 4) % 12 + 1;  // inverse of the Open Key to Camelot rotation
        return std::to_string(open) + (minor ? "m" : "d");
    }
    if (r < 90) return minor ? MINOR[n - 1] : MAJOR[n - 1];
    return {};
}

bool keys_compatible(int a, int b) {
    if (a == b) return true;
    int na = a % 12, nb = b % 12;
    bool same_ring = (a < 12) == (b < 12);
    // A difference of 11 is the step between 12 and 1, where the wheel closes.
    if (same_ring) return std::abs(na - nb) == 1 || std::abs(na - nb) == 11;
    // Across the rings an equal number means the relative key: 7 and 19 are Am and C.
    return na == nb;
}

}  // namespace tavelo::serato::demo
