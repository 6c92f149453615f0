// Reads Serato DJ 4.x's library database, master.sqlite, strictly read-only.
//
// The adapter turns Serato's rows into plain records (Track, Crate, history entries, sessions)
// and knows nothing of suggestions; engine_bridge turns them into the common library.
//
// Serato writes the file while we read it. Opening uses a "mode=ro" URI, which sees Serato's
// committed writes including its write-ahead log; when that fails, an "immutable=1" URI, which
// ignores locks and the log (a warning says play history may then be stale). Nothing here ever
// writes to the database.
//
// Failures: SeratoError, or NotFound (the shared not-found failure) when there is no database,
// carry the messages shown to the user; other database errors reach the caller as
// core::SqliteError. A SeratoLibrary is used by one thread at a time.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/sqlite.h"
#include "library/bridge_common.h"
#include "library/history_entry.h"
#include "library/normalize.h"
#include "library/now_playing.h"
#include "sources/serato/id_list.h"
#include "sources/serato/packed_texts.h"
#include "sources/serato/serato_locations.h"

namespace tavelo::serato {

using library::MIN_TRACK_SECONDS;

class SeratoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No database was found. The live session retries on this one; it is the not-found failure
// every library kind shares, so callers need not know the kind.
class NotFound : public library::NotFound {
  public:
    using library::NotFound::NotFound;
};

inline constexpr const char* NOT_FOUND_MESSAGE =
    "Could not locate Serato's master.sqlite. Is Serato DJ 4.x installed?";
inline constexpr const char* IMMUTABLE_WARNING =
    "WARNING: fell back to immutable read. Play history may be stale by however long it has "
    "been since Serato checkpointed.";
inline constexpr const char* OWN_SPACE_NAME = "Serato Library";

// Names of spaces (trimmed, lower-cased) that hold streaming or production content.
bool is_streaming_space_name(const std::string& name);
bool is_production_space_name(const std::string& name);

// One Serato track. `id` (the base's) is serato_asset_id; `camelot` (the base's) is the parsed
// key, empty when there is none, and key_raw() the text Serato stores; Serato tracks have no
// file_path and no aliases. track_id() and match_key() are the base's, derived from artist,
// title and duration_s.
//
// A library holds one per asset, so the record is kept small: its four texts share one
// allocation, its optional numbers are plain values with a mask of those present, and its flags
// are bits in the base's tail padding.
struct Track : library::EngineTrack {
    bool is_streaming : 1 = false;
    bool key_conflict : 1 = false;
    bool bpm_conflict : 1 = false;

  private:
    std::uint8_t _present = 0;  // a bit per optional number held (see Number)

  public:
    std::int64_t serato_asset_id = 0;
    IdList locations;  // of all merged copies, ascending
    std::int64_t copies = 1;
    IdList merged_asset_ids;  // winner first

    // Path relative to its location, with "/" separators.
    std::string_view portable_id() const { return _texts.get(PORTABLE_ID); }
    std::string_view album() const { return _texts.get(ALBUM); }
    std::string_view label() const { return _texts.get(LABEL); }
    std::string_view key_raw() const { return _texts.get(KEY_RAW); }
    void set_portable_id(std::string_view v) { _texts.set(PORTABLE_ID, v); }
    void set_album(std::string_view v) { _texts.set(ALBUM, v); }
    void set_label(std::string_view v) { _texts.set(LABEL, v); }
    void set_key_raw(std::string_view v) { _texts.set(KEY_RAW, v); }
    // All four at once, in one allocation; the views may be this track's own texts.
    void set_texts(std::string_view portable_id, std::string_view album, std::string_view label,
                   std::string_view key_raw) {
        _texts.assign({portable_id, album, label, key_raw});
    }
    // The portable id's bytes, to change in place.
    std::span<char> portable_id_bytes() { return _texts.bytes(PORTABLE_ID); }

    std::optional<std::int64_t> location_id() const { return _get(LOCATION_ID, _location_id); }
    std::optional<std::int64_t> file_size() const { return _get(FILE_SIZE, _file_size); }
    std::optional<std::int64_t> time_added() const { return _get(TIME_ADDED, _time_added); }
    // The smallest space holding the asset.
    std::optional<std::int64_t> space_id() const { return _get(SPACE_ID, _space_id); }
    std::optional<double> bpm_raw() const { return _get(BPM_RAW, _bpm_raw); }
    void set_location_id(std::optional<std::int64_t> v) { _put(LOCATION_ID, _location_id, v); }
    void set_file_size(std::optional<std::int64_t> v) { _put(FILE_SIZE, _file_size, v); }
    void set_time_added(std::optional<std::int64_t> v) { _put(TIME_ADDED, _time_added, v); }
    void set_space_id(std::optional<std::int64_t> v) { _put(SPACE_ID, _space_id, v); }
    void set_bpm_raw(std::optional<double> v) { _put(BPM_RAW, _bpm_raw, v); }

