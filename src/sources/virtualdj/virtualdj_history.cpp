/*
 * Turns the .m3u files of the History folder into play entries in time order. In each file a
 * metadata line describes the next path line, and _play joins the two, falling back to the file
 * name and the file's own time. history_entries gathers the entries of all files, completes them
 * through the lookup, sorts them by start time and only then sets sessions and end times, since
 * both are derived from neighbours in that order. metadata_tags scans its line by hand, with
 * Closers sparing it a fresh search for each closing tag. history_delay_s stands apart and reads
 * one value from the settings.
 */
#include "sources/virtualdj/virtualdj_history.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "core/atomic_file.h"
#include "library/history_entry.h"
#include "library/normalize.h"
#include "library/unicode_text.h"
#include "sources/virtualdj/file_tags.h"
#include "sources/virtualdj/virtualdj_adapter.h"
#include "sources/virtualdj/virtualdj_paths.h"

namespace fs = std::filesystem;

namespace tavelo::virtualdj {

namespace {

constexpr std::string_view METADATA_PREFIX = "#EXTVDJ:";

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as word characters, so tag
// names outside ASCII are matched whole without decoding.
bool _word_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c >= 0x80;
}

double _mtime(const fs::path& file) {
    std::error_code ec;
    auto t = fs::last_write_time(file, ec);
    if (ec) return 0.0;
    // The file clock may have an epoch of its own; to_sys converts to the system clock, whose
    // count is in Unix time like the other start times.
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// The search resumes behind each match in the source, so inserted text is not scanned again.
// `from` must not be empty, or the loop would never advance.
void _replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t j; (j = s.find(from, i)) != std::string::npos; i = j + from.size()) {
        out.append(s, i, j - i);
        out += to;
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

std::string _unescape(std::string s) {
    _replace_all(s, "&lt;", "<");
    _replace_all(s, "&gt;", ">");
    _replace_all(s, "&quot;", "\"");
    _replace_all(s, "&apos;", "'");
    // The ampersand comes last so that text is decoded just once: "&amp;lt;" becomes "&lt;" and
    // not "<".
    _replace_all(s, "&amp;", "&");
    return s;
}

// The file name of a path line without its extension.
std::string _stem(std::string_view path_line) {
    std::string p(path_line);
    std::replace(p.begin(), p.end(), '\\', '/');
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole string.
    std::string name = p.substr(p.rfind('/') + 1);
    std::size_t dot = name.rfind('.');
    // Leading dots do not start an extension: "Song.v2.mp3" gives "Song.v2", while ".hidden" and
    // "..mp3" stay as they are.
    if (dot != std::string::npos && dot > 0 && name.find_first_not_of('.') < dot) name.resize(dot);
    return name;
}

// The views point into the given text, which must outlive them. A break at the very end adds no
// empty line, so the last element is the last real line; parse_history_text relies on this.
std::vector<std::string_view> _lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find_first_of("\r\n", i);
        if (j == std::string_view::npos) j = text.size();
        out.push_back(text.substr(i, j - i));
        // A carriage return followed by a line feed is one break and is skipped as a pair.
        i = (j + 1 < text.size() && text[j] == '\r' && text[j + 1] == '\n') ? j + 2 : j + 1;
    }
    return out;
}

// The pointer leads into meta, and null means the tag is absent, as distinct from present but
// empty.
const std::string* _get(const std::vector<std::pair<std::string, std::string>>& meta,
                        std::string_view tag) {
    const std::string* found = nullptr;  // a later pair with the same tag wins
    for (const auto& [t, v] : meta)
        if (t == tag) found = &v;
    return found;
}

VDJHistoryEntry _play(std::string_view path_line,
                      const std::vector<std::pair<std::string, std::string>>& meta,
                      const fs::path& file) {
    VDJHistoryEntry e;
    e.file_path = std::string(path_line);
    const std::string* started = _get(meta, "lastplaytime");
    auto start = started ? parse_number(*started) : std::nullopt;
    // A play time that is absent, not a number or 0 is replaced by the file's modification time,
    // itself 0 if that cannot be read.
    e.start_time = start && *start != 0.0 ? *start : _mtime(file);
    if (const std::string* len = _get(meta, "songlength"); len && !len->empty())
        if (auto v = parse_number(*len)) e.duration_s = library::whole_number(*v);
    if (const std::string* a = _get(meta, "artist")) e.artist = *a;
    if (const std::string* t = _get(meta, "title")) e.title = *t;
    if (e.title.empty()) {
        std::string name = _stem(path_line);
        std::size_t dash = name.find(" - ");
        // The first separator splits the name: "A - B - C.mp3" gives artist "A" and title "B - C".
        // A tagged artist is replaced as well, so both come from the name.
        if (dash != std::string::npos) {
            e.artist = name.substr(0, dash);
            e.title = name.substr(dash + 3);
        } else {
            e.artist.clear();
            e.title = std::move(name);
        }
    }
    // Entities are decoded only after the metadata line was cut into tags, so a decoded "<" cannot
    // be taken for markup.
    e.artist = _unescape(std::move(e.artist));
    e.title = _unescape(std::move(e.title));
    return e;
}

}  // namespace

