// Serato's play history, followed live.
//
// Serato appends a `history_entry` row whenever a track is loaded on a deck and fills in its end
// time and played flag later. This module keeps one read-only connection per database (never in
// immutable mode, which would ignore the write-ahead log and miss live writes), notices changes by
// the modification times of the database and its -wal/-shm files, and turns rows into `Entry`
// records. The database is only ever read.
//
// Connections are cached per resolved database path under one lock. A cached connection is used
// only by the thread that opened it; another thread replaces it with its own on first use (the
// old one is closed once nothing holds it). A cached connection is reopened when the file at the
// path is no longer the one it opened (see FileIdentity), so a replaced library is followed. Every
// function that takes `path` uses `master_db()` when it is absent. Opening failures:
// `library::NotFound` when the file does not exist, `std::runtime_error` when it cannot be opened
// read-only. Query errors are `core::SqliteError`.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/sqlite.h"
#include "library/now_playing.h"

namespace tavelo::serato {

inline constexpr int MIN_REAL_PLAY_SEC = 45;        // a shorter play is a skip
inline constexpr int MAX_TRANSITION_GAP_SEC = 900;  // starts further apart are no transition
inline constexpr double LIVE_GRACE_S = 20.0;
inline constexpr std::int64_t UNKNOWN_LENGTH_LIVE_SEC = 1200;
inline constexpr int ENDED_LOOKBACK = 8;

// The history_entry columns read, in select order. Older databases lack some; only those the
// table has are selected.
inline constexpr std::array<std::string_view, 16> WANTED = {
    "id",   "portable_id", "artist",   "name",   "genre",  "key",        "bpm",       "session_id",
    "deck", "start_time",  "end_time", "played", "device", "length_sec", "length_ms", "file_size"};

// The database used when no path is given: found once with master_db_path, else the relative
// path "master.sqlite". `set_master_db` replaces it (the history command's PATH argument).
std::string master_db();
void set_master_db(std::string path);

struct Entry {
    std::int64_t id = 0;
    std::string portable_id;  // backslashes turned into "/"
    std::string artist;
    std::string title;
    std::string genre;
    std::string key;  // Camelot code or empty
    std::optional<double> bpm;
    std::int64_t session_id = -1;
    std::string deck;  // empty when null or 0
    std::int64_t start_time = 0;
    std::optional<std::int64_t> end_time;  // as stored; <= 0 means not ended yet
    bool played = false;
    std::string device;
    std::int64_t length_sec = 0;  // 0 when unknown
    std::string track_id;
    std::string match_key;
    std::string key_raw;
    std::optional<double> bpm_raw;
    std::optional<double> bpm_alt;

    // Seconds played: 0 while the play has no end time, else end - start (at least 0).
    std::int64_t duration() const;
    bool was_real() const;
    std::string display() const;
    const std::string& camelot() const { return key; }
    // Still going on at `now`: not ended more than `grace` ago, and not past its length (or 20
    // minutes when the length is unknown) plus `grace`.
    bool is_live(double now, double grace = LIVE_GRACE_S) const;
    bool is_live(const core::Clock& clock) const { return is_live(clock.now()); }
};

struct Transition {
    Entry frm;
    Entry to;
    std::int64_t gap() const { return to.start_time - frm.start_time; }
};

// One history session with its entry counts.
struct SessionSummary {
    std::int64_t id = 0;
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> end_time;  // as stored; -1 or absent while the session is open
    std::string name;
    std::int64_t entries = 0;
    std::int64_t played = 0;
};

// Newest modification time (seconds) of path, path-wal and path-shm; 0.0 when none exists.
double freshness(const std::string& path);

// The database file as a connection last saw it. A different file at the same path (deleted and
// written anew, or moved over it), a shorter file or a main file written outside the log make the
// cached connection stale: it would go on reading the old file or its own cached pages.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
// Absent when the file cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

// A cached connection and the history_entry columns it selects.
struct HistoryConnection {
    core::Db db;
    std::vector<std::string> columns;
    std::optional<FileIdentity> file;  // when it was opened
    bool immutable = false;            // opened without a log beside the file (see wal_without_log)
};
using HistoryConnectionPtr = std::shared_ptr<HistoryConnection>;

// The cached, checked connection for the database; see the file comment for failures. With
// `verbose`, opening a new connection prints a line saying so.
HistoryConnectionPtr open_resilient(const std::optional<std::string>& path = std::nullopt,
                                    bool verbose = false);
// Closes every cached connection (others' are closed once their users let go).
void close_all();

std::vector<Entry> recent(const std::optional<std::string>& path = std::nullopt, int limit = 20);
std::optional<Entry> entry_by_id(std::int64_t id,
                                 const std::optional<std::string>& path = std::nullopt);
// Every entry, by session, then start time, then id.
std::vector<Entry> all_entries(const std::optional<std::string>& path = std::nullopt);
// Every session with counts, newest start first.
std::vector<SessionSummary> sessions(const std::optional<std::string>& path = std::nullopt);
std::vector<Transition> transitions(const std::optional<std::string>& path = std::nullopt,
                                    bool real_only = true, bool collapse_repeats = true);

// An Entry as the watcher sees it.
class EntryRef : public library::PlayEntry {
  public:
    explicit EntryRef(Entry entry) : _e(std::move(entry)) {}
    const Entry& entry() const { return _e; }

    std::string display() const override { return _e.display(); }
    std::string deck() const override { return _e.deck; }
    std::string track_id() const override { return _e.track_id; }
    std::string match_key() const override { return _e.match_key; }
    std::string artist() const override { return _e.artist; }
    std::string title() const override { return _e.title; }
    std::string genre() const override { return _e.genre; }
    std::optional<double> bpm() const override { return _e.bpm; }
    std::string camelot() const override { return _e.key; }
    std::optional<std::int64_t> length_sec() const override { return _e.length_sec; }
    library::PlayEntryPtr with_length_sec(std::int64_t seconds) const override;
    std::optional<bool> is_live(double now) const override { return _e.is_live(now); }

  private:
    Entry _e;
};

// The Entry behind a PlayEntry made here, or nullptr for any other kind's entry.
const Entry* as_entry(const library::PlayEntry& entry);

// The Serato now-playing poller. Used from one thread (the watcher's).
class NowPlaying : public library::NowPlayingPoller {
  public:
    explicit NowPlaying(std::optional<std::string> path = std::nullopt);

    // Reads only when the database's freshness changed. The first read primes the poller: what
    // is loaded then is never reported. Afterwards each new newest entry is reported once.
    std::optional<Entry> poll_entry();
    library::PlayEntryPtr poll() override;

    std::optional<Entry> latest();
    // The same entry read again by id, or `entry` when it is gone.
    Entry fresh(const Entry& entry);
    library::PlayEntryPtr fresh(const library::PlayEntryPtr& entry) override;
    // True when the entry is among the 8 newest and has an end time above 0.
    bool ended(const Entry& entry);
    bool offers_ended() const override { return true; }
    bool ended(const library::PlayEntry& entry) override;

    // How many polls found a change and read the database.
    std::int64_t checks() const { return _checks; }
    const std::string& path() const { return _path; }

  private:
    std::string _path;
    double _last_stamp = 0.0;
    std::int64_t _last_id = 0;
    bool _primed = false;
    std::int64_t _checks = 0;
};

}  // namespace tavelo::serato