    // The Camelot code, absent when the key is unknown.
    std::optional<std::string> key() const {
        return camelot.empty() ? std::nullopt : std::optional<std::string>(camelot);
    }

  private:
    enum Text : std::size_t { PORTABLE_ID, ALBUM, LABEL, KEY_RAW, TEXTS };
    enum Number : std::uint8_t { LOCATION_ID, FILE_SIZE, TIME_ADDED, SPACE_ID, BPM_RAW };

    template <class T>
    std::optional<T> _get(Number n, T v) const {
        return (_present >> n & 1u) ? std::optional<T>(v) : std::nullopt;
    }
    template <class T>
    void _put(Number n, T& field, std::optional<T> v) {
        field = v.value_or(T{});
        const auto bit = static_cast<std::uint8_t>(1u << n);
        _present = static_cast<std::uint8_t>(v ? _present | bit : _present & ~bit);
    }

    PackedTexts<TEXTS> _texts;
    std::int64_t _location_id = 0;
    std::int64_t _file_size = 0;
    std::int64_t _time_added = 0;
    std::int64_t _space_id = 0;
    double _bpm_raw = 0;
};

// A library build makes one Track per asset row: 100,000 rows at 640 bytes, as the record was
// with its fields as std::string and std::optional, took 62 MB. Its own fields now take 96 bytes
// beside the shared base's; a member added carelessly shows here.
static_assert(sizeof(Track) <= sizeof(library::EngineTrack) + 96);

// One crate. track_ids hold asset ids (integers) in crate order; a merged track is found
// through its merged_asset_ids.
struct Crate : library::Crate {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent_id;
};

struct Drive {
    std::int64_t location_id = 0;
    std::string database_uri;  // with "/" separators
    bool show_when_disconnected = false;
};

struct HistorySession {
    std::int64_t id = 0;
    std::string name;
    std::optional<double> start_time;
    std::optional<double> end_time;
};

// Two consecutive played history records of one session.
struct HistoryPair {
    library::HistoryEntry frm;
    library::HistoryEntry to;
};

// A table with more rows than this is read by more than one connection (see TrackQuery).
inline constexpr std::int64_t READ_ROWS_PER_READER = 20'000;
inline constexpr int MAX_READERS = 4;

struct TrackQuery {
    bool include_streaming = false;
    bool include_missing = false;
    bool include_production = false;
    int min_duration = MIN_TRACK_SECONDS;  // 0 keeps every length
    std::optional<std::vector<std::int64_t>> location_ids;
    bool connected_only = false;
    std::optional<std::int64_t> primary_location;
    bool dedupe = true;
    // Connections reading the asset table at once, each a range of its rows; 0 lets the
    // table's size decide (one per `rows_per_reader` rows, up to the machine's cores and
    // `most_readers`). Ignored for location libraries.
    int readers = 0;
    int most_readers = MAX_READERS;
    std::int64_t rows_per_reader = READ_ROWS_PER_READER;
};

// The database file: the given path when it is an existing file (no search), else the first
// existing standard location; absent when none.
std::optional<std::string> master_db_path(const std::optional<std::string>& path = std::nullopt);
// The standard locations master_db_path looks in, in order.
std::vector<std::string> master_db_places();

// "file:<absolute path>?mode=ro" (plus "&immutable=1"). '%', '?' and '#' are percent-escaped.
std::string sqlite_uri(const std::string& path, bool immutable);
// The database is in WAL mode and no "-wal" file is beside it (Serato is not running). There is
// no log to read then, and only an immutable open reads it without creating "-shm" and "-wal"
// files in Serato's folder; once a "-wal" appears, the normal read-only open is the one to use.
bool wal_without_log(const std::string& path);
// sqlite_uri of the open that reads the file as it is now: immutable exactly when
// wal_without_log.
std::string reading_uri(const std::string& path);

struct OpenedDb {
    core::Db db;
    std::string mode;  // "ro" or "immutable"
    std::string path;
    // The location databases read instead of master.sqlite's own assets; empty when it holds
    // them itself (see serato_locations.h).
    std::vector<LocationDatabase> locations{};
    // What it was opened with, for more connections to the same file; empty for the reader of
    // location databases, which lives in memory.
    std::string uri{};
    // When the connection's time for queries runs out (see READ_TIME_LIMIT_S).
    std::chrono::steady_clock::time_point read_until{};
};
// Throws NotFound when no database is found, SeratoError when it opens in neither mode.
// Seconds a library's connection may spend on its queries, from the open: a database whose
// tables are views with endless queries makes the build give up instead of running forever.
inline constexpr double READ_TIME_LIMIT_S = 120.0;
OpenedDb open_master(const std::optional<std::string>& path = std::nullopt,
                     double time_limit_s = READ_TIME_LIMIT_S);

class SeratoLibrary {
  public:
    // Finds and opens the database (see open_master for failures).
    static SeratoLibrary open(const std::optional<std::string>& path = std::nullopt);
    explicit SeratoLibrary(OpenedDb opened);
    SeratoLibrary(SeratoLibrary&&) = default;
    ~SeratoLibrary() { close(); }

