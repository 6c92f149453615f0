// rekordbox 6/7's library as rows: finding the master database, its tracks, its playlists as
// crates, and its song history. Knows nothing of suggestions (the bridge turns these into the
// common library).
//
// Every reading function takes an open MasterDb and throws core::SqliteError when a table or
// column it needs is missing. Opening throws library::NotFound when there is no database and
// RekordboxError when the file cannot be decrypted (see master_image.h). The passphrase is passed
// in by the caller from the REKORDBOX_KEY setting and is never printed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "library/history_entry.h"
#include "library/now_playing.h"
#include "sources/rekordbox/master_db.h"

namespace tavelo::rekordbox {

// The installations looked for, newest first.
inline constexpr const char* INSTALLATION_NAMES[] = {"rekordbox7", "rekordbox6"};
// Where rekordbox's agent keeps its options, under the Pioneer folder.
inline constexpr const char* AGENT_OPTIONS = "rekordboxAgent/storage/options.json";
inline constexpr const char* DB_PATH_OPTION = "db-path";
inline constexpr const char* STREAMING_MARK = "StreamingInfo";
// The longest parent chain followed when naming a playlist.
inline constexpr int MAX_PLAYLIST_DEPTH = 32;
inline constexpr const char* CRATE_PATH_SEPARATOR = " > ";
// djmdPlaylist.Attribute of a playlist folder.
inline constexpr std::int64_t FOLDER_ATTRIBUTE = 1;

struct RekordboxTrack {
    std::string id;  // djmdContent.ID
    std::string title;
    std::string artist;
    std::string genre;
    std::optional<std::string> camelot_key;
    std::optional<double> bpm;
    std::optional<double> duration;
    std::optional<std::string> file_path;
    std::int64_t play_count = 0;
    std::vector<std::string> crates{};
    bool is_streaming = false;

    std::string display() const;
};

struct RekordboxCrate {
    std::string name;
    std::string full_name;
    std::vector<std::string> track_ids;
    std::string kind = "crate";  // or "folder"

    std::size_t size() const { return track_ids.size(); }
    std::string category() const;
    // Never for smart lists (the full name mentions "smartlist" in any case); otherwise by
    // category.
    bool is_curated() const;
};

// The newest song-history row, as the poller reports it.
class RekordboxNowPlayingEntry : public library::PlayEntry {
  public:
    RekordboxNowPlayingEntry(std::string track_id, std::string title, std::string artist,
                             double created_at)
        : _track_id(std::move(track_id)),
          _title(std::move(title)),
          _artist(std::move(artist)),
          _created_at(created_at) {}

    std::string display() const override;
    // The content ID (the library's own track id), not the portable identity.
    std::string track_id() const override { return _track_id; }
    std::string title() const override { return _title; }
    std::string artist() const override { return _artist; }
    double created_at() const { return _created_at; }

  private:
    std::string _track_id, _title, _artist;
    double _created_at;
};

// The Pioneer settings folder: %APPDATA%\Pioneer on Windows, else
// ~/Library/Application Support/Pioneer.
std::filesystem::path pioneer_app_dir(const std::filesystem::path& home);

// The master database an installation's settings name, or absent when the settings file is
// missing or malformed or names no database.
std::optional<std::string> installation_db_path(const std::filesystem::path& pioneer_dir,
                                                std::string_view name);

// With `path`: that path when it is an existing file. Without: the first installation (newest
// first) whose settings name an existing database. Absent otherwise.
std::optional<std::string> discover_db_path(const std::optional<std::string>& path,
                                            const std::filesystem::path& home);

// Opens `path`, or without one the database discovery finds (library::NotFound when none).
std::unique_ptr<MasterDb> open_db(const std::optional<std::string>& path,
                                  const std::string& passphrase, const std::filesystem::path& home,
                                  MasterDb::Keep keep = MasterDb::Keep::park_on_close);

// Content rows iter_tracks leaves out, by why.
struct SkippedRows {
    std::size_t too_short = 0;  // a length under library::MIN_TRACK_SECONDS (jingles, samples)
};
// Every playable track; `skipped`, when given, counts what was left out.
std::vector<RekordboxTrack> iter_tracks(MasterDb& db, bool include_streaming = false,
                                        SkippedRows* skipped = nullptr);
std::optional<RekordboxTrack> track_by_id(MasterDb& db, const std::string& content_id);
std::vector<RekordboxCrate> iter_crates(MasterDb& db,
                                        const std::unordered_set<std::string>& playable_ids);

// Every song-history row with its content, by history id (character order) then start time;
// each row ends where the next row of the same history starts.
std::vector<library::HistoryEntry> history_entries(MasterDb& db);

// Plays per content id seen in the song history: consecutive rows for one track count once,
// rows of tracks not in `playable_ids` are passed over without breaking a run.
std::unordered_map<std::string, std::int64_t> observed_play_counts(
    MasterDb& db, const std::unordered_set<std::string>& playable_ids);

// rekordbox's created_at text ("2023-05-01 21:03:12.345 +00:00", the zone optional) as Unix
// seconds; absent when it cannot be read.
std::optional<double> parse_created_at(std::string_view text);

// The song-history follower: reports each history row newer than the newest one at the first
// poll. Polls cost two stat() calls while the files are unchanged.
class NowPlaying : public library::NowPlayingPoller {
  public:
    NowPlaying(const std::optional<std::string>& path, const std::string& passphrase,
               const std::filesystem::path& home);

    library::PlayEntryPtr poll() override;
    // The newest history row with its content, or nullptr.
    std::shared_ptr<const RekordboxNowPlayingEntry> latest();

    std::int64_t checks() const { return _checks; }
    const MasterDb& db() const { return *_db; }

  private:
    std::unique_ptr<MasterDb> _db;
    std::optional<double> _reported;
    bool _stale = true;  // the files changed since `latest` was last read
    std::int64_t _checks = 0;
};

}  // namespace tavelo::rekordbox
