// A Serato-like master.sqlite holding only the two history tables, written the way Serato writes
// it: WAL journal, one connection kept open, end_time -1 while a track is loaded. The columns of
// history_entry can be trimmed to imitate older databases.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/sqlite.h"

namespace tavelo::test_history {

// The defaults describe a track that has just been loaded in session 1: no end yet and not played.
// Tests fill this with designated initializers, which C++ accepts only in declaration order, so
// moving a field breaks those that name it.
struct Row {
    std::int64_t session_id = 1;
    std::string artist;
    std::string name;
    std::int64_t start_time = 0;
    std::int64_t end_time = -1;
    int played = 0;
    std::string deck = "1";
    std::optional<double> bpm;
    std::string key;
    std::string genre;
    std::optional<std::int64_t> length_sec;
    std::optional<double> length_ms;
};

// `id` is absent because the constructor adds it itself. A name added here is also inserted by
// add() unless _sets() rejects it.
inline const std::vector<std::string> ALL_ENTRY_COLUMNS = {
    "portable_id", "artist",    "name",       "genre",    "key",     "bpm",
    "session_id",  "deck",      "start_time", "end_time", "played",  "device",
    "length_sec",  "length_ms", "file_size",  "asset_id", "app_name"};

class HistoryDb {
  public:
    // Creates the file (WAL) with history_entry holding `columns` besides `id`.
    explicit HistoryDb(std::filesystem::path path,
                       std::vector<std::string> columns = ALL_ENTRY_COLUMNS)
        : _path(std::move(path)),
          _columns(std::move(columns)),
          _db(_path.string(), core::Db::Mode::ReadWriteCreate) {
        // Automatic checkpoints are off, so commits stay in the -wal file until checkpoint() runs
        // or the last connection closes. A reader that ignores the log would miss them.
        _db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
        _db.exec(
            "CREATE TABLE history_session (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '',"
            " start_time INTEGER, end_time INTEGER DEFAULT -1)");
        // An INTEGER PRIMARY KEY is SQLite's rowid under another name, which is why add() can
        // return the last rowid as the entry's id.
        std::string sql = "CREATE TABLE history_entry (id INTEGER PRIMARY KEY";
        // The quotes keep a name such as key, an SQL keyword, readable as a column name.
        for (const auto& c : _columns) sql += ", \"" + c + "\" " + _decl(c);
        _db.exec(sql + ")");
    }

    const std::filesystem::path& path() const { return _path; }
    core::Db& db() { return _db; }

    // The id must be new, as it is the primary key. Entries are not tied to this table by a
    // foreign key, so add() also works for a session that was never inserted here.
    void session(std::int64_t id, std::int64_t start, std::int64_t end = -1,
                 const std::string& name = "") {
        core::Stmt st(_db,
                      "INSERT INTO history_session (id, name, start_time, end_time) "
                      "VALUES (?, ?, ?, ?)");
        st.bind(1, id).bind(2, name).bind(3, start).bind(4, end);
        st.step();
    }

    std::int64_t add(const Row& r) {
        std::vector<std::string> cols;
        std::vector<std::string> marks;
        // Columns and placeholders grow together, one "?" for each name. At least one settable
        // column has to remain, since SQLite rejects an empty column list.
        for (const auto& c : _columns) {
            if (!_sets(c)) continue;
            cols.push_back("\"" + c + "\"");
            marks.push_back("?");
        }
        core::Stmt st(
            _db, "INSERT INTO history_entry (" + _join(cols) + ") VALUES (" + _join(marks) + ")");
        int i = 1;
        // This walk repeats the order and the filter of the first one, so i always points at the
        // placeholder of column c. Changing one loop alone would put values into the wrong
        // columns.
        for (const auto& c : _columns) {
            if (!_sets(c)) continue;
            if (c == "artist")
                st.bind(i, r.artist);
            else if (c == "name")
                st.bind(i, r.name);
            else if (c == "genre")
                st.bind(i, r.genre);
            else if (c == "key")
                st.bind(i, r.key);
            else if (c == "bpm")
                st.bind(i, r.bpm);
            else if (c == "session_id")
                st.bind(i, r.session_id);
            else if (c == "deck")
                st.bind(i, r.deck);
            else if (c == "start_time")
                st.bind(i, r.start_time);
            else if (c == "end_time")
                st.bind(i, r.end_time);
            else if (c == "played")
                st.bind(i, r.played);
            else if (c == "length_sec")
                st.bind(i, r.length_sec);
            else if (c == "length_ms")
                st.bind(i, r.length_ms);
            // The index moves on even if no branch matched. A new column that _sets() accepts
            // therefore needs its own branch, or SQLite stores NULL for the unbound placeholder.
            ++i;
        }
        st.step();
        return _db.last_insert_rowid();
    }

    // What Serato does when a loaded track comes off the deck.
    void finish(std::int64_t id, std::int64_t end_time, bool played) {
        // Needs both end_time and played in the table, so it does not fit a database trimmed of
        // either. An unknown id matches no row and changes nothing.
        core::Stmt st(_db, "UPDATE history_entry SET end_time = ?, played = ? WHERE id = ?");
        st.bind(1, end_time).bind(2, played ? 1 : 0).bind(3, id);
        st.step();
    }

    // TRUNCATE copies the log into the main file and then cuts the -wal file to zero bytes.
    void checkpoint() { _db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

  private:
    static std::string _decl(const std::string& c) {
        if (c == "deck" || c == "artist" || c == "name" || c == "genre" || c == "key" ||
            c == "device")
            return "TEXT NOT NULL DEFAULT ''";
        if (c == "end_time") return "INTEGER DEFAULT -1";
        if (c == "bpm" || c == "length_ms") return "REAL";
        if (c == "portable_id" || c == "app_name") return "TEXT";
        return "INTEGER";
    }
    // The rejected columns have no field in Row and keep their declared default: '' for device,
    // NULL for the others.
    static bool _sets(const std::string& c) {
        return c != "portable_id" && c != "device" && c != "file_size" && c != "asset_id" &&
               c != "app_name";
    }
    // Joins {"a", "b"} into "a, b"; an empty list gives an empty string.
    static std::string _join(const std::vector<std::string>& v) {
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
        return out;
    }

    // Members are built in declaration order, and the initializer of _db reads _path, so _path has
    // to stay ahead of it.
    std::filesystem::path _path;
    std::vector<std::string> _columns;
    core::Db _db;
};

// Sets a file's modification time, so a poller sees a change without the test waiting for the
// file system's clock to tick.
inline void set_mtime(const std::filesystem::path& p, double epoch) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(epoch);
    // The fraction becomes nanoseconds: 2000000000.5 gives tv_sec 2000000000 and tv_nsec
    // 500000000.
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((epoch - double(ts[0].tv_sec)) * 1e9);
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

inline std::string bytes_of(const std::filesystem::path& p) {
    return core::read_file(p).value_or("<missing>");
}

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tavelo-XXXXXX").string();
        _path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    const std::filesystem::path& path() const { return _path; }

  private:
    std::filesystem::path _path;
};

}  // namespace tavelo::test_history