    void close() noexcept { _db.close(); }
    const std::string& mode() const { return _mode; }
    const std::string& path() const { return _path; }
    const std::vector<LocationDatabase>& locations() const { return _locations; }
    core::Db& db() { return _db; }

    const std::unordered_map<std::int64_t, std::string>& spaces();
    std::unordered_set<std::int64_t> streaming_space_ids();
    std::unordered_set<std::int64_t> production_space_ids();
    std::vector<Drive> drives();
    // Locations whose database_uri names an existing file; read once.
    const std::unordered_set<std::int64_t>& connected_locations();
    // The app_version of the newest history entry; absent when none or on any error.
    std::optional<std::string> app_version();

    // The connected location holding the most present audio assets; absent when none.
    std::optional<std::int64_t> default_primary_location();
    std::vector<Track> tracks(const TrackQuery& q = {});
    // The same tracks, each in its own allocation as it was built (no copy into one array).
    std::vector<std::shared_ptr<Track>> track_ptrs(const TrackQuery& q = {});
    // The local tracks and the streaming tracks of a build, from one read of the asset table:
    // the same result as tracks() with default options and tracks() with streaming included,
    // filtered to the streaming ones.
    std::pair<std::vector<Track>, std::vector<Track>> local_and_streaming_tracks();
    // The same, each track built where the library keeps it; `readers` as in TrackQuery.
    std::pair<std::vector<std::shared_ptr<Track>>, std::vector<std::shared_ptr<Track>>>
    local_and_streaming_track_ptrs(int readers = 0);

    std::vector<Crate> crates();  // every crate with at least one entry, by container id
    std::vector<HistorySession> sessions();
    std::vector<library::HistoryEntry> history(std::optional<std::int64_t> limit = std::nullopt);
    std::vector<HistoryPair> transitions(bool collapse_repeats = true);
    std::optional<library::HistoryEntry> now_playing();

  private:
    // Each row that passes the query's filters, in table order; with `with_ids`, each with its
    // identities set. `per_location`, when given, counts every row read by location, before any
    // filter.
    void _raw_tracks(const TrackQuery& q, bool with_ids,
                     const std::function<void(std::shared_ptr<Track>&&)>& sink,
                     std::map<std::int64_t, std::int64_t>* per_location = nullptr);
    // The rowid bounds of the ranges each reader reads (first, last, first, last, ...); empty
    // when one reader reads the whole table.
    std::vector<std::int64_t> _reader_ranges(const TrackQuery& q);
    // default_primary_location from the counts of a read of every audio row that is not missing.
    std::optional<std::int64_t> _primary_from(
        const std::map<std::int64_t, std::int64_t>& per_location);

    core::Db _db;
    std::string _mode;
    std::string _path;
    std::string _uri;
    std::chrono::steady_clock::time_point _read_until;
    std::vector<LocationDatabase> _locations;
    std::optional<std::unordered_map<std::int64_t, std::string>> _spaces;
    std::optional<std::unordered_set<std::int64_t>> _connected;
    std::optional<std::int64_t> _primary;
};

// The transitions of SeratoLibrary::transitions, from history already read.
std::vector<HistoryPair> transitions_of(const std::vector<library::HistoryEntry>& history,
                                        bool collapse_repeats = true);

// Plays per track_id, counting what was really played: unplayed loads, plays under 45 seconds
// and re-cues of the track counted just before are left out.
std::unordered_map<std::string, std::int64_t> observed_play_counts(
    const std::vector<library::HistoryEntry>& history);

// Internal steps, exposed for tests.
// `length_sec`, or length_ms/1000 rounded half-to-even when that is null or 0.
std::optional<std::int64_t> duration_of(std::optional<std::int64_t> length_sec,
                                        std::optional<double> length_ms);
// Groups by track_id, folds untimed copies into the largest timed version and merges.
std::vector<Track> dedupe_rows(std::vector<Track> rows, std::optional<std::int64_t> primary,
                               const std::unordered_set<std::int64_t>& connected);

}  // namespace tavelo::serato
