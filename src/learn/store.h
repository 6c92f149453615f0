// The learning store: one SQLite file (WAL journal) that keeps every offered list of suggestions
// and the DJ's choice (`pick`), the DJ's verdicts on tracks (`rating`) and named JSON values per
// library kind (`kv`, for example "serato:risk").
//
// Threads: one connection serves every thread; each operation holds the store's mutex for its
// whole statement, so any thread may call any operation at any time. Offers and choices
// (log_offer, log_choice) are written by the store's writer thread ("tavelo-picks") in the order
// they were logged, a batch per transaction, so a suggestion round never waits for the disk;
// every read, every other write, flush() and close() first wait until all that was logged is
// written, so a clean stop loses no offer.
// Failures: database errors (core::SqliteError), JSON errors (nlohmann::json exceptions) and
// file-system errors reach the caller; only close() swallows them. Every other write commits
// before it returns. A logged offer or choice that cannot be written is printed (once) and
// dropped: a choice of an offer that was not written records nothing. A read-only store writes
// offers at once, and so throws at once. After close() every operation throws
// core::SqliteError ("database is not open").
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/sqlite.h"
#include "library/track_key.h"

namespace tavelo::learn {

inline constexpr const char* DEFAULT_LIBRARY_KIND = "serato";
inline constexpr const char* STORE_FOLDER = ".tavelo";
inline constexpr const char* STORE_FILE = "tavelo.db";

// "<home>/.tavelo/tavelo.db"; home is HOME, else the password database's entry for this user.
// Throws std::runtime_error when neither gives a home folder.
std::filesystem::path default_store_path();

// One listed suggestion as the store records it. The engine turns each Suggestion into one of
// these (track id as the engine holds it, total score, wildcard and go-to marks).
struct OfferedItem {
    library::TrackKey id;
    double score = 0.0;
    bool wild = false;
    bool is_goto = false;  // the Suggestion's `goto` mark
};

// pick_stats: `by_rank` maps a 1-based rank to how many taken offers had it.
struct PickStats {
    std::int64_t offers = 0;
    std::int64_t taken = 0;
    std::map<std::int64_t, std::int64_t> by_rank;
    std::int64_t wildcards_taken = 0;
    std::int64_t gotos_taken = 0;
    double take_rate = 0.0;

    // {"offers","taken","by_rank":{"1":n,...},"wildcards_taken","gotos_taken","take_rate"}
    nlohmann::json to_json() const;
};

class Store {
  public:
    // Opens (creating the file and its folders when missing) `path`, or default_store_path()
    // when absent, sets WAL mode, creates the tables and migrates an older `rating` table whose
    // key is not TEXT. An empty `library_kind` means "serato". `clock` must outlive the store.
    // An existing store this process cannot write (a read-only folder or file) opens read-only:
    // reads work and every write throws core::SqliteError.
    explicit Store(std::optional<std::filesystem::path> path = std::nullopt,
                   std::string library_kind = DEFAULT_LIBRARY_KIND,
                   core::Clock& clock = core::system_clock());
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const { return _path; }
    bool read_only() const { return _read_only; }
    const std::string& library_kind() const { return _kind; }
    core::Clock& clock() const { return _clock; }

    // "<library_kind>:<name>".
    std::string _ns(const std::string& name) const;

    // Records an offered list (at = now, whole seconds) and answers the new offer id. Integer ids
    // are stored as integers, text ids as text. The row is written by the writer thread.
    std::int64_t log_offer(const std::optional<library::TrackKey>& from_id,
                           const std::vector<OfferedItem>& offered, const std::string& source = {});
    // Sets chosen_id and chosen_rank (1-based place of the first listed id of the same kind and
    // value, NULL when not listed) of the offer; an unknown offer id changes nothing. A later
    // choice for the same offer overwrites the earlier one.
    void log_choice(std::int64_t offer_id, const library::TrackKey& chosen_id);
    // Returns once every offer and choice logged before the call is written (or dropped).
    void flush();
    // Statistics over all offers, or those with at >= since (whole seconds) when given. Ids are
    // compared as text for the wildcard/go-to counts.
    PickStats pick_stats(std::optional<double> since = std::nullopt);

    // Inserts or replaces the verdict of a track (key: id.text()), with at = now.
    void rate(const library::TrackKey& track_id, const std::string& verdict,
              const std::string& note = {});
    // Removes the track's verdict; nothing happens when it has none.
    void unrate(const library::TrackKey& track_id);
    // Track id as text -> verdict.
    std::map<std::string, std::string> ratings();
    // Verdict -> number of tracks with it (alphabetical by verdict).
    std::map<std::string, std::int64_t> rating_counts();

    // Stores `value` as JSON text under _ns(name), replacing any earlier value. Throws
    // nlohmann::json::type_error for a value that cannot be written (invalid UTF-8).
    void put(const std::string& name, const nlohmann::json& value);
    // The parsed value under _ns(name); `fallback` when there is no row or its text is empty.
    // Damaged JSON text throws nlohmann::json::parse_error.
    std::optional<nlohmann::json> get(const std::string& name,
                                      std::optional<nlohmann::json> fallback = std::nullopt);

    // Closes the connection; errors while closing are ignored. Safe to call twice.
    void close();

  private:
    // One offer, or a choice (`chosen` set) of the offer `offer_id`, waiting for the writer.
    struct Logged {
        std::int64_t offer_id = 0;
        std::int64_t at = 0;
        std::optional<library::TrackKey> from_id;
        std::vector<OfferedItem> offered;
        std::string source;
        std::optional<library::TrackKey> chosen;
    };

    void _open_read_only();
    void _create_schema();
    void _migrate_rating();
    std::int64_t _now_s() const;
    void _start_writer();
    void _stop_writer();
    void _write_loop();
    void _write_batch(const std::vector<Logged>& batch);  // holds _m
    std::int64_t _insert_offer(const Logged& offer);      // holds _m; the row id
    void _record_choice(std::int64_t offer_id, const library::TrackKey& chosen_id);  // holds _m

    std::filesystem::path _path;
    std::string _kind;
    core::Clock& _clock;
    bool _read_only = false;
    std::mutex _m;  // the connection; never held together with _queue_lock
    core::Db _db;

    std::mutex _queue_lock;  // guards what follows up to _writer, which it starts and joins
    std::condition_variable _queue_wake;  // something was logged, or the writer is to stop
    std::condition_variable _queue_idle;  // the writer wrote all it had
    std::vector<Logged> _queue;
    bool _writing = false;
    bool _writer_running = false;
    std::int64_t _next_offer_id = 1;
    std::thread _writer;
    // Under _m: an offer id that another connection took meanwhile -> the row it got instead.
    std::map<std::int64_t, std::int64_t> _moved_ids;
    bool _write_failed = false;  // under _m: a failure to write was printed
};

}  // namespace tavelo::learn
