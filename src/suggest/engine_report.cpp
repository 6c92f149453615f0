/*
 * Builds the engine section of the text report and feeds the library's play history to the
 * learning store. For the report, the search words are joined and lower-cased, the first matching
 * track becomes the seed, and one round from it is printed line by line. The refresh is separate:
 * it indexes the local tracks and hands learn::refresh a function that maps history entries to
 * them.
 */
#include "suggest/engine_report.h"

#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "library/unicode_text.h"

namespace tavelo::suggest {
namespace {

// The first `n` code points of s.
std::string cut(std::string_view s, std::size_t n) {
    std::size_t i = 0, seen = 0;
    while (i < s.size()) {
        // Only bytes that start a code point are counted, so a character is never split: cutting
        // "éa" to 1 keeps both bytes of "é".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
        ++i;
    }
    return std::string(s.substr(0, i));
}

// The width counts code points, not bytes, so accented names still line up. Longer text is left
// whole.
std::string pad(std::string s, std::size_t width) {
    std::size_t points = 0;
    for (char c : s) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (points < width) s.append(width - points, ' ');
    return s;
}

// A tempo as its shortest exact decimal, with ".0" for whole numbers (128.0, 127.35).
std::string bpm_text(const std::optional<double>& bpm) {
    if (!bpm) return "?";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *bpm);
    std::string s(buf, end);
    // The "n" catches "nan" and "inf", and the "e" exponent forms, none of which may get ".0"
    // appended.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The needle must already be lower-case, since only the track's text is lowered here.
const library::TrackPtr find_seed(const library::BridgedLibrary& lib, const std::string& needle) {
    for (const auto& t : lib.all_tracks())
        if (library::detail::to_lower(t->artist + " " + t->title).find(needle) != std::string::npos)
            return t;
    return nullptr;
}

std::string suggestion_lines(const std::vector<Suggestion>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size() && i < 5; ++i) {
        const Suggestion& s = list[i];
        // The wildcard mark wins if both flags are set.
        const char mark = s.wildcard ? '*' : s.goto_ ? '+' : ' ';
        char score[32];
        std::snprintf(score, sizeof score, "%.3f", s.score);
        out += "  ";
        out += mark;
        out += std::to_string(i + 1) + ". " + pad(cut(s.track->display(), 50), 52) + " " + score +
               "\n       " + s.reason + "\n";
    }
    return out;
}

}  // namespace

std::string engine_report(Engine& engine, const library::BridgedLibrary& lib,
                          const std::vector<std::string>& words) {
    std::string out = "\n--- engine ---\n  " + engine.describe() + "\n";
    if (words.empty()) return out;
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    const std::string needle = library::detail::to_lower(joined);
    const library::TrackPtr seed = find_seed(lib, needle);
    if (!seed) return out + "\n  nothing matching '" + needle + "'\n";
    out += "\n  from: " + seed->display() + "  (" + bpm_text(seed->bpm) + " BPM, " +
           (seed->camelot.empty() ? "?" : seed->camelot) + ")\n";
    // This is a real round: suggest marks the seed as played and passes its list to note_offer.
    return out + suggestion_lines(engine.suggest(seed->id, 5));
}

learn::RefreshInfo refresh_from_library(learn::Store& store, const library::BridgedLibrary& lib) {
    std::unordered_map<std::string, library::TrackKey> by_track_id, by_match_key;
    for (const auto& t : lib.all_tracks()) {
        // try_emplace keeps the first entry, so among tracks sharing a key the earliest in library
        // order wins.
        by_track_id.try_emplace(t->track_id(), t->id);
        by_match_key.try_emplace(t->match_key(), t->id);
    }
    learn::Resolver resolve =
        [&](const library::HistoryEntry& e) -> std::optional<library::TrackKey> {
        // An empty id never matches, even if a track put an empty key in the map.
        if (auto it = by_track_id.find(e.track_id); !e.track_id.empty() && it != by_track_id.end())
            return it->second;
        if (auto it = by_match_key.find(e.match_key);
            !e.match_key.empty() && it != by_match_key.end())
            return it->second;
        return std::nullopt;
    };
    return learn::refresh(store, lib.history(), resolve);
}

}  // namespace tavelo::suggest