// Takes the same three values as VDJRawTrack::track_id, which is what lets plays be matched to
// library tracks.
std::string VDJHistoryEntry::track_id() const {
    return library::make_track_id(artist, title, duration_s);
}
std::string VDJHistoryEntry::match_key() const { return library::make_match_key(artist, title); }
std::int64_t VDJHistoryEntry::duration() const {
    // An entry without a following one in its session has no end time and reports 0.
    if (!end_time) return 0;
    return library::whole_seconds_between(start_time, *end_time);
}
std::string VDJHistoryEntry::display() const { return library::display_of(artist, title); }

library::HistoryEntry VDJHistoryEntry::to_history_entry() const {
    library::HistoryEntry h;
    h.history_id = file_path;
    h.session_id = session_id;
    h.track_id = track_id();
    h.match_key = match_key();
    h.artist = artist;
    h.title = title;
    h.genre = genre;
    h.camelot = key;
    h.key = key;
    h.bpm = bpm;
    h.deck = deck;
    h.start_time = start_time;
    h.end_time = end_time;
    // This is the time from start to end of the play, not the song's length, which is duration_s
    // and only feeds the track id.
    h.duration = duration();
    h.played = played;
    return h;
}

namespace {

// The length of the tag name that starts at `from` (word characters only), 0 when there is none.
std::size_t _name_length(std::string_view line, std::size_t from) {
    std::size_t n = from;
    while (n < line.size() && _word_char(static_cast<unsigned char>(line[n]))) ++n;
    return n - from;
}

// Where each closing tag "</name>" of a line starts, by name, in order; `next` walks forward as
// the opening tags that look for it do, so a line is scanned once however many tags stay open.
struct Closers {
    // `at` is ascending because the line is scanned from left to right; `next` is the first
    // position not yet passed by a search.
    struct Places {
        std::vector<std::size_t> at;
        std::size_t next = 0;
    };
    // The keys are views into the scanned line, so the line must outlive this object.
    std::unordered_map<std::string_view, Places> by_name;

    explicit Closers(std::string_view line) {
        for (std::size_t i = 0; (i = line.find("</", i)) != std::string_view::npos; i += 2) {
            const std::size_t len = _name_length(line, i + 2);
            if (len > 0 && i + 2 + len < line.size() && line[i + 2 + len] == '>')
                by_name[line.substr(i + 2, len)].at.push_back(i);
        }
    }
    // The first "</name>" at or after `from`, or npos. Calls for one name come with growing `from`.
    std::size_t first(std::string_view name, std::size_t from) {
        auto it = by_name.find(name);
        if (it == by_name.end()) return std::string_view::npos;
        Places& p = it->second;
        while (p.next < p.at.size() && p.at[p.next] < from) ++p.next;
        // `next` stays on the returned position; a later call with a larger `from` moves it on.
        return p.next < p.at.size() ? p.at[p.next] : std::string_view::npos;
    }
};

}  // namespace

// Each "<name>" takes the text up to the first "</name>" after it; one that is never closed is
// skipped, and the scan goes on from the character after its "<".
std::vector<std::pair<std::string, std::string>> metadata_tags(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> out;
    Closers closers(line);
    std::size_t i = 0;
    while ((i = line.find('<', i)) != std::string_view::npos) {
        const std::size_t len = _name_length(line, i + 1);
        const std::size_t n = i + 1 + len;
        // n is where ">" must stand; a "<" with no name or with other characters behind the name
        // is plain text.
        if (len == 0 || n >= line.size() || line[n] != '>') {
            ++i;
            continue;
        }
        const std::string_view name = line.substr(i + 1, len);
        const std::size_t end = closers.first(name, n + 1);
        if (end == std::string_view::npos) {
            ++i;
            continue;
        }
        // Tags inside the value stay in it as raw text, because the scan resumes behind the
        // closing tag.
        out.emplace_back(std::string(name), std::string(line.substr(n + 1, end - n - 1)));
        // In "<a>x</a>" the closing tag starts at 4, the name has length 1, and the scan goes on
        // at 8, the end of the line.
        i = end + len + 3;  // past "</name>"
    }
    return out;
}

