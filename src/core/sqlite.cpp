/*
 * Turns SQLite's C calls and result codes into objects that clean up after themselves and throw
 * SqliteError. A Db opens the connection, prepare() compiles SQL into a Stmt on the same raw
 * handle, and the caller binds parameters, calls step() until it returns false and reads columns
 * in between. Parameters count from 1 and columns from 0. To run a Stmt again, reset() comes
 * before the next binds. A time limit set on the Db surfaces as an exception from step().
 */
#include "core/sqlite.h"

#include <chrono>
#include <cmath>

namespace tavelo::core {

// For example, /music/50%#1.db with mode=ro becomes file:/music/50%25%231.db?mode=ro. When the
// path cannot be made absolute, it is used as given.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative,
    // pass the test for c < 0x20 and be escaped needlessly.
    for (unsigned char c : abs.string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
            out += '%';
            // The high four bits give the first digit and the low four the second: '#' is 0x23, so
            // it becomes %23.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '?';
    out.append(query);
    return out;
}

Db::Db(const std::string& target, Mode mode, double busy_timeout_s) {
    // SQLite counts every allocation under one process-wide mutex unless told not to before its
    // first use; connections reading on several threads at once then queue on it. Nothing here
    // reads those counts. (After SQLite has started this call fails and changes nothing.)
    static const int no_memory_counts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)no_memory_counts;
    // The URI flag lets names made by file_uri() work. NOMUTEX drops the connection's own lock, so
    // callers must not use one connection on two threads at once.
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    flags |= mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                                    : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails. Its message is copied before the
        // close that would free it, and the close is needed here because the destructor does not
        // run when a constructor throws.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw SqliteError(msg, rc);
    }
    // SQLite takes whole milliseconds: the default 5.0 becomes 5000.
    sqlite3_busy_timeout(db, static_cast<int>(std::lround(busy_timeout_s * 1000)));
    sqlite3_extended_result_codes(db, 0);
    _db = db;
}

Db::~Db() { close(); }

// The deadline's heap address does not change in the move, so a progress handler already
// registered still points at it.
Db::Db(Db&& other) noexcept : _db(other._db), _deadline(std::move(other._deadline)) {
    other._db = nullptr;
}

Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        // The old connection is closed while its own deadline still exists, because close() looks
        // at _deadline to decide whether a handler must be removed.
        close();
        _db = other._db;
        _deadline = std::move(other._deadline);
        other._db = nullptr;
    }
    return *this;
}

void Db::close() noexcept {
    if (_db) {
        // A statement left open keeps the connection alive past this; it must not find the
        // deadline freed.
        if (_deadline) sqlite3_progress_handler(_db, 0, nullptr, nullptr);
        // With unfinalized statements sqlite3_close would refuse; the v2 call defers the release
        // until the last of them is finalized.
        sqlite3_close_v2(_db);
        _db = nullptr;
    }
}

void Db::exec(std::string_view sql) {
    if (!_db) throw SqliteError("database is not open", SQLITE_MISUSE);
    // sqlite3_exec reads up to a terminating zero, which a string_view need not have.
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(_db, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The text is copied before sqlite3_free releases it; freeing a null err does nothing.
        std::string msg = err ? err : sqlite3_errmsg(_db);
        sqlite3_free(err);
        throw SqliteError(msg, rc);
    }
}

Stmt Db::prepare(std::string_view sql) { return Stmt(*this, sql); }

std::vector<std::string> Db::table_columns(const std::string& table) {
    std::vector<std::string> out;
    Stmt st(*this, "SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.step()) out.push_back(st.get_text(0));
    return out;
}

// Looks in the main schema and among temporary objects, and counts views too. Both halves use ?1,
// so one bind fills them.
bool Db::has_table(const std::string& table) {
    Stmt st(*this,
            "SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?1 "
            "UNION ALL SELECT 1 FROM sqlite_temp_master WHERE type IN ('table','view') AND "
            "name = ?1");
    st.bind(1, table);
    return st.step();
}

bool Db::is_table(const std::string& table) {
    Stmt st(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, table);
    return st.step();
}

// The limit covers the connection, not each statement, and a later call replaces it. For example,
// 0.5 seconds sets the deadline 500,000,000 nanoseconds from now.
void Db::limit_time(double seconds) {
    if (!_db) throw SqliteError("database is not open", SQLITE_MISUSE);
    // Asked every this many virtual machine steps: often enough to stop within milliseconds.
    constexpr int STEPS = 10000;
    _deadline = std::make_unique<std::chrono::steady_clock::time_point>(
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::duration<double>(seconds)));
    // A nonzero answer from the handler makes SQLite abandon the statement with SQLITE_INTERRUPT,
    // which step() reports as the time limit.
    sqlite3_progress_handler(
        _db, STEPS,
        [](void* at) {
            return std::chrono::steady_clock::now() >
                           *static_cast<std::chrono::steady_clock::time_point*>(at)
                       ? 1
                       : 0;
        },
        _deadline.get());
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(_db); }
int Db::changes() const { return sqlite3_changes(_db); }

