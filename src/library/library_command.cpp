/*
 * Builds the console text of the library command from tracks and crates already in memory; nothing
 * is printed or changed here. The summary joins the library's own report, the crate table and the
 * play counts, while the seed and suggestion functions serve a search for a starting track. Layout
 * rests on two helpers: _format for printf-style fields and _cut_pad for names that may hold
 * non-ASCII text. The blocks carry their own leading line feeds, so a caller that reorders them
 * also changes the blank lines between them.
 */
#include "library/library_command.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <numeric>

#include "library/normalize.h"
#include "library/unicode_text.h"

namespace tavelo::library {
namespace {

std::string _format(const char* fmt, auto... args) {
    // The first call only measures. The buffer gets one more byte for the terminating NUL, which
    // pop_back then drops: "%d" with 42 measures 2, allocates 3 and returns 2 characters. A
    // negative result, meaning an error, is treated as length 0. Arguments go through C varargs,
    // so strings must be passed as c_str().
    int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.pop_back();
    return out;
}

// The first `n` characters (code points) of s, padded with spaces to `width` characters.
std::string _cut_pad(const std::string& s, std::size_t n, std::size_t width = 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    std::size_t count = 0;
    while (i < len && count < n) {
        UChar32 c;
        // U8_NEXT moves i past one whole code point, so the cut never splits a multi-byte
        // character. An ill-formed sequence also counts as one character.
        U8_NEXT(p, i, len, c);
        ++count;
    }
    std::string out = s.substr(0, static_cast<std::size_t>(i));
    // Padding goes by code points, not bytes: "é" with width 3 gets two spaces although it takes
    // two bytes.
    if (count < width) out.append(width - count, ' ');
    return out;
}

std::string _join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// A tempo as the console shows it elsewhere: shortest form, at least one decimal.
std::string _bpm_text(double bpm) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, bpm);
    std::string out(buf, r.ptr);
    // A whole number such as 128 comes out as "128" and gets ".0", while 174.5 stays as it is. The
    // 'e' and 'n' leave exponents, inf and nan without a suffix.
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

std::string crate_summary_text(const std::vector<Crate>& all_crates) {
    struct Row {
        std::string category;
        std::int64_t crates = 0, tracks = 0;
    };
    std::vector<Row> rows;
    for (const auto& c : all_crates) {
        // Skipping before the row is made keeps a category with only empty crates out of the
        // table.
        if (c.size() == 0) continue;
        std::string cat = c.category();
        auto it =
            std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.category == cat; });
        // insert may move the rows in memory, so `it` must take the iterator it returns.
        if (it == rows.end()) it = rows.insert(rows.end(), Row{cat});
        ++it->crates;
        // Crate sizes are summed, so a track that sits in two crates of a category counts twice.
        it->tracks += static_cast<std::int64_t>(c.size());
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.tracks > b.tracks; });
    std::string out =
        "\n--- crates ---\n" + _format("  %-16s%8s%9s", "category", "crates", "tracks");
    for (const auto& r : rows) {
        out += "\n" + _format("  %-16s%8lld%9s", r.category.c_str(),
                              static_cast<long long>(r.crates), with_separators(r.tracks).c_str());
        if (is_curated_category(r.category)) out += "  <- trusted";
    }
    return out;
}

std::string trusted_crates_text(const std::vector<Crate>& crates) {
    // Sorting pointers avoids copying crates and leaves the caller's order alone. No filtering
    // happens here: the caller passes just the trusted crates.
    std::vector<const Crate*> order;
    for (const auto& c : crates) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const Crate* a, const Crate* b) { return a->size() > b->size(); });
    std::string out = "\n" + _format("  %zu crates the engine will trust:", crates.size());
    for (std::size_t i = 0; i < order.size() && i < 15; ++i)
        out += "\n" + _format("      %5zu  [%s] %s", order[i]->size(), order[i]->category().c_str(),
                              _cut_pad(order[i]->full_name, 46).c_str());
    // The test also keeps the unsigned subtraction from wrapping; 17 crates give "... and 2 more".
    if (crates.size() > 15) out += "\n" + _format("      ... and %zu more", crates.size() - 15);
    return out;
}

std::string library_summary_text(const BridgedLibrary& lib) {
    return lib.report() + "\n" + crate_summary_text(lib.all_crates()) + "\n" +
           play_counts_text(lib.all_tracks(), false) + "\n";
}

std::string play_counts_text(const std::vector<TrackPtr>& tracks, bool with_totals) {
    std::vector<std::int64_t> plays;
    plays.reserve(tracks.size());
    for (const auto& t : tracks) plays.push_back(t->play_count);
    auto played = std::count_if(plays.begin(), plays.end(), [](std::int64_t p) { return p > 0; });
    std::string out = "\n--- play counts ---\n  from observed history: " + with_separators(played) +
                      " tracks with 1+ plays\n  never played         : " +
                      with_separators(static_cast<std::int64_t>(plays.size()) - played);
    // With no plays the sum would be zero and the share below would divide by it. Leaving here
    // also covers an empty list, for which plays.front() would be undefined.
    if (!with_totals || played == 0) return out;
    std::sort(plays.begin(), plays.end(), std::greater<>());
    std::int64_t sum = std::accumulate(plays.begin(), plays.end(), std::int64_t{0});
    // A twentieth is 5%, rounded down but at least one track: 250 tracks give 12, and 19 give 1.
    // The descending sort puts those tracks first.
    std::size_t top_n = std::max<std::size_t>(1, plays.size() / 20);
    std::int64_t top = std::accumulate(
        plays.begin(), plays.begin() + static_cast<std::ptrdiff_t>(top_n), std::int64_t{0});
    out += "\n  total plays          : " + with_separators(sum) + "   max " +
           std::to_string(plays.front());
    out += "\n" + _format("  top 5%% share         : %.1f%%   [original tuning measured 18.4%%]",
                          100.0 * static_cast<double>(top) / static_cast<double>(sum));
    return out;
}

TrackPtr find_seed(const std::vector<TrackPtr>& tracks, const std::vector<std::string>& words) {
    // An empty needle is found in every string, so without this test the first track would be
    // returned.
    if (words.empty()) return nullptr;
    std::string needle = detail::to_lower(_join_words(words));
    for (const auto& t : tracks)
        if (detail::to_lower(t->artist + " " + t->title).find(needle) != std::string::npos)
            return t;
    return nullptr;
}

std::string seed_text(const EngineTrack& seed) {
    return "\n  from: " + seed.display() + "  (" + (seed.bpm ? _bpm_text(*seed.bpm) : "?") +
           " BPM, " + (seed.camelot.empty() ? "?" : seed.camelot) + ")";
}

std::string suggestion_text(int number, char mark, const std::string& display, double score,
                            const std::string& reason) {
    return _format("  %c%d. ", mark, number) + _cut_pad(display, 50, 52) + _format(" %.3f", score) +
           "\n       " + reason;
}

std::string nothing_matching_text(const std::vector<std::string>& words) {
    // Joined and lower-cased as in find_seed, so the message shows the text that was really
    // searched for.
    return "\n  nothing matching '" + detail::to_lower(_join_words(words)) + "'";
}

}  // namespace tavelo::library