std::optional<std::int64_t> history_delay_s(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    auto text = core::read_file(*home / "settings.xml");
    if (!text) return std::nullopt;
    constexpr std::string_view OPEN = "<historyDelay>";
    constexpr std::string_view CLOSE = "</historyDelay>";
    for (std::size_t i = 0; (i = text->find(OPEN, i)) != std::string::npos;) {
        i += OPEN.size();
        std::size_t end = text->find(CLOSE, i);
        if (end == std::string::npos) return std::nullopt;
        std::string_view digits(text->data() + i, end - i);
        // Any number of up to 18 digits fits in 64 bits, so stoll cannot overflow. A value that
        // fails the test is passed over and the search goes on to the next element.
        if (!digits.empty() && digits.size() <= 18 &&
            digits.find_first_not_of("0123456789") == std::string_view::npos)
            return std::stoll(std::string(digits));
    }
    return std::nullopt;
}

std::vector<fs::path> history_files(const std::optional<fs::path>& home) {
    std::vector<fs::path> out;
    if (!home) return out;
    const fs::path root = *home / "History";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return out;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The comparison is case-sensitive and looks at the last four characters, so "x.m3u8" is
        // not taken.
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".m3u") == 0 &&
            it->is_regular_file(ec))
            out.push_back(it->path());
    }
    // The sorted order also decides ties later, when entries of different files have the same
    // start time.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<VDJHistoryEntry> parse_history_file(const fs::path& file) {
    auto bytes = core::read_file(file);
    if (!bytes) return {};
    return parse_history_text(*bytes, file);
}

std::vector<VDJHistoryEntry> parse_history_text(std::string_view bytes, const fs::path& file,
                                                bool* open_tail) {
    std::vector<VDJHistoryEntry> out;
    const std::string text = valid_utf8(bytes);
    const auto lines = _lines(text);
    // A last line without a break may be incomplete; open_tail reports this to the caller, but
    // only if that line is a path line.
    const bool unterminated = !text.empty() && text.back() != '\n' && text.back() != '\r';
    bool last_open = false;
    std::vector<std::pair<std::string, std::string>> pending;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = library::detail::trim(lines[i]);
        if (line.rfind(METADATA_PREFIX, 0) == 0) {
            // A second metadata line before a path replaces the first, while blank and other "#"
            // lines in between leave the pending tags alone.
            pending = metadata_tags(line);
        } else if (line.empty() || line[0] == '#') {
            continue;
        } else {
            out.push_back(_play(line, pending, file));
            // Without this, a path line that has no metadata of its own would inherit the previous
            // song's.
            pending.clear();
            last_open = unterminated && i + 1 == lines.size();
        }
    }
    if (open_tail) *open_tail = last_open;
    return out;
}

VDJHistoryEntry enrich(VDJHistoryEntry e, const TrackLookup& lookup, bool read_file) {
    if (lookup) {
        // A library match replaces genre, key and tempo even with empty values, but keeps the
        // entry's length if the library has none. The audio file is then not read.
        if (auto known = lookup(local_id(e.file_path))) {
            e.artist = known->artist;
            e.title = known->title;
            if (known->duration_s) e.duration_s = known->duration_s;
            e.genre = known->genre;
            e.key = known->camelot;
            e.bpm = known->bpm;
            return e;
        }
    }
    if (!read_file) return e;
    auto info = read_file_info(e.file_path);
    // A file without a title changes nothing, so the artist and title from the history stay
    // together.
    if (!info || info->title.empty()) return e;
    e.artist = info->artist;
    e.title = info->title;
    e.genre = info->genre;
    e.key = library::normalize_key(info->key).value_or("");
    e.bpm = info->bpm;
    // Unlike a library match, the file's length only fills a gap.
    if (!e.duration_s) e.duration_s = info->length;
    return e;
}

std::vector<VDJHistoryEntry> history_entries(const std::optional<fs::path>& home,
                                             const TrackLookup& lookup) {
    std::vector<VDJHistoryEntry> all;
    for (const auto& file : history_files(home)) {
        auto entries = parse_history_file(file);
        all.insert(all.end(), std::make_move_iterator(entries.begin()),
                   std::make_move_iterator(entries.end()));
    }
    if (lookup)
        for (auto& e : all) e = enrich(std::move(e), lookup);
    // Being stable, the sort keeps entries with equal start times in file and line order.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
    int set = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Only a gap above SESSION_GAP_S opens a new session. Numbering starts at "vdj-0" with the
        // oldest entry, so the ids depend on which history files are present.
        if (i > 0 && all[i].start_time - all[i - 1].start_time > SESSION_GAP_S) ++set;
        all[i].session_id = "vdj-" + std::to_string(set);
    }
    // A play ends when the next one of its session starts; the last of each session keeps no end
    // time. Writing i + 1 < size() avoids the wrap that size() - 1 would cause on an empty list.
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
        if (all[i + 1].session_id == all[i].session_id) all[i].end_time = all[i + 1].start_time;
    return all;
}

}  // namespace tavelo::virtualdj
