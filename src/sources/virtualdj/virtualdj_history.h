// VirtualDJ's play history: the playlist files below the home folder's History folder.
//
// Each play is a metadata comment line and then the played file's path:
//
//   #EXTVDJ:<lastplaytime>1700000000</lastplaytime><songlength>215.3</songlength><artist>A</artist><title>T</title>
//   E:\Music\a.mp3
//
// A path line without a metadata line is a play too (its start time is the file's modification
// time, its artist and title come from the file name). Plays more than SESSION_GAP_S apart are in
// different sets.
//
// Files are only read; unreadable files give no entries. Every function may be called from any
// thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/history_entry.h"

namespace tavelo::virtualdj {

inline constexpr double SESSION_GAP_S = 3600.0;
inline constexpr std::int64_t DEFAULT_HISTORY_DELAY_S = 45;

struct VDJHistoryEntry {
    std::string artist;
    std::string title;
    std::string file_path;  // the path line as written
    double start_time = 0.0;
    std::optional<std::int64_t> duration_s;
    std::string session_id;          // "vdj-" and the set number
    std::optional<double> end_time;  // the next play of the same set starting
    std::string genre;
    std::string key;  // Camelot code once filled from the library or the file
    std::optional<double> bpm;
    std::string deck;  // always empty
    bool played = true;

    std::string track_id() const;
    std::string match_key() const;
    const std::string& camelot() const { return key; }
    // Seconds from start to end (truncated), 0 without a later end.
    std::int64_t duration() const;
    std::string display() const;

    // The common shape the learning miner reads.
    library::HistoryEntry to_history_entry() const;
};

// The (element, text) pairs of a metadata line, in order: <name>text</name>, shortest text first.
std::vector<std::pair<std::string, std::string>> metadata_tags(std::string_view line);

// The settings' <historyDelay> in seconds, or absent.
std::optional<std::int64_t> history_delay_s(const std::optional<std::filesystem::path>& home);
// Every .m3u file at any depth below History, sorted by path.
std::vector<std::filesystem::path> history_files(const std::optional<std::filesystem::path>& home);
std::vector<VDJHistoryEntry> parse_history_file(const std::filesystem::path& file);
// The same for a file's text; `open_tail`, when given, says whether the last play's path line
// has no line ending (the file may be being written).
std::vector<VDJHistoryEntry> parse_history_text(std::string_view text,
                                                const std::filesystem::path& file,
                                                bool* open_tail = nullptr);

// What the library knows of a song, for completing history entries.
struct KnownTrack {
    std::string artist;
    std::string title;
    std::string genre;
    std::string camelot;
    std::optional<double> bpm;
    std::optional<std::int64_t> duration_s;
};
// The library's song with this local id, or absent.
using TrackLookup = std::function<std::optional<KnownTrack>(const std::string& local_id)>;

// The entry completed from the library (by local_id of its path), else, with `read_file`, from
// the file's own tags; else unchanged.
VDJHistoryEntry enrich(VDJHistoryEntry entry, const TrackLookup& lookup, bool read_file = false);

// Every history file's entries, completed from `lookup` (files are not read), sorted by start
// time (stable) and grouped into sets with their end times.
std::vector<VDJHistoryEntry> history_entries(const std::optional<std::filesystem::path>& home,
                                             const TrackLookup& lookup = {});

}  // namespace tavelo::virtualdj
