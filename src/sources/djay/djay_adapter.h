// Reads djay Pro's library, MediaLibrary.db, strictly read-only.
//
// The file is a key-value store: the table `database2` holds rows of many collections, each row a
// `key` and a property blob in `data` (djay_blob.h). The adapter turns rows into plain records
// (DjayTrack, playlists, history items) and knows nothing of suggestions; djay_engine_bridge turns
// them into the common library.
//
// Blobs that lack a value give an absent field; a row whose blob lacks a title or an artist is
// skipped. Database errors reach the caller as core::SqliteError. A connection is used by one
// thread at a time.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "library/history_entry.h"
#include "sources/djay/djay_records.h"

namespace tavelo::djay {

inline constexpr const char* NOT_FOUND_MESSAGE = "no djay Pro library found under ~/Music/djay";
inline constexpr const char* PICKED_FILE_GONE =
    "the djay library file you picked isn't there any more: ";
inline constexpr const char* DB_FILE_NAME = "MediaLibrary.db";
inline constexpr const char* DJAY_FOLDER = "djay";
inline constexpr const char* ROOT_PLAYLIST_KEY = "mediaItemPlaylist-root";
inline constexpr const char* BPM_INDEX_TABLE = "secondaryIndex_mediaItemIndex";

// Collections of database2.
inline constexpr const char* MEDIA_ITEMS = "mediaItems";
inline constexpr const char* ANALYZED_DATA = "mediaItemAnalyzedData";
inline constexpr const char* LOCATIONS = "localMediaItemLocations";
inline constexpr const char* GENRES = "mediaGenres";
inline constexpr const char* TITLE_IDS = "mediaItemTitleIDs";
inline constexpr const char* PLAYLISTS = "mediaItemPlaylists";
inline constexpr const char* PLAYLIST_ITEMS = "mediaItemPlaylistItems";
inline constexpr const char* HISTORY_ITEMS = "historySessionItems";

struct DjayTrack {
    std::string uuid;
    std::string title;
    std::string artist;
    std::optional<std::string> genre;
    std::optional<double> bpm;  // as stored in the index table
    std::optional<double> duration;
    std::optional<int> key_signature_index;
    std::optional<std::string> camelot_key;
    std::optional<std::string> file_path;  // the "file://" URI as stored
    bool is_streaming = false;
};

// One history item for learning. `track_id` is the matched library track's UUID.
struct DjayHistoryEntry {
    std::int64_t rowid = 0;
    std::string track_id;
    std::string match_key;
    std::string artist;
    std::string title;
    std::string genre;
    std::string key;  // Camelot code or empty
    std::optional<double> bpm;
    std::string session_id;
    std::string deck;
    double start_time = 0;
    std::optional<double> end_time;
    bool played = true;

    const std::string& camelot() const { return key; }
    // Whole seconds from start to end; 0 without an end or when the end is not after the start.
    std::int64_t duration() const;
    std::string display() const;
};

struct DjayPlaylist {
    std::string uuid;
    std::string name;
    std::optional<std::string> parent_uuid;
};

struct DjayPlaylistItem {
    std::string playlist_uuid;
    std::string media_item_uuid;
};

struct DjayHistoryItem {
    std::int64_t rowid = 0;
    HistoryItemValues values;
};

// The places of the user's Music folder (user_folder "Music") for a home folder; empty: ours.
std::vector<std::filesystem::path> music_folders(const std::filesystem::path& home = {});

// The library file: with `path`, that path when it is an existing file (no search); else the
// first match under the "djay" folder of the Music folders, in order. Absent when none.
std::optional<std::string> discover_db_path(const std::optional<std::string>& path = std::nullopt);
std::optional<std::string> discover_db_path(const std::optional<std::string>& path,
                                            const std::vector<std::filesystem::path>& music);

// A read-only connection (a "mode=ro" URI, the path escaped). Throws core::SqliteError when the
// file is not a database.
core::Db open_db(const std::string& path);

// Local tracks in row order, then (with include_streaming) the streaming tracks. Prints a note
// for each track that has several genres.
std::vector<DjayTrack> iter_tracks(core::Db& db, bool include_streaming = false);
// Titles djay knows that are not local tracks (tracks of streaming services).
std::vector<DjayTrack> iter_streaming_tracks(core::Db& db);

std::vector<DjayPlaylist> read_playlists(core::Db& db);           // the root left out, in row order
std::vector<DjayPlaylistItem> read_playlist_items(core::Db& db);  // in row order
std::vector<DjayHistoryItem> read_history_items(core::Db& db);    // by ascending rowid

// The history matched to local tracks, by session, then start time.
std::vector<DjayHistoryEntry> history_entries(core::Db& db);
// The common shape the learning miner reads.
library::HistoryEntry to_history_entry(const DjayHistoryEntry& e);

// Lower-cased artist and title joined, for matching history items to tracks.
std::string artist_title_key(std::string_view artist, std::string_view title);

}  // namespace tavelo::djay
