// Tonight's set list in the four forms a DJ posts or keeps: a text tracklist ("MM:SS  Artist -
// Title" lines, what mix-hosting sites and streams ask for), RFC 4180 CSV, an extended M3U
// playlist and a cue sheet for a recording that began at the first track.
//
// Pure functions from a SetList (made by NightRecord, night_record.h) to text; any thread. Every
// text is UTF-8. The line-based forms (text, M3U, cue) put a line break inside a track's texts as
// a blank, so one track never spills onto two lines; the CSV keeps it inside a quoted field.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::server {

// One track of the night, as it was when it became current.
struct SetListTrack {
    std::int64_t position = 0;  // 1-based
    double start = 0.0;         // seconds since the Unix epoch
    double offset_s = 0.0;      // since the first track's start
    double played_s = 0.0;      // how long it stayed current (until the next one, or until now)
    std::string artist;
    std::string title;
    std::optional<double> bpm;
    std::string key;  // Camelot, empty when unknown
    std::string deck;
    bool from_suggestion = false;
    std::string file;                        // empty when the kind knows no file (streaming)
    std::optional<std::int64_t> duration_s;  // the track's own length, when known
};

struct SetList {
    std::string date;         // the local date of the night's start, YYYY-MM-DD
    std::string first_start;  // the local time of the first track's start, HH:MM; empty: none
    std::vector<SetListTrack> tracks;
    std::int64_t left_out = 0;  // plays shorter than the skip rule (skips and re-cues)
};

// The CSV header row's fields, in order.
inline constexpr std::string_view SETLIST_CSV_HEADER =
    "position,start_utc,offset_s,played_s,artist,title,bpm,key,deck,from_suggestion,file";
// Cue sheets count 75 frames a second (the CD frame rate).
inline constexpr int CUE_FRAMES_PER_SECOND = 75;

// "Tavelo set list, DATE, from HH:MM" (", from ..." only with a track), then one line per track:
// the offset as MM:SS (H:MM:SS from an hour on), two blanks, the display. Lines end in "\n".
std::string setlist_text(const SetList& list);
// The header row, then one row per track; lines end in CRLF; a field holding a comma, a double
// quote, CR or LF is quoted, with its quotes doubled. start_utc is "YYYY-MM-DDTHH:MM:SSZ";
// offset_s and played_s are whole seconds; bpm one decimal or empty; from_suggestion true/false.
std::string setlist_csv(const SetList& list);
// "#EXTM3U", then per track "#EXTINF:<length>,<display>" and its file path, the length being the
// track's duration in whole seconds or -1 when unknown. A track without a file, or whose path
// cannot stand on a line of its own (it would read as a comment or break the line), is one
// comment line "# <display> (no file)".
std::string setlist_m3u8(const SetList& list);
// A cue sheet over one recording (FILE "tavelo-DATE.wav" WAVE): per track TRACK nn AUDIO, TITLE,
// PERFORMER and INDEX 01 MM:SS:FF, the offset counted in frames (minutes may pass 99). Quoted
// texts escape a backslash and a double quote with a backslash.
std::string setlist_cue(const SetList& list);
// The list for the status page: date, first_start, left_out and tracks, each track with the
// CSV's fields under the same names (start as epoch seconds, played_s and offset_s whole).
nlohmann::json setlist_json(const SetList& list);

// The four forms by file ending, in the order the pages and the desktop menu offer them.
struct SetListFormat {
    std::string_view extension;  // "txt", "csv", "m3u8", "cue"
    std::string_view label;      // as a file chooser names it
    const char* content_type;
    bool inline_view;  // a browser shows it (the text, handy on a phone) rather than saving it
    std::string (*write)(const SetList&);
};
extern const SetListFormat SETLIST_FORMATS[4];
// The form of a file ending, or nullptr.
const SetListFormat* setlist_format(std::string_view extension);

// "tavelo-DATE.<extension>", the name a download is offered under.
std::string setlist_file_name(const SetList& list, std::string_view extension);

// The display of a track: artist, " - ", title, or the title alone.
std::string setlist_display(const SetListTrack& t);
// An offset as MM:SS, or H:MM:SS from an hour on (whole seconds, rounded down).
std::string setlist_offset(double seconds);

}  // namespace tavelo::server
