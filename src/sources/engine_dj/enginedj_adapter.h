// Reads an Engine DJ library into plain rows. Knows nothing of suggestions; enginedj_bridge.h
// turns the rows into the common library.
//
// An Engine library is a folder "Engine Library" holding "Database2/m.db" (tracks, playlists)
// and "Database2/hm.db" (play history). Both are opened read-only ("file:...?mode=ro"). Columns
// come and go between Engine versions, so optional ones are found with PRAGMA table_info:
//
//   m.db   Track           id artist title genre bpm [bpmAnalyzed] key length path
//                          [streamingSource] [uri]
//          Playlist        id title parentListId      (top-level lists have parentListId 0)
//          PlaylistEntity  id listId trackId
//          Information     uuid
//   hm.db  HistorylistEntity listId startTime trackId
//          Track           id artist title genre key length bpm [bpmAnalyzed]
//          Historylist     id timezone originDriveName
//
// `key` is Engine's key index 0..23; `length` is seconds, possibly fractional; `path` is relative
// to the "Engine Library" folder. Every function may be called from any thread. SQLite failures
// propagate as core::SqliteError; connections are closed on every path.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace tavelo::engine_dj {

inline constexpr const char* LIBRARY_FOLDER_NAME = "Engine Library";
inline constexpr const char* DATABASE_FOLDER_NAME = "Database2";
inline constexpr const char* LIBRARY_DB_NAME = "m.db";
inline constexpr const char* HISTORY_DB_NAME = "hm.db";

// Engine's key index (0..23) as a Camelot code, or "" for anything else. Numbers are truncated
// towards zero; a text must spell a whole number. 0 -> 8B, 1 -> 8A, 10 -> 1B, 23 -> 7A.
std::string camelot_for(std::optional<double> key_index);
std::string camelot_for(std::string_view key_text);
// A column of the current row, whatever SQLite type it holds (NULL gives "").
std::string camelot_for(const core::Stmt& row, int column);

// One row of m.db's Track table.
struct EngineRawTrack {
    std::int64_t id = 0;
    std::string artist;
    std::string title;
    std::string genre;
    std::optional<double> bpm;
    std::string camelot;
    std::optional<std::int64_t> duration_s;
    std::optional<std::string> file_path;
    // Whether the file was there when its path was resolved (one look at the file itself);
    // absent when that look could not tell (a symbolic link, an error) or there is no path.
    std::optional<bool> file_found;
    bool is_streaming = false;

    std::string track_id() const;  // portable identity from artist, title and duration
};

// One playlist. `full_name` joins the names from the top folder down with "/".
struct EngineCrate {
    std::int64_t id = 0;
    std::string name;
    std::string full_name;
    std::vector<std::int64_t> track_ids;  // Track ids in entry order
};

// One play from hm.db.
struct EngineHistoryEntry {
    std::string track_id;
    std::string match_key;
    std::string artist;
    std::string title;  // never empty
    std::string genre;
    std::string key;  // Camelot code or ""
    std::optional<double> bpm;
    std::string session_id;  // the history list id as decimal text
    std::string deck;        // Engine does not record it: always ""
    double start_time = 0;
    std::optional<double> end_time;  // start of the next play of the same list
    std::optional<std::int64_t> duration_s;
    bool played = true;
    std::string timezone;
    std::string drive;  // the list's origin drive name

    const std::string& camelot() const { return key; }
    // Whole seconds from start to end; 0 without an end time later than the start.
    std::int64_t duration() const;
    std::string display() const;
};

// "Engine Library" inside each place the user's Music folder may be.
std::vector<std::filesystem::path> default_library_dirs();

// With an override p: the first existing file named m.db among p, p/m.db, p/Database2/m.db and
// p/Engine Library/Database2/m.db. Without: Database2/m.db in each default library folder.
std::optional<std::string> discover_db_path(const std::optional<std::string>& override_path = {});

core::Db open_db(const std::string& path);

// Engine Prime 1.x (and the firmware 1.x of the units) kept a track's texts in a MetaData table
// (`id`, `type`, `text`) and had no Track.artist; Engine DJ 2 upgrades such a library when it
// opens it. `check_layout` throws OldLibraryLayout, whose text names `db_path`, for a library in
// that layout, before any query of ours meets the missing columns.
inline constexpr const char* OLD_LAYOUT_MESSAGE =
    "This Engine library was made by Engine Prime 1.x; open it once in Engine DJ 2 or later to "
    "upgrade it";
class OldLibraryLayout : public std::runtime_error {
  public:
    explicit OldLibraryLayout(const std::string& db_path);
};
void check_layout(core::Db& db, const std::string& db_path);
// The "Engine Library" folder of an m.db path: two levels up.
std::filesystem::path library_dir(const std::string& db_path);

// The tracks in the database's order, rows without a title left out. With `db_path` given, file
// tracks get absolute, normalised file paths; without it they have none.
std::vector<EngineRawTrack> iter_tracks(core::Db& db,
                                        const std::optional<std::string>& db_path = {},
                                        bool include_streaming = true);

// Every playlist in row order, with its entries in PlaylistEntity id order. A parent chain that
// loops is cut after 33 levels.
std::vector<EngineCrate> iter_crates(core::Db& db);

// The plays of an hm.db ordered by list and start time; empty when the path is absent or is not
// a file.
std::vector<EngineHistoryEntry> history_entries(const std::optional<std::string>& hm_db_path);

}  // namespace tavelo::engine_dj
