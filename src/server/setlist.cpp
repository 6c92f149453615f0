/*
 * Turns a finished list of played tracks into a text tracklist, CSV, extended M3U, a cue sheet or
 * JSON. Each writer starts with its head, walks the tracks in the order given and returns one
 * string or JSON value; nothing is sorted, stored or written to disk. Small helpers do the
 * rounding, escaping and line-break handling, so the writers differ mainly in layout. A caller
 * with a file ending looks up its row in the format table and calls the writer held there, while
 * the JSON form stands outside that table.
 */
#include "server/setlist.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tavelo::server {
namespace {

// Negative values, zero and NaN fail the comparison and give 0, so only positive values reach the
// cast; 59.9 gives 59.
std::int64_t _whole(double seconds) {
    return seconds > 0.0 ? static_cast<std::int64_t>(std::floor(seconds)) : 0;
}

// One line of a line-based form: CR and LF become blanks.
std::string _one_line(std::string_view s) {
    // Replaces byte by byte, so the length stays the same and CR LF becomes two blanks. UTF-8
    // multi-byte characters hold no byte equal to CR or LF and pass unchanged.
    std::string out(s);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

std::string _utc_stamp(double t) {
    // Floor, not a plain cast, which would move times before the epoch up to the later second.
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

// Line breaks stay in the quoted field. For example, say "hi" becomes "say ""hi""", while text
// without special characters is returned bare.
std::string _csv_field(std::string_view s) {
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A stored 0 counts as unknown, just like an absent value; setlist_json follows the same rule.
std::string _bpm_text(const std::optional<double>& bpm) {
    if (!bpm || *bpm == 0.0) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", *bpm);
    return buf;
}

// A cue sheet's quoted text. The format has no escape of its own; a backslash before a quote
// (and before a backslash) is what readers that accept quotes inside texts understand.
std::string _cue_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : _one_line(s)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string _cue_index(double offset_s) {
    // Rounds to whole frames before splitting, so a carry reaches the seconds and minutes: 59.995
    // s is 4499.625 frames, rounded to 4500, which prints 01:00:00. Negative offsets become 0.
    const auto frames =
        static_cast<std::int64_t>(std::llround(std::max(0.0, offset_s) * CUE_FRAMES_PER_SECOND));
    const auto secs = frames / CUE_FRAMES_PER_SECOND;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 60),
                  static_cast<long long>(secs % 60),
                  static_cast<long long>(frames % CUE_FRAMES_PER_SECOND));
    return buf;
}

// A path an M3U reader takes as an entry: not empty, on one line, and not read as a comment.
bool _playable_path(std::string_view path) {
    // The empty test must come first, since front() on an empty view is undefined.
    return !path.empty() && path.front() != '#' &&
           path.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::string setlist_display(const SetListTrack& t) {
    return t.artist.empty() ? t.title : t.artist + " - " + t.title;
}

std::string setlist_offset(double seconds) {
    // Rounding down comes before the hour test, so 3599.9 prints 59:59 and 3725 prints 1:02:05.
    const std::int64_t s = _whole(seconds);
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    return buf;
}

std::string setlist_text(const SetList& list) {
    std::string out = "Tavelo set list, " + list.date;
    if (!list.first_start.empty() && !list.tracks.empty()) out += ", from " + list.first_start;
    out += "\n";
    for (const auto& t : list.tracks)
        out += setlist_offset(t.offset_s) + "  " + _one_line(setlist_display(t)) + "\n";
    return out;
}

std::string setlist_csv(const SetList& list) {
    std::string out = std::string(SETLIST_CSV_HEADER) + "\r\n";
    for (const auto& t : list.tracks) {
        // The order must match SETLIST_CSV_HEADER; nothing checks it at build time. Free text goes
        // through _csv_field, while the numbers, stamp and flag cannot hold a character that needs
        // quoting.
        const std::string fields[] = {
            std::to_string(t.position),
            _utc_stamp(t.start),
            std::to_string(_whole(t.offset_s)),
            std::to_string(_whole(t.played_s)),
            _csv_field(t.artist),
            _csv_field(t.title),
            _bpm_text(t.bpm),
            _csv_field(t.key),
            _csv_field(t.deck),
            t.from_suggestion ? "true" : "false",
            _csv_field(t.file),
        };
        for (std::size_t i = 0; i < std::size(fields); ++i) out += (i ? "," : "") + fields[i];
        out += "\r\n";
    }
    return out;
}

std::string setlist_m3u8(const SetList& list) {
    std::string out = "#EXTM3U\n";
    for (const auto& t : list.tracks) {
        const std::string display = _one_line(setlist_display(t));
        if (!_playable_path(t.file)) {
            out += "# " + display + " (no file)\n";
            continue;
        }
        // A stored length of zero or less is also written as -1.
        const std::int64_t length = t.duration_s && *t.duration_s > 0 ? *t.duration_s : -1;
        out += "#EXTINF:" + std::to_string(length) + "," + display + "\n" + t.file + "\n";
    }
    return out;
}

std::string setlist_cue(const SetList& list) {
    std::string out = "REM DATE " + list.date + "\n";
    out += "PERFORMER \"Tavelo\"\n";
    out += "TITLE " + _cue_quoted("Set list " + list.date) + "\n";
    // Only names the recording; "wav" has no row in SETLIST_FORMATS, and setlist_file_name accepts
    // any ending.
    out += "FILE " + _cue_quoted(setlist_file_name(list, "wav")) + " WAVE\n";
    for (const auto& t : list.tracks) {
        char track[32];
        std::snprintf(track, sizeof track, "  TRACK %02lld AUDIO\n",
                      static_cast<long long>(t.position));
        out += track;
        out += "    TITLE " + _cue_quoted(t.title) + "\n";
        out += "    PERFORMER " + _cue_quoted(t.artist) + "\n";
        out += "    INDEX 01 " + _cue_index(t.offset_s) + "\n";
    }
    return out;
}

nlohmann::json setlist_json(const SetList& list) {
    nlohmann::json tracks = nlohmann::json::array();
    for (const auto& t : list.tracks) {
        // Unlike the CSV, start keeps its fraction and an unknown bpm is null. A known one is
        // rounded to a tenth as a number: 127.96 becomes 128.0.
        tracks.push_back({
            {"position", t.position},
            {"start", t.start},
            {"offset_s", _whole(t.offset_s)},
            {"played_s", _whole(t.played_s)},
            {"artist", t.artist},
            {"title", t.title},
            {"bpm", t.bpm && *t.bpm != 0.0 ? nlohmann::json(std::round(*t.bpm * 10.0) / 10.0)
                                           : nlohmann::json()},
            {"key", t.key},
            {"deck", t.deck},
            {"from_suggestion", t.from_suggestion},
            {"file", t.file},
        });
    }
    return {{"date", list.date},
            {"first_start", list.first_start},
            {"left_out", list.left_out},
            {"tracks", std::move(tracks)}};
}

// The extern declaration in the header gives this const array external linkage, so other sources
// can use it.
const SetListFormat SETLIST_FORMATS[4] = {
    {"txt", "Text tracklist", "text/plain; charset=utf-8", true, setlist_text},
    {"csv", "CSV", "text/csv; charset=utf-8; header=present", false, setlist_csv},
    {"m3u8", "M3U playlist", "audio/x-mpegurl", false, setlist_m3u8},
    {"cue", "Cue sheet", "application/x-cue", false, setlist_cue},
};

// Matching is exact, so "CSV" or ".csv" finds nothing. The pointer refers into the static table
// and must not be freed.
const SetListFormat* setlist_format(std::string_view extension) {
    for (const auto& f : SETLIST_FORMATS)
        if (f.extension == extension) return &f;
    return nullptr;
}

std::string setlist_file_name(const SetList& list, std::string_view extension) {
    return "tavelo-" + list.date + "." + std::string(extension);
}

}  // namespace tavelo::server
