/*
 * Reads Serato's play history from SQLite and turns it into entries, session summaries and
 * track-to-track transitions. A query first gets a connection from open_resilient, builds its SQL
 * from the columns that connection was found to have, then converts the rows in _entry;
 * transitions works in memory on what all_entries returns. The default path and the connection
 * cache are shared between threads, each behind its own mutex. The cache mutex guards only the
 * map, not the queries, so a connection must be handed only to the thread that opened it, and the
 * shared pointer keeps it alive while a query runs.
 */
#include "sources/serato/history_bridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "core/log.h"
#include "library/normalize.h"
#include "sources/serato/serato_adapter.h"

namespace tavelo::serato {
namespace fs = std::filesystem;

namespace {

// Run on each reuse of a cached connection, so it stops at the first row instead of counting the
// table.
const char* const CHECK_CACHED_SQL = "SELECT 1 FROM history_session LIMIT 1";
const char* const CHECK_NEW_SQL = "SELECT COUNT(*) FROM history_session";

// ---- the database used when no path is given ----

std::mutex& _master_lock() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& _master_value() {
    // Empty until the first master_db or set_master_db call, which is how master_db knows whether
    // the search has still to run.
    static std::optional<std::string> v;
    return v;
}

// ---- the connection cache ----

struct Slot {
    // The map holds one reference and each running query another, so erasing the slot does not end
    // a query in progress.
    HistoryConnectionPtr conn;
    std::thread::id owner;
};
std::mutex& _cache_lock() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, Slot>& _cache() {
    static std::unordered_map<std::string, Slot> c;
    return c;
}

// Gives different spellings of one file the same slot: with /m as working directory,
// "x/../master.sqlite" and "/m/master.sqlite" both become "/m/master.sqlite", and symlinks are
// followed. If resolving fails, the absolute path or the path as given serves as key.
std::string _cache_key(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return path;
    fs::path resolved = fs::weakly_canonical(abs, ec);
    return ec ? abs.string() : resolved.string();
}

bool _check(HistoryConnection& c) {
    try {
        core::Stmt st(c.db, CHECK_CACHED_SQL);
        // The result is ignored: an empty history_session still passes, and only an exception
        // marks the connection as unusable.
        st.step();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The cached connection of this thread, or nullptr. A connection of another thread counts as a
// failed check: it leaves the cache and closes once its users let go.
HistoryConnectionPtr _cached_for_this_thread(const std::string& key) {
    std::lock_guard<std::mutex> g(_cache_lock());
    auto it = _cache().find(key);
    if (it == _cache().end()) return nullptr;
    // There is one slot per path, so it belongs to whichever thread opened last. The returned copy
    // of the pointer stays valid after the lock is released.
    if (it->second.owner == std::this_thread::get_id()) return it->second.conn;
    _cache().erase(it);
    return nullptr;
}

void _drop(const std::string& key, const HistoryConnectionPtr& conn) {
    {
        std::lock_guard<std::mutex> g(_cache_lock());
        auto it = _cache().find(key);
        // Another thread may have replaced the slot since the lookup, so it is erased only if it
        // still holds this connection.
        if (it != _cache().end() && it->second.conn == conn) _cache().erase(it);
    }
    conn->db.close();
}

std::vector<std::string> _present_columns(core::Db& db) {
    std::vector<std::string> have = db.table_columns("history_entry");
    std::vector<std::string> out;
    // Looping over WANTED keeps its order and means that only names from that list ever reach the
    // SQL text.
    for (std::string_view want : WANTED) {
        if (std::find(have.begin(), have.end(), want) != have.end()) out.emplace_back(want);
    }
    return out;
}

HistoryConnectionPtr _open_new(const std::string& path) {
    auto conn = std::make_shared<HistoryConnection>();
    try {
        // The identity first: a change after it makes the next open_resilient reopen.
        conn->file = file_identity(path);
        // Decided before opening because the URI depends on it, and remembered so that
        // open_resilient can notice a log appearing later.
        conn->immutable = wal_without_log(path);
        conn->db = core::Db(sqlite_uri(path, conn->immutable), core::Db::Mode::ReadOnly, 5.0);
        // Serato's history is a table; a view in its place could run any query at all.
        if (conn->db.has_table("history_entry") && !conn->db.is_table("history_entry"))
            throw std::runtime_error("its history_entry table is a view");
        // SQLite puts off reading a file until a statement needs it, so a successful open proves
        // little. This count makes a missing or unreadable history_session fail here, inside the
        // try, and not in a caller's query.
        core::Stmt st(conn->db, CHECK_NEW_SQL);
        st.step();
        conn->columns = _present_columns(conn->db);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            std::string("Could not open the Serato history database read-only: ") + e.what() +
            "\nImmutable mode is deliberately not used as a fallback -- it ignores the WAL and "
            "can silently return weeks-old data.");
    }
    return conn;
}

// ---- rows to entries ----

bool _has(const HistoryConnection& c, std::string_view col) {
    return std::find(c.columns.begin(), c.columns.end(), col) != c.columns.end();
}

std::string _select_list(const HistoryConnection& c) {
    // A SELECT needs at least one expression; with this placeholder each row still comes back, as
    // an Entry of defaults.
    if (c.columns.empty()) return "NULL AS _none";
    std::string out;
    for (const auto& col : c.columns) {
        if (!out.empty()) out += ", ";
        // By default SQLite takes a double-quoted name that matches no column as a text literal.
        // Selecting an absent column would therefore yield its own name as data instead of an
        // error, which is why only present columns are listed.
        out += "\"" + col + "\"";
    }
    return out;
}

// ORDER BY the given terms ("column [DESC]") whose column the table has; rowid when none.
std::string _order_by(const HistoryConnection& c,
                      std::initializer_list<std::pair<std::string_view, bool>> terms) {
    std::string out;
    bool last_desc = false;
    for (auto [col, desc] : terms) {
        // Set before the presence test, so the rowid fallback keeps the direction of the last term
        // even when its column is absent: recent falls back to "rowid DESC", all_entries to plain
        // "rowid".
        last_desc = desc;
        if (!_has(c, col)) continue;
        out += out.empty() ? " ORDER BY " : ", ";
        out += "\"" + std::string(col) + "\"" + (desc ? " DESC" : "");
    }
    if (out.empty()) out = std::string(" ORDER BY rowid") + (last_desc ? " DESC" : "");
    return out;
}

// A column that was not selected gives nullopt, as in _real and _text, so the defaults in _entry
// also cover older tables.
std::optional<std::int64_t> _int(const core::Stmt& st, std::string_view col) {
    int i = st.column_index(col);
    return i < 0 ? std::nullopt : st.opt_int(i);
}
std::optional<double> _real(const core::Stmt& st, std::string_view col) {
    int i = st.column_index(col);
    return i < 0 ? std::nullopt : st.opt_double(i);
}
std::optional<std::string> _text(const core::Stmt& st, std::string_view col) {
    int i = st.column_index(col);
    return i < 0 ? std::nullopt : st.opt_text(i);
}

// Decks are stored as numbers or texts depending on the Serato version; 0 means none.
std::string _deck(const core::Stmt& st) {
    int i = st.column_index("deck");
    if (i < 0 || st.is_null(i)) return {};
    int t = st.type(i);
    if (t == SQLITE_INTEGER) {
        std::int64_t v = st.get_int(i);
        return v == 0 ? std::string{} : std::to_string(v);
    }
    if (t == SQLITE_FLOAT) {
        double v = st.get_double(i);
        if (v == 0.0) return {};
        // Makes a stored 2.0 read "2", the same as the integer 2 or the text "2"; 2.5 becomes
        // "2.500000". The size limit keeps the cast within the 64-bit range.
        if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(std::int64_t(v));
        return std::to_string(v);
    }
    std::string s = st.get_text(i);
    return s == "0" ? std::string{} : s;
}

std::int64_t _length_sec(const core::Stmt& st) {
    std::int64_t sec = _int(st, "length_sec").value_or(0);
    // A stored nonzero length_sec wins. Otherwise milliseconds are used: 244500 gives 244 and
    // 245500 gives 246.
    if (sec != 0) return sec;
    std::optional<double> ms = _real(st, "length_ms");
    if (!ms || *ms == 0.0) return 0;
    // Nearest second, exact halves to the even one; out of range is unknown.
    return library::whole_number(*ms / 1000.0).value_or(0);
}

Entry _entry(const core::Stmt& st) {
    Entry e;
    e.id = _int(st, "id").value_or(0);
    e.portable_id = _text(st, "portable_id").value_or("");
    std::replace(e.portable_id.begin(), e.portable_id.end(), '\\', '/');
    e.artist = _text(st, "artist").value_or("");
    e.title = _text(st, "name").value_or("");
    e.genre = _text(st, "genre").value_or("");
    std::optional<std::string> key = _text(st, "key");
    e.key_raw = key.value_or("");
    e.key = library::normalize_key(key ? std::optional<std::string_view>(*key) : std::nullopt)
                .value_or("");
    e.session_id = _int(st, "session_id").value_or(-1);
    e.deck = _deck(st);
    e.start_time = _int(st, "start_time").value_or(0);
    e.end_time = _int(st, "end_time");
    e.played = _int(st, "played").value_or(0) != 0;
    e.device = _text(st, "device").value_or("");
    // Must come before the tempo and track_id steps, which both take the length.
    e.length_sec = _length_sec(st);
    std::optional<long long> known_length;
    // A zero or negative length is passed on as absent, not as a real duration.
    if (e.length_sec > 0) known_length = e.length_sec;
    e.bpm_raw = _real(st, "bpm");
    library::BpmReading bpm = library::normalize_bpm(e.bpm_raw, e.genre, known_length);
    e.bpm = bpm.bpm;
    e.bpm_alt = bpm.bpm_alt;
    e.track_id = library::make_track_id(e.artist, e.title, known_length);
    e.match_key = library::make_match_key(e.artist, e.title);
    return e;
}

// "SELECT <columns> FROM history_entry <tail>" with `bind` applied, every row an Entry.
template <class Bind>
std::vector<Entry> _read(HistoryConnection& c, const std::string& tail, Bind&& bind) {
    // Rows are copied out in full, so no statement outlives the call.
    core::Stmt st(c.db, "SELECT " + _select_list(c) + " FROM history_entry" + tail);
    bind(st);
    std::vector<Entry> out;
    while (st.step()) out.push_back(_entry(st));
    return out;
}

}  // namespace

std::string master_db() {
    std::lock_guard<std::mutex> g(_master_lock());
    auto& v = _master_value();
    if (!v) {
        // The search runs under the lock, so concurrent first calls do it once. The fallback name
        // is remembered too; a search that throws leaves the value empty and is tried again next
        // time.
        std::optional<std::string> found = master_db_path();
        v = found ? *found : std::string("master.sqlite");
    }
    return *v;
}

void set_master_db(std::string path) {
    std::lock_guard<std::mutex> g(_master_lock());
    // Affects later calls without a path. A NowPlaying already built keeps the path it copied, and
    // cached connections to the old path stay open.
    _master_value() = std::move(path);
}

std::int64_t Entry::duration() const {
    if (!end_time || *end_time <= 0) return 0;
    // Times come from another program's file: an absurd start saturates instead of overflowing.
    std::int64_t d = 0;
    // The end is above 0 here, so only a hugely negative start can overflow, and always upwards.
    // An end before the start gives 0: start 1000 with end 990 is 0, with end 1180 it is 180.
    if (__builtin_sub_overflow(*end_time, start_time, &d)) return INT64_MAX;
    return std::max<std::int64_t>(0, d);
}

// A play without an end time lasts 0 seconds and so is not real, whatever its flag; 44 seconds
// fails, 45 passes.
bool Entry::was_real() const { return played && duration() >= MIN_REAL_PLAY_SEC; }

std::string Entry::display() const { return library::display_of(artist, title); }

bool Entry::is_live(double now, double grace) const {
    // With now 1000 and grace 20, an end at 980 is over while one at 981 still goes on to the
    // length tests.
    if (end_time && *end_time > 0 && double(*end_time) <= now - grace) return false;
    if (length_sec != 0 && now > double(start_time + length_sec) + grace) return false;
    // Grace is not added here: a start at 1000 is live up to 2200. With a known length of 200 and
    // grace 20 it would be live up to 1220.
    if (length_sec == 0 && now > double(start_time + UNKNOWN_LENGTH_LIVE_SEC)) return false;
    return true;
}

double freshness(const std::string& path) {
    double newest = 0.0;
    // In write-ahead mode a commit goes to the -wal file and can leave the main file untouched
    // until a checkpoint, so the main file's time alone would miss it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat sb {};
        if (::stat((path + suffix).c_str(), &sb) != 0) continue;
        double t = double(sb.st_mtim.tv_sec) + double(sb.st_mtim.tv_nsec) / 1e9;
        newest = std::max(newest, t);
    }
    return newest;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) return std::nullopt;
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(sb.st_dev);
    id.inode = static_cast<std::uint64_t>(sb.st_ino);
    id.size = static_cast<std::int64_t>(sb.st_size);
    // Whole nanoseconds, so equality is exact; a double of this size, as in freshness, resolves
    // only about a quarter of a microsecond.
    id.mtime_ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
    return id;
}

