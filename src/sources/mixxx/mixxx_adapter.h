// Reads Mixxx's library database (mixxxdb.sqlite) into plain rows. Knows nothing of suggestions;
// mixxx_bridge.h turns the rows into the common library.
//
// The tables and columns read (Mixxx 2.3 writes schema version 32; columns are found by name):
//
//   settings         name value               ("mixxx.schema.version" -> "32")
//   library          id artist title genre bpm duration key key_id location mixxx_deleted
//   track_locations  id location fs_deleted   (library.location is the id of its row here)
//   crates           id name
//   crate_tracks     crate_id track_id
//   Playlists        id name position hidden  (hidden: 0 the DJ's, 1 Auto DJ, 2 history)
//   PlaylistTracks   id playlist_id track_id position pl_datetime_added
//
// Format facts: `bpm` and `duration` are floats (0 when unknown); `key` is text in the DJ's
// chosen notation; `key_id` is Mixxx's own numbering (0 none, 1-12 C, D♭, D, E♭, E, F, F♯, G, A♭,
// A, B♭, B major, 13-24 the minor keys in the same order); `mixxx_deleted` 1 hides a track from
// the library; `fs_deleted` 1 says Mixxx found the file gone. `pl_datetime_added` is text
// "YYYY-MM-DD HH:MM:SS" in UTC (Mixxx writes UTC whatever the computer's time zone). Mixxx makes
// one history playlist per run, named by its date, and adds a track to it when its deck becomes
// the playing, audible one. `library.timesplayed` lags (it changes when the track is unloaded), so
// plays are counted from the history instead.
//
// Mixxx keeps the database in journal mode "delete" and rewrites the file itself, so it is
// opened read-only (mode=ro, never immutable, which would miss Mixxx's writes) and no
// transaction is left open. Every function may be called from any thread with its own Db.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace tavelo::mixxx {

inline constexpr const char* DB_FILE_NAME = "mixxxdb.sqlite";
inline constexpr const char* SCHEMA_VERSION_SETTING = "mixxx.schema.version";
inline constexpr std::int64_t PLAYLIST_SHOWN = 0;
inline constexpr std::int64_t PLAYLIST_HISTORY = 2;
// The busy wait of a read while Mixxx writes: short, as Mixxx's writes are.
inline constexpr double BUSY_TIMEOUT_S = 2.0;

// The operating systems whose places Mixxx uses.
enum class Platform { linux_like, macos, windows };
Platform this_platform();

// Where Mixxx keeps mixxxdb.sqlite, in the order they are tried: ~/.mixxx on Linux; on macOS the
// sandboxed container's folder, then ~/Library/Application Support/Mixxx; on Windows
// %LOCALAPPDATA%\Mixxx (`local_app_data` empty: none).
std::vector<std::filesystem::path> default_db_paths(Platform platform,
                                                    const std::filesystem::path& home,
                                                    const std::string& local_app_data);
// This computer's places.
std::vector<std::filesystem::path> default_db_paths(const std::filesystem::path& home);

// With an override: that file, or mixxxdb.sqlite inside that folder (a settings folder given by
// the DJ); absent when neither exists. Without: the first default place holding the file.
std::optional<std::string> discover_db_path(const std::optional<std::string>& override_path,
                                            const std::vector<std::filesystem::path>& places);

// Opens read-only and checks that every table and column read is there. Throws
// std::runtime_error with one line naming the path when the file is not a database or lacks
// one ("... is not a Mixxx library this program can read: table library has no column key_id").
core::Db open_db(const std::string& path);

// The `mixxx.schema.version` setting, or absent.
std::optional<std::string> schema_version(core::Db& db);

// The Camelot code of Mixxx's key_id (1-24), else the key text in any notation, else "".
std::string camelot_for(std::optional<std::int64_t> key_id, std::string_view key_text);

struct MixxxRawTrack {
    std::int64_t id = 0;  // library.id
    std::string artist;
    std::string title;
    std::string genre;
    std::optional<double> bpm;
    std::string camelot;
    std::optional<std::int64_t> duration_s;
    std::optional<std::string> file_path;
    bool file_gone = false;  // track_locations.fs_deleted
};

// The tracks of the library in id order; hidden (mixxx_deleted) tracks left out.
std::vector<MixxxRawTrack> iter_tracks(core::Db& db);
// One track by its library id, hidden ones included; absent when there is no such row.
std::optional<MixxxRawTrack> track_by_id(core::Db& db, std::int64_t id);

// A crate (from `crates`) or one of the DJ's playlists (`Playlists` with hidden 0).
struct MixxxList {
    std::int64_t id = 0;
    std::string name;
    bool is_playlist = false;
    std::vector<std::int64_t> track_ids;  // crates: by track id; playlists: by position
};
// Crates by name, then playlists by their position in Mixxx's list.
std::vector<MixxxList> iter_lists(core::Db& db);

// One play: a row of a history playlist.
struct MixxxPlay {
    std::int64_t id = 0;  // PlaylistTracks.id
    std::int64_t session_id = 0;
    std::string session_name;
    std::int64_t position = 0;
    std::int64_t track_id = 0;         // library.id
    std::optional<double> start_time;  // seconds since the Unix epoch
    std::string artist;
    std::string title;
    std::string genre;
    std::string key;  // as Mixxx wrote it
    std::string camelot;
    std::optional<double> bpm;
    std::optional<std::int64_t> duration_s;  // the track's length
};

// Every play of every history playlist, by playlist id, then position. Rows whose track is no
// longer in the library are left out.
std::vector<MixxxPlay> history_plays(core::Db& db);
// The newest play: the last position of the newest history playlist that has one; absent when
// the history is empty.
std::optional<MixxxPlay> newest_play(core::Db& db);

// "YYYY-MM-DD HH:MM:SS" (UTC; a "T" and fractions or a "Z" allowed) as seconds since the Unix
// epoch; absent for anything else.
std::optional<double> parse_utc(std::string_view text);

}  // namespace tavelo::mixxx
