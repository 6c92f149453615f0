/*
 * Parses CSV, M3U and cue text back into plain values and refuses input that breaks the rules it
 * checks, so a test sees a malformed list as an absent result. The CSV reader walks the text
 * character by character because a quoted field may span lines. The other two split the text into
 * lines first, and the cue reader then splits each line into words. The readers share no state,
 * and a failure anywhere discards what was read so far.
 */
#include "setlist_readers.h"

#include <cctype>
#include <charconv>
#include <sstream>

namespace tavelo::testing {
namespace {

// A final newline adds no empty last line, but an empty line in the middle is kept. A CR stays on
// its line: the M3U reader then refuses the "#EXTM3U" line, while the cue reader skips it as a
// space.
std::vector<std::string> _lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The whole text has to be a number: "-1" is accepted, while "12s", " 12", "+1" and an empty text
// are not.
std::optional<std::int64_t> _number(std::string_view s) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

// Splits a cue line into its words; a quoted text is one word, unescaped.
std::optional<std::vector<std::string>> _cue_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string w;
        // A quoted word may be empty and still counts as a word, so TITLE "" has the two words its
        // command needs. A line that ends inside the quotes, or right after a backslash, is
        // refused.
        if (line[i] == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) return std::nullopt;
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    if (++i >= line.size()) return std::nullopt;
                }
                w += line[i];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
                w += line[i++];
        }
        words.push_back(std::move(w));
    }
    return words;
}

}  // namespace

std::optional<std::vector<std::vector<std::string>>> read_csv(std::string_view text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // quoted is true between the quotes; was_quoted stays true from the opening quote until the
    // field ends. After a closing quote only a comma or CRLF may follow, so "a"b is refused.
    bool quoted = false, was_quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                // A doubled quote stands for one quote, so "a""b" reads as a"b; the extra step
                // over the second one keeps it from closing the field.
                field += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else {
                quoted = false;
            }
            continue;
        }
        if (c == '"') {
            if (!field.empty() || was_quoted) return std::nullopt;
            quoted = was_quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            // The moved-from string has no guaranteed content, so it is cleared before the next
            // field starts.
            field.clear();
            was_quoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(field));
            rows.push_back(std::move(row));
            field.clear();
            row.clear();
            was_quoted = false;
            ++i;
        } else if (c == '\r' || c == '\n' || was_quoted) {
            return std::nullopt;
        } else {
            field += c;
        }
    }
    // Anything still pending means the last record had no CRLF. Empty text passes and gives no
    // rows.
    if (quoted || !field.empty() || !row.empty() || was_quoted) return std::nullopt;
    return rows;
}

std::optional<std::vector<M3uItem>> read_m3u8(std::string_view text) {
    const auto lines = _lines(text);
    if (lines.empty() || lines[0] != "#EXTM3U") return std::nullopt;
    std::vector<M3uItem> items;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        M3uItem item;
        if (l.rfind("#EXTINF:", 0) == 0) {
            const auto comma = l.find(',');
            if (comma == std::string::npos) return std::nullopt;
            // The prefix is 8 characters long, so in "#EXTINF:320,A, B" the comma at 11 leaves
            // "320". Only the first comma separates; the display keeps "A, B".
            const auto length = _number(std::string_view(l).substr(8, comma - 8));
            if (!length || i + 1 >= lines.size() || lines[i + 1].empty() || lines[i + 1][0] == '#')
                return std::nullopt;
            item.length = *length;
            item.display = l.substr(comma + 1);
            // Steps over the path line too, so the loop doesn't read it as an entry of its own.
            item.path = lines[++i];
        } else if (l.rfind("# ", 0) == 0) {
            item.comment = true;
            item.display = l.substr(2);
        } else {
            return std::nullopt;  // a path without its #EXTINF
        }
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<CueSheet> read_cue(std::string_view text) {
    CueSheet sheet;
    bool have_file = false;
    for (const auto& line : _lines(text)) {
        auto words = _cue_words(line);
        if (!words) return std::nullopt;
        // The empty check comes first because a blank line has no word 0.
        if (words->empty() || (*words)[0] == "REM") continue;
        const auto& w = *words;
        const std::string& cmd = w[0];
        if (cmd == "FILE") {
            if (w.size() != 3) return std::nullopt;
            sheet.file = w[1];
            have_file = true;
        } else if (cmd == "TRACK") {
            const auto n = w.size() == 3 ? _number(w[1]) : std::nullopt;
            if (!have_file || !n || w[2] != "AUDIO") return std::nullopt;
            sheet.tracks.push_back({static_cast<int>(*n), "", "", -1});
        } else if (cmd == "TITLE" || cmd == "PERFORMER") {
            if (w.size() != 2) return std::nullopt;
            // Before the first TRACK a TITLE names the sheet, and a PERFORMER is accepted but not
            // kept.
            if (sheet.tracks.empty()) {
                if (cmd == "TITLE") sheet.title = w[1];
            } else {
                (cmd == "TITLE" ? sheet.tracks.back().title : sheet.tracks.back().performer) = w[1];
            }
        } else if (cmd == "INDEX") {
            if (w.size() != 3 || w[1] != "01" || sheet.tracks.empty()) return std::nullopt;
            std::istringstream in(w[2]);
            std::int64_t mm = 0, ss = 0, ff = 0;
            char c1 = 0, c2 = 0;
            if (!(in >> mm >> c1 >> ss >> c2 >> ff) || c1 != ':' || c2 != ':' || ss >= 60 ||
                ff >= 75)
                return std::nullopt;
            // A second has 75 frames: 05:20:00 gives (5 * 60 + 20) * 75 = 24000. A track without
            // an INDEX keeps -1.
            sheet.tracks.back().index_frames = (mm * 60 + ss) * 75 + ff;
        } else {
            return std::nullopt;
        }
    }
    return sheet;
}

}  // namespace tavelo::testing
