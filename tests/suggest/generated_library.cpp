/*
 * Builds a library, its learned model and its verdicts from a single seeded generator. Tracks come
 * first, because crates, copies, ratings and per-track risks pick from them by index. The draws
 * form one sequence, so adding, removing or moving one changes what is generated after it. The odd
 * values are mixed in by percentage, which means a small library may lack some of them.
 */
#include "generated_library.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tavelo::suggest::testing {
namespace {

// The picks below use the literal sizes 14, 8 and 6, so a change to one of these three tables
// needs the matching number changed too.
const char* const GENRES[] = {
    "house", "deep house", "Tech House", "techno", "afro-house", "drum & bass", "ambient",
    "disco", "nu disco",   "electronic", "",       "Hip-Hop",    "R&B",         " house "};
const char* const DETAILS[] = {"", "", "", "", "", "", "melodic techno", "organic house"};
// Of these, " 8a " and "08B" still read as wheel codes; the other four do not.
const char* const ODD_KEYS[] = {"", "", "13A", "Am", " 8a ", "08B"};

struct Gen {
    std::mt19937_64 rng;
    explicit Gen(std::uint64_t seed) : rng(seed) {}
    // A plain remainder gives the same numbers with any standard library, which the standard
    // distributions do not promise. The result is 0 to n - 1, and n must be above zero.
    int below(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
    bool chance(int percent) { return below(100) < percent; }
};

std::string key(Gen& g) {
    if (g.chance(8)) return ODD_KEYS[g.below(6)];
    return std::to_string(g.below(12) + 1) + (g.chance(55) ? "A" : "B");
}

std::optional<double> tempo(Gen& g) {
    if (g.chance(4)) return std::nullopt;
    if (g.chance(2)) return 0.0;
    const double centres[] = {122, 124, 126, 128, 174, 87, 100, 140, 110};
    // The offset runs from -4.00 to +4.00 BPM in hundredths, so the centre 174 gives 170.00 to
    // 178.00.
    double t = centres[g.below(9)] + (g.below(801) - 400) / 100.0;
    return std::round(t * 100) / 100;
}

library::TrackPtr make_track(Gen& g, int i) {
    auto t = std::make_shared<library::EngineTrack>();
    // Every seventh index gets a text id such as "T7", so both kinds of key occur.
    t->id = i % 7 == 0 ? library::TrackKey("T" + std::to_string(i)) : library::TrackKey(i);
    // The pool grows more slowly than the tracks, so artists repeat: 8 names up to index 47, 101
    // at index 600.
    int artist = g.below(std::max(8, i / 6 + 1));
    t->artist =
        artist % 11 == 0 ? "" : (artist % 5 == 0 ? "ARTIST " : "Artist ") + std::to_string(artist);
    t->title = "Song " + std::to_string(i);
    t->genre = GENRES[g.below(14)];
    t->genre_detail = DETAILS[g.below(8)];
    t->bpm = tempo(g);
    if (t->bpm && *t->bpm > 0 && g.chance(20)) {
        // The second reading is the other octave: 87 gives 174 and 128 gives 64.
        t->bpm_alt = *t->bpm < 110 ? *t->bpm * 2 : *t->bpm / 2;
        t->bpm_ambiguous = g.chance(70);
    }
    t->camelot = key(g);
    t->duration_s = g.chance(3) ? std::nullopt : std::optional<std::int64_t>(180 + g.below(300));
    // The counts fall on both sides of the novelty limits at 1, 3 and 6 plays.
    const int plays[] = {0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 12, 30};
    t->play_count = plays[g.below(12)];
    t->is_missing = g.chance(2);
    t->is_corrupt = g.chance(1);
    return t;
}

library::Crate make_crate(Gen& g, const std::vector<library::TrackPtr>& tracks, int c) {
    const int sizes[] = {8, 20, 40, 60, 61, 90, 150, 280, 499, 700, 999, 1000, 1500};
    const int size = sizes[g.below(13)];
    std::vector<library::TrackKey> ids;
    int start = g.below(static_cast<int>(tracks.size()));
    // Members are taken from a random start in steps of 1 to 3, wrapping at the end. A crate
    // larger than the library therefore lists some ids more than once. The track list must not be
    // empty.
    for (int k = 0; k < size; ++k) {
        if (g.chance(3))
            ids.emplace_back(5000000 + k);  // a record the library does not have
        else
            ids.push_back(
                tracks[static_cast<std::size_t>((start + k * (1 + c % 3)) % tracks.size())]->id);
    }
    std::string name = "Crate " + std::to_string(c);
    if (c % 13 == 5) name = "Lexicon " + name;
    // A blank name replaces whatever was set before, for example for crates 3 and 20.
    if (c % 17 == 3) name = "  ";
    library::Crate crate = library::make_crate(name, ids, c % 19 == 4 ? "folder" : "crate",
                                               c % 4 == 0 ? "Gigs > " + name : "");
    return crate;
}

}  // namespace

Generated generate_library(int n, std::uint64_t seed) {
    Gen g(seed);
    std::vector<library::TrackPtr> tracks;
    for (int i = 1; i <= n; ++i) {
        if (i > 10 && g.chance(3)) {  // another file of an earlier recording
            // Artist, title and length stay the same, so the copy counts as the same recording
            // under a new id. The index i - 3 at most is always filled, and starting after 10
            // keeps the range positive.
            auto copy = std::make_shared<library::EngineTrack>(
                *tracks[static_cast<std::size_t>(g.below(i - 2))]);
            copy->id = library::TrackKey(i);
            // The copy is playable even when its source is missing or corrupt.
            copy->is_missing = copy->is_corrupt = false;
            tracks.push_back(copy);
            continue;
        }
        tracks.push_back(make_track(g, i));
    }
    std::vector<library::Crate> crates;
    // At least six crates are made, because crates[1] and the first four are used below.
    const int crate_count = std::max(6, n / 40);
    for (int c = 0; c < crate_count; ++c) crates.push_back(make_crate(g, tracks, c));
    crates.push_back(crates[1]);  // the same members under a longer name
    crates.back().name += " copy";
    crates.back().full_name += " copy";

    Generated out;
    for (int c = 0; c < 4; ++c)
        out.crate_names.push_back(crates[static_cast<std::size_t>(c)].full_name);
    for (int s = 0; s < 5; ++s) {
        auto t = make_track(g, 900000 + s);
        t->id = library::TrackKey("stream-" + std::to_string(s));
        out.streaming.push_back(t);
    }
    for (int r = 0; r < n / 30; ++r) {
        const char* verdicts[] = {"yes", "no", "maybe"};
        // A track drawn twice keeps the later verdict, so there may be fewer than n / 30 entries.
        out.ratings[tracks[static_cast<std::size_t>(g.below(n))]->id.text()] = verdicts[g.below(3)];
    }
    // Three of the five streaming tracks are handed to the library; the last two stay unknown to
    // it.
    out.lib = std::make_unique<library::BridgedLibrary>(
        tracks, crates, std::nullopt, 0, std::vector<library::HistoryEntry>{},
        std::vector<library::TrackPtr>(out.streaming.begin(), out.streaming.begin() + 3));
    learn::Risk& risk = out.risk;
    risk.base = 0.18;
    risk.samples = 400;
    risk.by_genre_pair = {{"house>techno", 0.5},
                          {"house>deep house", 0.05},
                          {"techno>ambient", 0.7},
                          {"?>house", 0.1},
                          {"deep house>house", 0.3}};
    risk.by_bpm_move = {{"same", 0.12}, {"small-up", 0.2}, {"big-down", 0.45}, {"huge-up", 0.8}};
    risk.by_key_move = {{"same", 0.1}, {"+1", 0.15}, {"clash", 0.4}, {"relative", 0.22}};
    for (int k = 0; k < n / 20; ++k)
        risk.by_track[tracks[static_cast<std::size_t>(g.below(n))]->id.text()] =
            (g.below(100)) / 100.0;
    out.curve = {{120, 121, 122, 124, 125, 126, 127, 128, 128, 129}, 9, 75};
    return out;
}

}  // namespace tavelo::suggest::testing