HistoryConnectionPtr open_resilient(const std::optional<std::string>& path, bool verbose) {
    std::string p = path ? *path : master_db();
    std::error_code ec;
    // Tested before opening so that a missing file gives NotFound and not the general
    // runtime_error of _open_new. A failed lookup counts as missing.
    if (!fs::exists(p, ec)) {
        throw library::NotFound("Serato history database not found at " + p +
                                "\nPass the path explicitly if your install differs.");
    }
    std::string key = _cache_key(p);
    if (HistoryConnectionPtr cached = _cached_for_this_thread(key)) {
        // Two absent identities would compare equal, so the stored one must exist first. Commits
        // that stay in the log leave the main file as it was and keep the connection; a checkpoint
        // that writes the main file causes a reopen.
        const bool same_file = cached->file && cached->file == file_identity(p);
        if (!same_file && verbose) core::log_line("  [the database file changed - reopening]");
        // An immutable open sees no log: once Serato starts one, read it the normal way.
        const bool log_appeared = cached->immutable && !wal_without_log(p);
        if (same_file && !log_appeared && _check(*cached)) return cached;
        // Dropped before the new open, so if that throws, no stale connection is left behind and
        // the next call starts afresh.
        _drop(key, cached);
    }
    HistoryConnectionPtr conn = _open_new(p);
    if (verbose) core::log_line("  [opened read-only - sees live writes]");
    // Locked only now, so a slow open does not hold up other threads. A slot filled in the
    // meantime is overwritten, and its connection lives on while its user holds it.
    std::lock_guard<std::mutex> g(_cache_lock());
    _cache()[key] = Slot{conn, std::this_thread::get_id()};
    return conn;
}

