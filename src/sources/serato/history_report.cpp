/*
 * Writes a plain-text report of sessions, entries and transitions to the caller's stream.
 * run_history_command opens the database, then runs the three section printers in turn; they fetch
 * their data from the history bridge and share only the stream. The helpers turn epochs, numbers,
 * names and tempos into fixed-width columns. A std::exception on the way skips the remaining
 * sections and becomes a FAILED line with status 1, below whatever was already printed; close_all
 * runs in both cases.
 */
#include "sources/serato/history_report.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "library/bridge_common.h"
#include "sources/serato/history_bridge.h"

namespace tavelo::serato {
namespace {

constexpr int SHOWN_SESSIONS = 8;
constexpr int SHOWN_ENTRIES = 8;
// Cutting at 42 and padding to 44 leaves at least two blanks after the longest name.
constexpr std::size_t DISPLAY_CUT = 42;
constexpr std::size_t DISPLAY_WIDTH = 44;

std::string _local(std::int64_t epoch, const char* format) {
    time_t t = static_cast<time_t>(epoch);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    // strftime returns 0 when the text does not fit and leaves buf unspecified, so the length
    // decides and the result is then empty.
    return std::string(buf, n);
}

// Counts bytes, which suits the ASCII numbers passed here. Text at or over the width comes back
// whole, so a column may grow but no digit is lost.
std::string _right(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Cut to `cut` characters (UTF-8 code points, not bytes) and pad with blanks to `width`.
std::string _fit(const std::string& s, std::size_t cut, std::size_t width) {
    std::size_t chars = 0, i = 0;
    while (i < s.size() && chars < cut) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so "é" takes two bytes and
        // counts as one character. A stray byte counts as one, so the loop always advances.
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 1;
        // A sequence broken off at the end of the text must not carry i past it.
        i = std::min(s.size(), i + len);
        ++chars;
    }
    std::string out = s.substr(0, i);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

// The tempo as stored after rounding: two decimals at most, at least one ("128.0", "127.55").
std::string _tempo(const std::optional<double>& bpm) {
    if (!bpm) return "?";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *bpm);
    std::string s = buf;
    while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
    return s;
}

void _print_sessions(std::ostream& out) {
    out << "\n=== recent sessions ===\n";
    std::vector<SessionSummary> all = sessions();
    for (std::size_t i = 0; i < all.size() && i < SHOWN_SESSIONS; ++i) {
        const SessionSummary& s = all[i];
        std::int64_t start = s.start_time.value_or(0);
        // An open session has no end yet (Serato writes -1 or nothing).
        std::int64_t end = s.end_time && *s.end_time > 0 ? *s.end_time : start;
        // In doubles, and clamped: the times are another program's and may be absurd.
        const double span = std::floor((double(end) - double(start)) / 60.0);
        // Start 1000 and end 1150 give 150 / 60 = 2.5, floored to 2. The clamp matters because
        // casting a double outside the int64 range is undefined.
        const auto minutes = static_cast<std::int64_t>(std::clamp(span, -1e15, 1e15));
        out << "  session " << _right(std::to_string(s.id), 4) << "  "
            << _local(start, "%Y-%m-%d %H:%M") << "  " << _right(std::to_string(minutes), 4)
            << " min  " << _right(std::to_string(s.entries), 3) << " loaded, "
            << _right(std::to_string(s.played), 3) << " played\n";
    }
}

void _print_entries(std::ostream& out) {
    out << "\n=== most recent entries ===\n";
    for (const Entry& e : recent(std::nullopt, SHOWN_ENTRIES)) {
        std::string key = e.key;
        if (key.size() < 4) key.append(4 - key.size(), ' ');
        out << "  " << _local(e.start_time, "%H:%M:%S") << "  deck " << e.deck << "  "
            << _fit(e.display(), DISPLAY_CUT, DISPLAY_WIDTH) << ' ' << _right(_tempo(e.bpm), 6)
            << ' ' << key << ' ' << _right(std::to_string(e.duration()), 4) << 's'
            << (e.was_real() ? "" : "  (skipped)") << '\n';
    }
}

void _print_transitions(std::ostream& out) {
    std::size_t collapsed = transitions().size();
    std::size_t all = transitions(std::nullopt, true, false).size();
    out << "\n=== " << library::with_separators(std::int64_t(collapsed)) << " real transitions ("
        << library::with_separators(std::int64_t(all)) << " before collapsing re-cues) ===\n";
}

}  // namespace

int run_history_command(std::ostream& out) {
    out << "reading " << master_db() << '\n' << std::flush;
    int status = 0;
    try {
        // Opening comes before the printers, so a database that fails to open leaves no section
        // heading behind.
        open_resilient(std::nullopt, true);
        _print_sessions(out);
        _print_entries(out);
        _print_transitions(out);
    } catch (const std::exception& e) {
        out << "\nFAILED: " << e.what() << '\n';
        status = 1;
    }
    out << std::flush;
    close_all();
    return status;
}

}  // namespace tavelo::serato
