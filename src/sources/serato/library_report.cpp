#include "sources/serato/library_report.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <sstream>

#include "library/normalize.h"

namespace tavelo::serato {
namespace {

using library::with_separators;

constexpr std::size_t TOP_TRUSTED = 15;
constexpr std::size_t FULL_NAME_CHARS = 46;

std::size_t _chars(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void _crate_categories(std::ostringstream& out, const library::BridgedLibrary& lib) {
    struct Row {
        std::string category;
        std::int64_t crates = 0;
        std::int64_t tracks = 0;
    };
    std::vector<Row> rows;
    for (const auto& c : lib.all_crates()) {
        if (c.size() == 0) continue;
        std::string cat = c.category();
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const Row& r) { return r.category == cat; });
        if (it == rows.end()) it = rows.insert(rows.end(), Row{cat});
        ++it->crates;
        it->tracks += static_cast<std::int64_t>(c.size());
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.tracks > b.tracks; });
    out << "\n--- crates ---\n";
    out << "  " << pad_right("category", 16) << pad_left("crates", 8) << pad_left("tracks", 9)
        << "\n";
    for (const auto& r : rows) {
        out << "  " << pad_right(r.category, 16) << pad_left(std::to_string(r.crates), 8)
            << pad_left(with_separators(r.tracks), 9);
        if (library::is_curated_category(r.category)) out << "  <- trusted";
        out << "\n";
    }
}

void _trusted(std::ostringstream& out, const library::BridgedLibrary& lib) {
    const auto& crates = lib.crates();
    std::vector<const library::Crate*> order;
    for (const auto& c : crates) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->size() > b->size(); });
    out << "\n  " << crates.size() << " crates the engine will trust:\n";
    for (std::size_t i = 0; i < order.size() && i < TOP_TRUSTED; ++i) {
        const auto& c = *order[i];
        out << "      " << pad_left(std::to_string(c.size()), 5) << "  [" << c.category() << "] "
            << first_chars(c.full_name, FULL_NAME_CHARS) << "\n";
    }
    if (crates.size() > TOP_TRUSTED) out << "      ... and " << crates.size() - TOP_TRUSTED
                                         << " more\n";
}

void _play_counts(std::ostringstream& out, const library::BridgedLibrary& lib) {
    std::vector<std::int64_t> plays;
    for (const auto& t : lib.all_tracks()) plays.push_back(t->play_count);
    auto played = std::count_if(plays.begin(), plays.end(), [](auto p) { return p > 0; });
    auto never = static_cast<std::int64_t>(plays.size()) - played;
    out << "\n--- play counts ---\n";
    out << "  from observed history: " << with_separators(played) << " tracks with 1+ plays\n";
    out << "  never played         : " << with_separators(never) << "\n";
    if (played == 0) return;
    std::sort(plays.begin(), plays.end(), std::greater<>());
    std::int64_t total = std::accumulate(plays.begin(), plays.end(), std::int64_t{0});
    std::size_t top = std::max<std::size_t>(1, plays.size() / 20);
    std::int64_t top_sum = std::accumulate(plays.begin(), plays.begin() + top, std::int64_t{0});
    char share[32];
    std::snprintf(share, sizeof share, "%.1f%%", 100.0 * static_cast<double>(top_sum) /
                                                     static_cast<double>(total));
    out << "  total plays          : " << with_separators(total) << "   max " << plays.front()
        << "\n";
    out << "  top 5% share         : " << share << "   [original tuning measured 18.4%]\n";
}

}  // namespace

std::string pad_left(const std::string& s, std::size_t width) {
    std::size_t n = _chars(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

std::string pad_right(const std::string& s, std::size_t width) {
    std::size_t n = _chars(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            if (count == n) return s.substr(0, i);
            ++count;
        }
    }
    return s;
}

std::string library_report(const library::BridgedLibrary& lib) {
    std::ostringstream out;
    out << lib.report() << "\n";
    _crate_categories(out, lib);
    _trusted(out, lib);
    _play_counts(out, lib);
    return out.str();
}

}  // namespace tavelo::serato