void close_all() {
    std::unordered_map<std::string, Slot> dropped;
    {
        std::lock_guard<std::mutex> g(_cache_lock());
        // Swapping empties the cache under the lock; the references are released when `dropped`
        // goes out of scope, after the lock is gone.
        dropped.swap(_cache());
    }
    // A connection still held by a query on another thread closes when that query lets go;
    // closing it here would pull it from under that thread.
}

std::vector<Entry> recent(const std::optional<std::string>& path, int limit) {
    HistoryConnectionPtr c = open_resilient(path);
    std::string tail = _order_by(*c, {{"start_time", true}, {"id", true}}) + " LIMIT ?";
    // SQLite reads a negative LIMIT as no limit, so without the clamp a limit of -1 would return
    // the whole table instead of nothing.
    return _read(*c, tail, [&](core::Stmt& st) { st.bind(1, std::max(limit, 0)); });
}

std::optional<Entry> entry_by_id(std::int64_t id, const std::optional<std::string>& path) {
    HistoryConnectionPtr c = open_resilient(path);
    // Here the column is named in the WHERE clause, so a table without it would make the query
    // fail.
    if (!_has(*c, "id")) return std::nullopt;
    std::vector<Entry> rows = _read(*c, " WHERE id = ?", [&](core::Stmt& st) { st.bind(1, id); });
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<Entry> all_entries(const std::optional<std::string>& path) {
    HistoryConnectionPtr c = open_resilient(path);
    std::string tail = _order_by(*c, {{"session_id", false}, {"start_time", false}, {"id", false}});
    return _read(*c, tail, [](core::Stmt&) {});
}

std::vector<SessionSummary> sessions(const std::optional<std::string>& path) {
    HistoryConnectionPtr c = open_resilient(path);
    bool joined = _has(*c, "session_id");
    std::string played =
        _has(*c, "played") ? "COALESCE(SUM(CASE WHEN e.played THEN 1 ELSE 0 END), 0)" : "0";
    // The LEFT JOIN keeps sessions without entries. COUNT(e.rowid) skips their null row and gives
    // 0, where COUNT(*) would give 1. Three entries with played 1, 0 and null give 3 and 1; the
    // flag alone counts, not the 45-second rule. Both variants return six columns in the same
    // order, as the positional reads below need.
    std::string sql =
        joined ? "SELECT s.id, s.start_time, s.end_time, s.name, COUNT(e.rowid), " + played +
                     " FROM history_session s LEFT JOIN history_entry e ON e.session_id = s.id"
                     " GROUP BY s.id ORDER BY s.start_time DESC, s.id DESC"
               : "SELECT s.id, s.start_time, s.end_time, s.name, 0, 0 FROM history_session s"
                 " ORDER BY s.start_time DESC, s.id DESC";
    core::Stmt st(c->db, sql);
    std::vector<SessionSummary> out;
    while (st.step()) {
        out.push_back(SessionSummary{st.opt_int(0).value_or(0), st.opt_int(1), st.opt_int(2),
                                     st.get_text(3), st.get_int(4), st.get_int(5)});
    }
    return out;
}

std::vector<Transition> transitions(const std::optional<std::string>& path, bool real_only,
                                    bool collapse_repeats) {
    // Sessions in order of first appearance, each sorted by start time, then id.
    std::vector<std::int64_t> order;
    std::unordered_map<std::int64_t, std::vector<Entry>> groups;
    for (Entry& e : all_entries(path)) {
        // Rows without a session id share the group -1. The map has no order of its own, so
        // `order` records it.
        auto [it, fresh] = groups.try_emplace(e.session_id);
        if (fresh) order.push_back(e.session_id);
        it->second.push_back(std::move(e));
    }
    std::vector<Transition> out;
    for (std::int64_t sid : order) {
        std::vector<Entry>& g = groups[sid];
        // Sorted again because the SQL order depends on which columns exist; here a missing time
        // or id counts as 0, and ties keep the order they were read in.
        std::stable_sort(g.begin(), g.end(), [](const Entry& a, const Entry& b) {
            return std::tie(a.start_time, a.id) < std::tie(b.start_time, b.id);
        });
        // Points into g, which must not change again until the pairs have been copied out.
        std::vector<const Entry*> kept;
        for (const Entry& e : g) {
            // A run of re-cues of one track keeps its first load.
            if (collapse_repeats && !kept.empty() && kept.back()->track_id == e.track_id) continue;
            // Loads A, A, B, A keep A, B, A and give the pairs A-B and B-A. Collapsing comes
            // first, so was_real below judges the first load of a run.
            kept.push_back(&e);
        }
        for (std::size_t i = 1; i < kept.size(); ++i) {
            const Entry& a = *kept[i - 1];
            const Entry& b = *kept[i];
            // Only neighbours are paired: a skipped track between A and B removes both of its
            // pairs and does not join A to B.
            if (real_only && (!a.was_real() || !b.was_real())) continue;
            // Measured from start to start: 900 seconds still counts, 901 does not.
            if (b.start_time - a.start_time > MAX_TRANSITION_GAP_SEC) continue;
            out.push_back(Transition{a, b});
        }
    }
    return out;
}

}  // namespace tavelo::serato