// Keeps the raw handle, not the Db's address, so moving the Db leaves the statement usable. The
// length is passed along, so sql needs no terminating zero. Only the first statement in it is
// compiled.
Stmt::Stmt(Db& db, std::string_view sql) : _db(db.handle()) {
    if (!_db) throw SqliteError("database is not open", SQLITE_MISUSE);
    int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &_stmt, nullptr);
    if (rc != SQLITE_OK) throw SqliteError(sqlite3_errmsg(_db), rc);
}

Stmt::~Stmt() {
    if (_stmt) sqlite3_finalize(_stmt);
}

Stmt::Stmt(Stmt&& other) noexcept
    : _db(other._db), _stmt(other._stmt), _names(std::move(other._names)) {
    // Without this both objects would finalize the same statement.
    other._stmt = nullptr;
}

void Stmt::_check(int rc, const char* what) {
    if (rc != SQLITE_OK) throw SqliteError(std::string(what) + ": " + sqlite3_errmsg(_db), rc);
}

Stmt& Stmt::bind(int index, std::int64_t v) {
    _check(sqlite3_bind_int64(_stmt, index, v), "bind");
    return *this;
}
Stmt& Stmt::bind(int index, double v) {
    _check(sqlite3_bind_double(_stmt, index, v), "bind");
    return *this;
}
Stmt& Stmt::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
    // away before step().
    _check(sqlite3_bind_text(_stmt, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT),
           "bind");
    return *this;
}
Stmt& Stmt::bind_null(int index) {
    _check(sqlite3_bind_null(_stmt, index), "bind");
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_INTERRUPT)
        throw SqliteError("interrupted: a query ran past the connection's time limit", rc);
    throw SqliteError(sqlite3_errmsg(_db), rc);
}

// Clearing the bindings matters because sqlite3_reset keeps them: a parameter not bound again
// would carry the previous run's value instead of NULL.
void Stmt::reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

int Stmt::column_count() const { return sqlite3_column_count(_stmt); }
std::string Stmt::column_name(int i) const {
    const char* n = sqlite3_column_name(_stmt, i);
    return n ? n : "";
}

// The name map is filled on the first lookup and then reused. When two columns share a name,
// emplace keeps the first, so for two columns called id at 0 and 1 the answer is 0.
int Stmt::column_index(std::string_view name) const {
    if (_names.empty()) {
        int n = column_count();
        for (int i = 0; i < n; ++i) _names.emplace(column_name(i), i);
    }
    auto it = _names.find(std::string(name));
    return it == _names.end() ? -1 : it->second;
}

int Stmt::_need(std::string_view name) const {
    int i = column_index(name);
    if (i < 0) throw SqliteError("no such column in result: " + std::string(name), SQLITE_ERROR);
    return i;
}

bool Stmt::is_null(int i) const { return sqlite3_column_type(_stmt, i) == SQLITE_NULL; }
int Stmt::type(int i) const { return sqlite3_column_type(_stmt, i); }
std::int64_t Stmt::get_int(int i) const { return sqlite3_column_int64(_stmt, i); }
double Stmt::get_double(int i) const { return sqlite3_column_double(_stmt, i); }
std::string Stmt::get_text(int i) const {
    // The text is asked for before its length, since this call may convert the value and the
    // length must be that of the converted text. Using the length also keeps embedded zero bytes.
    const unsigned char* t = sqlite3_column_text(_stmt, i);
    if (!t) return {};
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(_stmt, i)));
}
std::string_view Stmt::text_view(int i) const {
    const unsigned char* t = sqlite3_column_text(_stmt, i);
    if (!t) return {};
    return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(_stmt, i))};
}
std::vector<std::uint8_t> Stmt::get_blob(int i) const {
    const void* p = sqlite3_column_blob(_stmt, i);
    int n = sqlite3_column_bytes(_stmt, i);
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as
    // an empty vector.
    if (!p || n <= 0) return {};
    auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}
std::optional<std::int64_t> Stmt::opt_int(int i) const {
    // The type is checked before the read, because get_int() gives 0 for NULL and a read may
    // convert the value.
    if (is_null(i)) return std::nullopt;
    return get_int(i);
}
std::optional<double> Stmt::opt_double(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_double(i);
}
std::optional<std::string> Stmt::opt_text(int i) const {
    if (is_null(i)) return std::nullopt;
    return get_text(i);
}

}  // namespace tavelo::core
