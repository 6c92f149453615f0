/*
 * Presents a Serato library whose assets are spread over several SQLite files as one in-memory
 * connection. location_databases learns from master.sqlite which files there are;
 * open_location_library attaches those present, has _location_selects write one SELECT per table
 * for each, and copies the joined results into tables of its own. The SELECTs even out differences
 * in layout and shift ids by an offset per file. The order is fixed: attach every file, copy,
 * index, then detach. History is not copied but read through views, so master.sqlite stays
 * attached.
 */
#include "sources/serato/serato_locations.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "sources/serato/serato_adapter.h"

namespace tavelo::serato {
namespace {

namespace fs = std::filesystem;

// The columns copied from each location database; only these names ever enter the SQL.
constexpr std::array<const char*, 17> ASSET = {
    "id",     "location_id", "portable_id", "file_size",     "type",      "is_missing",
    "artist", "name",        "album",       "genre",         "label",     "key",
    "bpm",    "length_sec",  "length_ms",   "dj_play_count", "time_added"};
// The order matters as well as the names: _select writes the columns in this sequence for every
// database, and UNION ALL matches them by position.
constexpr std::array<const char*, 3> SPACE = {"id", "name", "list_order"};
constexpr std::array<const char*, 6> CONTAINER = {"id",   "name",     "parent_id",
                                                  "type", "space_id", "list_order"};
// Columns holding ids of the same database, which get its offset (0 and NULL stay as they are).
constexpr std::array<const char*, 5> ID_COLUMNS = {"id", "parent_id", "space_id", "asset_id",
                                                   "container_id"};

bool _has(const std::vector<std::string>& cols, const char* name) {
    return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// location_id is not among these columns. It is master.sqlite's number for the location, the same
// in asset and in location_connections, so an offset would break the match between them.
bool _is_id(const char* name) {
    for (const char* c : ID_COLUMNS)
        if (std::string_view(c) == name) return true;
    return false;
}

// The expression is pasted in four times, so it must be a plain column reference without side
// effects. With k = 2000000000 an id of 17 becomes 2000000017.
std::string _offset(const std::string& expr, std::int64_t k) {
    return "CASE WHEN " + expr + " IS NULL OR " + expr + " = 0 THEN " + expr + " ELSE " + expr +
           " + " + std::to_string(k) + " END";
}

// A table that does not exist gives an empty list and not an error, which the callers take to mean
// that the database lacks it.
std::vector<std::string> _columns(core::Db& db, const std::string& schema, const char* table) {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT name FROM pragma_table_info(?, ?)");
    st.bind(1, table).bind(2, schema);
    while (st.step()) out.push_back(st.get_text(0));
    return out;
}

// "file:///media/usb/x%20y/location.sqlite" -> "/media/usb/x y/location.sqlite"; a relative
// name is beside master.sqlite.
std::string _resolve(std::string uri, const fs::path& master_folder) {
    std::replace(uri.begin(), uri.end(), '\\', '/');
    if (uri.rfind("file://", 0) == 0) {
        uri = uri.substr(7);
        if (uri.rfind("localhost/", 0) == 0) uri = uri.substr(9);
    } else if (uri.rfind("file:", 0) == 0) {
        uri = uri.substr(5);
    }
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        // An escape needs two hex digits after the percent sign: "%20" gives 2 * 16 + 0 = 32, a
        // space. A percent sign without them is kept as it stands. Decoding goes byte by byte, so
        // a UTF-8 letter written as two escapes comes out whole.
        if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
            path += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    fs::path p(path);
    // Parts such as "a/../b" are folded by text alone, so this also works for a drive that is not
    // connected.
    return (p.is_relative() ? master_folder / p : p).lexically_normal().string();
}

// "SELECT <cols> FROM <schema>.<table>" with this database's offsets, or empty when it lacks
// the table.
template <std::size_t N>
std::string _select(core::Db& db, const std::string& schema, const char* table,
                    const std::array<const char*, N>& wanted, std::int64_t k,
                    std::optional<std::int64_t> location) {
    const auto have = _columns(db, schema, table);
    if (have.empty()) return {};
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < N; ++i) {
        const std::string c = wanted[i];
        if (i) sql += ", ";
        std::string expr = "src.\"" + c + "\"";
        // master.sqlite's number replaces whatever the file holds in location_id, so the assets
        // match the rows of location_connections. A column the file lacks gets a default: assets
        // without a type count as audio and those without is_missing as present, list_order
        // becomes 0 and the rest NULL.
        if (c == "location_id" && location)
            expr = std::to_string(*location);
        else if (!_has(have, wanted[i]))
            expr = c == "type" ? "'audio'" : c == "is_missing" || c == "list_order" ? "0" : "NULL";
        else if (_is_id(wanted[i]))
            expr = _offset(expr, k);
        sql += expr + " AS \"" + c + "\"";
    }
    return sql + " FROM " + schema + ".\"" + table + "\" src";
}

// space_asset's own id, or its row id where the table has no id column (the minimal layout has
// only space_id and asset_id; Serato 5.1 adds `id INTEGER PRIMARY KEY`).
std::string _space_asset_id(core::Db& db, const std::string& schema, const std::string& alias) {
    return alias + (_has(_columns(db, schema, "space_asset"), "id") ? ".id" : ".rowid");
}

// container_asset names its crate directly (`container_id`) or through location_container
// (`location_container_id`, as Serato 5.1 writes it), and its asset directly or through
// space_asset (`space_asset_id`).
std::string _select_entries(core::Db& db, const std::string& schema, std::int64_t k) {
    const auto have = _columns(db, schema, "container_asset");
    std::string from = schema + ".container_asset ca";
    std::string container;
    if (_has(have, "container_id")) {
        container = "ca.container_id";
    } else if (_has(have, "location_container_id") &&
               _has(_columns(db, schema, "location_container"), "container_id")) {
        container = "lc.container_id";
        from += " JOIN " + schema + ".location_container lc ON lc.id = ca.location_container_id";
    } else {
        // With no way to reach the crate or, further down, the asset, the file adds no crate
        // entries, but its assets are still read.
        return {};
    }
    // The row id stands in for a missing position. No offset is needed, because the container ids
    // already keep crates of different files apart.
    const std::string order = _has(have, "list_order") ? "ca.list_order" : "ca.rowid";
    std::string asset;
    if (_has(have, "asset_id")) {
        asset = "ca.asset_id";
    } else if (_has(have, "space_asset_id") &&
               _has(_columns(db, schema, "space_asset"), "asset_id")) {
        asset = "sa.asset_id";
        from += " JOIN " + schema + ".space_asset sa ON " + _space_asset_id(db, schema, "sa") +
                " = ca.space_asset_id";
    } else {
        return {};
    }
    return "SELECT " + _offset("ca.rowid", k) + " AS id, " + _offset(container, k) +
           " AS container_id, " + _offset(asset, k) + " AS asset_id, " + order +
           " AS list_order FROM " + from;
}

// What one attached location database adds to each table (an empty text adds nothing).
struct LocationSelects {
    std::string asset, space, space_asset, container, entries;
};

LocationSelects _location_selects(core::Db& db, const std::string& schema, std::int64_t k,
                                  std::int64_t location_id) {
    // Fails here, with SQLite's text, when the file is not a database.
    db.prepare("SELECT COUNT(*) FROM " + schema + ".sqlite_master").step();
    LocationSelects s;
    s.asset = _select(db, schema, "asset", ASSET, k, location_id);
    s.space = _select(db, schema, "space", SPACE, k, std::nullopt);
    // Written out here and not through _select, so a missing space_id or asset_id is an error and
    // not a column of NULLs.
    if (!_columns(db, schema, "space_asset").empty())
        s.space_asset = "SELECT " + _offset(_space_asset_id(db, schema, "src"), k) + " AS id, " +
                        _offset("src.space_id", k) + " AS space_id, " + _offset("src.asset_id", k) +
                        " AS asset_id FROM " + schema + ".space_asset src";
    s.container = _select(db, schema, "container", CONTAINER, k, std::nullopt);
    s.entries = _select_entries(db, schema, k);
    // Compiling each query now makes a column it needs and the file lacks fail here.
    for (const auto* sql : {&s.asset, &s.space, &s.space_asset, &s.container, &s.entries})
        if (!sql->empty()) db.prepare(*sql);
    return s;
}

// Copies the rows into a real table, which is what lets the databases be detached afterwards. The
// column names come from the first SELECT, and the others must list the same columns in the same
// order.
void _union_table(core::Db& db, const char* table, const std::vector<std::string>& selects,
                  const std::string& empty_columns) {
    std::string sql = std::string("CREATE TABLE main.\"") + table + "\" AS ";
    bool first = true;
    for (const auto& s : selects) {
        if (s.empty()) continue;
        sql += (first ? "" : " UNION ALL ") + s;
        first = false;
    }
    // No database had the table: `WHERE 0` yields the columns and no rows, so later queries and
    // the indexes still find a table of the expected shape.
    if (first) sql += "SELECT " + empty_columns + " WHERE 0";
    db.exec(sql);
}

}  // namespace

std::vector<LocationDatabase> location_databases(core::Db& master, const std::string& master_path) {
    std::vector<LocationDatabase> out;
    const char* table = master.has_table("connection")             ? "connection"
                        : master.has_table("location_connections") ? "location_connections"
                                                                   : nullptr;
    if (!table) return out;
    const auto cols = master.table_columns(table);
    if (!_has(cols, "location_id") || !_has(cols, "database_uri")) return out;
    const fs::path folder = fs::path(master_path).parent_path();
    // The order decides which offset a database gets, since open_location_library counts through
    // this list.
    auto st = master.prepare(std::string("SELECT location_id, database_uri FROM \"") + table +
                             "\" WHERE database_uri IS NOT NULL AND database_uri != '' "
                             "ORDER BY location_id");
    while (st.step()) {
        LocationDatabase d;
        d.location_id = st.get_int(0);
        d.uri = st.get_text(1);
        d.path = _resolve(d.uri, folder);
        // Older libraries name the drive's "database V2" here; only SQLite files count.
        if (fs::path(d.path).extension() != ".sqlite") continue;
        // With the error code, an unreachable drive counts as not attached where the other
        // overload could throw. It stays in the list so that it can be reported.
        std::error_code ec;
        d.attached = fs::is_regular_file(d.path, ec);
        out.push_back(std::move(d));
    }
    return out;
}

bool holds_no_assets(core::Db& master) {
    if (!master.has_table("asset")) return true;
    auto st = master.prepare("SELECT 1 FROM asset LIMIT 1");
    return !st.step();
}

core::Db open_location_library(const std::string& master_uri,
                               const std::vector<LocationDatabase>& sources, bool immutable) {
    core::Db db(":memory:", core::Db::Mode::ReadWriteCreate);
    db.prepare("ATTACH DATABASE ? AS m").bind(1, master_uri).step();
    std::vector<std::string> assets, spaces, space_assets, containers, entries;
    // Counts attached databases, not entries of `sources`, so the schema names run l0, l1 and on
    // without gaps and the DETACH loop can rebuild them.
    int n = 0;
    for (const auto& s : sources) {
        if (!s.attached) continue;
        const std::string schema = "l" + std::to_string(n);
        // The first database gets 1000000000 and the second 2000000000, which keeps ids apart as
        // long as a file's own stay below the stride. The offset follows the position among the
        // attached databases, so it can change when a drive comes or goes: these ids hold for this
        // connection only.
        const std::int64_t k = LOCATION_ID_STRIDE * (n + 1);
        ++n;
        LocationSelects selects;
        try {
            db.prepare("ATTACH DATABASE ? AS " + schema)
                .bind(1, sqlite_uri(s.path, immutable || wal_without_log(s.path)))
                .step();
            selects = _location_selects(db, schema, k, s.location_id);
        } catch (const core::SqliteError& e) {
            // One unreadable database fails the whole call, so the caller does not get a library
            // that silently lacks a drive.
            throw SeratoError("Could not read the Serato location database " + s.path + ": " +
                              e.what());
        }
        assets.push_back(std::move(selects.asset));
        spaces.push_back(std::move(selects.space));
        if (!selects.space_asset.empty()) space_assets.push_back(std::move(selects.space_asset));
        containers.push_back(std::move(selects.container));
        entries.push_back(std::move(selects.entries));
    }
    std::string asset_empty, container_empty;
    for (const char* c : ASSET)
        asset_empty += std::string(asset_empty.empty() ? "" : ", ") + "NULL AS " + c;
    for (const char* c : CONTAINER)
        container_empty += std::string(container_empty.empty() ? "" : ", ") + "NULL AS " + c;
    _union_table(db, "asset", assets, asset_empty);
    _union_table(db, "space", spaces, "NULL AS id, NULL AS name, NULL AS list_order");
    _union_table(db, "space_asset", space_assets, "NULL AS id, NULL AS space_id, NULL AS asset_id");
    _union_table(db, "container", containers, container_empty);
    _union_table(db, "container_asset", entries,
                 "NULL AS id, NULL AS container_id, NULL AS asset_id, NULL AS list_order");
    // CREATE TABLE AS carries over no index, so look-ups by location and by asset need their own.
    db.exec(
        "CREATE INDEX main.asset_location ON asset(location_id);"
        "CREATE INDEX main.space_asset_asset ON space_asset(asset_id);");
    // The rows are in memory by now, so the files need not stay open. They are a snapshot: a later
    // change on a drive shows up after opening again.
    for (int i = 0; i < n; ++i) db.exec("DETACH DATABASE l" + std::to_string(i));

    // The drives, with the database each was read from (or would be, once attached).
    db.exec(
        "CREATE TABLE main.location_connections (location_id INTEGER, database_uri TEXT, "
        "show_when_disconnected INTEGER)");
    for (const auto& s : sources)
        db.prepare("INSERT INTO main.location_connections VALUES (?, ?, 0)")
            .bind(1, s.location_id)
            .bind(2, s.path)
            .step();
    // History and the rest stay in master.sqlite.
    for (const char* t : {"history_entry", "history_session", "location"}) {
        // Temporary because SQLite does not let a view in `main` refer to another attached
        // database, while a temp view may. A table that master.sqlite lacks gets no view.
        auto exists = db.prepare(
            "SELECT 1 FROM m.sqlite_master WHERE type IN ('table','view') "
            "AND name = ?");
        exists.bind(1, t);
        if (exists.step())
            db.exec(std::string("CREATE TEMP VIEW \"") + t + "\" AS SELECT * FROM m.\"" + t + "\"");
    }
    return db;
}

std::string describe_locations(const std::vector<LocationDatabase>& sources) {
    std::string read, missing;
    for (const auto& s : sources) {
        std::string& into = s.attached ? read : missing;
        if (!into.empty()) into += ", ";
        into +=
            s.attached ? s.path : "location " + std::to_string(s.location_id) + " (" + s.path + ")";
    }
    std::string out =
        "reading assets from " + (read.empty() ? std::string("no location database") : read);
    if (!missing.empty()) out += "; not attached: " + missing;
    return out;
}

}  // namespace tavelo::serato
