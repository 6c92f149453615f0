// A small RAII wrapper over the SQLite C API.
//
// Db owns one connection; Stmt owns one prepared statement and borrows its Db, which must outlive
// it. Every failure throws SqliteError carrying SQLite's own message. A Db may be used by one
// thread at a time unless the caller serialises access (the learning store does).
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavelo::core {

class SqliteError : public std::runtime_error {
  public:
    SqliteError(const std::string& what, int code) : std::runtime_error(what), _code(code) {}
    int code() const { return _code; }

  private:
    int _code;
};

class Stmt;

// The URI of the file at `path` (made absolute) with `query` ("mode=ro", "mode=ro&immutable=1"):
// SQLite decodes %XX in URI names and ends the name at '?' or '#', so those characters and the
// control characters of the path are percent-escaped, or a folder name holding one would open
// another file.
std::string file_uri(const std::filesystem::path& path, std::string_view query);

class Db {
  public:
    enum class Mode { ReadOnly, ReadWriteCreate };

    Db() = default;
    // `target` is a file path or, when it starts with "file:", a URI (mode=ro, immutable=1, ...).
    Db(const std::string& target, Mode mode, double busy_timeout_s = 5.0);
    ~Db();
    Db(Db&& other) noexcept;
    Db& operator=(Db&& other) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    bool is_open() const { return _db != nullptr; }
    void close() noexcept;
    sqlite3* handle() const { return _db; }

    // Runs one or more statements that return no rows.
    void exec(std::string_view sql);
    Stmt prepare(std::string_view sql);
    // Column names of a table in declaration order (PRAGMA table_info); empty when it is absent.
    std::vector<std::string> table_columns(const std::string& table);
    bool has_table(const std::string& table);
    // A table itself (sqlite_master type "table"): a view of the same name can run any query.
    bool is_table(const std::string& table);
    // Every statement on this connection fails with SQLITE_INTERRUPT ("interrupted: ...") once
    // `seconds` have passed from now: a database another program wrote may hold a view whose
    // query never ends.
    void limit_time(double seconds);
    std::int64_t last_insert_rowid() const;
    int changes() const;

  private:
    sqlite3* _db = nullptr;
    // Where the progress handler looks; on the heap, so a moved Db keeps the address it was given.
    std::unique_ptr<std::chrono::steady_clock::time_point> _deadline;
};

// Column values are read by index or by name (names as the query spells them).
class Stmt {
  public:
    Stmt(Db& db, std::string_view sql);
    ~Stmt();
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;

    Stmt& bind(int index, std::int64_t v);
    Stmt& bind(int index, double v);
    Stmt& bind(int index, std::string_view v);
    Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Stmt& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
    Stmt& bind_null(int index);
    template <class T>
    Stmt& bind(int index, const std::optional<T>& v) {
        return v ? bind(index, *v) : bind_null(index);
    }

    // Advances to the next row; false when done.
    bool step();
    void reset();

    int column_count() const;
    std::string column_name(int i) const;
    // Index of a named column, or -1.
    int column_index(std::string_view name) const;

    bool is_null(int i) const;
    int type(int i) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    std::int64_t get_int(int i) const;
    double get_double(int i) const;
    std::string get_text(int i) const;  // empty for null
    // The same without a copy; valid until the next step() or reset().
    std::string_view text_view(int i) const;
    std::vector<std::uint8_t> get_blob(int i) const;
    std::optional<std::int64_t> opt_int(int i) const;
    std::optional<double> opt_double(int i) const;
    std::optional<std::string> opt_text(int i) const;

    // By name; a missing column throws SqliteError.
    bool is_null(std::string_view name) const { return is_null(_need(name)); }
    std::int64_t get_int(std::string_view name) const { return get_int(_need(name)); }
    double get_double(std::string_view name) const { return get_double(_need(name)); }
    std::string get_text(std::string_view name) const { return get_text(_need(name)); }
    std::optional<std::int64_t> opt_int(std::string_view name) const {
        return opt_int(_need(name));
    }
    std::optional<double> opt_double(std::string_view name) const {
        return opt_double(_need(name));
    }
    std::optional<std::string> opt_text(std::string_view name) const {
        return opt_text(_need(name));
    }

  private:
    int _need(std::string_view name) const;
    void _check(int rc, const char* what);

    sqlite3* _db;
    sqlite3_stmt* _stmt = nullptr;
    mutable std::unordered_map<std::string, int> _names;
};

// Runs fn inside BEGIN IMMEDIATE ... COMMIT, rolling back when fn throws.
template <class Fn>
void with_transaction(Db& db, Fn&& fn) {
    db.exec("BEGIN IMMEDIATE");
    try {
        fn();
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    db.exec("COMMIT");
}

}  // namespace tavelo::core
