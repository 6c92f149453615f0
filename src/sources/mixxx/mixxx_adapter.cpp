/*
 * Queries Mixxx's database and shapes each row into a track, list or play. A caller finds the file
 * with discover_db_path and opens it with open_db, which checks the schema first, so the queries
 * can rely on their columns. Tracks and plays share one row reader, _track, which cleans numbers,
 * picks the Camelot code and fills in a missing title. Nothing is cached between calls: the
 * functions work on the Db they are given.
 */
#include "sources/mixxx/mixxx_adapter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "library/normalize.h"

namespace tavelo::mixxx {
namespace fs = std::filesystem;

namespace {

struct TableColumns {
    const char* table;
    std::vector<std::string> columns;
};

// Every table and column read below: the schema check and the queries share this list.
const std::vector<TableColumns>& _required() {
    // The queries spell out their columns in their own text, so a column added to one of them must
    // be added here too. `settings` is left out because schema_version copes without it.
    static const std::vector<TableColumns> tables = {
        {"library",
         {"id", "artist", "title", "genre", "bpm", "duration", "key", "key_id", "location",
          "mixxx_deleted"}},
        {"track_locations", {"id", "location", "fs_deleted"}},
        {"crates", {"id", "name"}},
        {"crate_tracks", {"crate_id", "track_id"}},
        {"Playlists", {"id", "name", "position", "hidden"}},
        {"PlaylistTracks", {"id", "playlist_id", "track_id", "position", "pl_datetime_added"}},
    };
    return tables;
}

// The columns of a track, as every track query selects them (one row of `library` with its
// location).
constexpr const char* TRACK_COLUMNS =
    "l.id AS id, l.artist AS artist, l.title AS title, l.genre AS genre, l.bpm AS bpm, "
    "l.duration AS duration, l.key AS key, l.key_id AS key_id, tl.location AS path, "
    "tl.fs_deleted AS fs_deleted FROM library l LEFT JOIN track_locations tl ON tl.id = "
    "l.location";

// A play: the history row, its playlist and its track.
constexpr const char* PLAY_QUERY =
    "SELECT pt.id AS play_id, pt.playlist_id AS playlist_id, p.name AS playlist_name, "
    "pt.position AS position, pt.pl_datetime_added AS added, "
    "l.id AS id, l.artist AS artist, l.title AS title, l.genre AS genre, l.bpm AS bpm, "
    "l.duration AS duration, l.key AS key, l.key_id AS key_id, tl.location AS path, "
    "tl.fs_deleted AS fs_deleted FROM PlaylistTracks pt JOIN Playlists p ON p.id = "
    "pt.playlist_id JOIN library l ON l.id = pt.track_id LEFT JOIN track_locations tl ON tl.id = "
    "l.location WHERE p.hidden = ?";

// Camelot codes of key_id 1..24: C, D♭, D, E♭, E, F, F♯, G, A♭, A, B♭, B major, then minor.
constexpr std::array<const char*, 24> KEY_ID_CAMELOT = {
    "8B", "3B",  "10B", "5B", "12B", "7B", "2B",  "9B", "4B", "11B", "6B", "1B",
    "5A", "12A", "7A",  "2A", "9A",  "4A", "11A", "6A", "1A", "8A",  "3A", "10A"};

// Returns the first thing missing as a phrase for open_db's message, or an empty string when the
// schema will do. An empty column list is taken to mean that the table does not exist.
std::string _missing_schema(core::Db& db) {
    for (const auto& t : _required()) {
        const auto have = db.table_columns(t.table);
        if (have.empty()) return std::string("it has no table ") + t.table;
        for (const auto& c : t.columns)
            if (std::find(have.begin(), have.end(), c) == have.end())
                return std::string("table ") + t.table + " has no column " + c;
    }
    return {};
}

// NULL, NaN, infinity, zero and negative values all come back as absent, so callers have one form
// of "unknown" to handle.
std::optional<double> _positive(const core::Stmt& st, std::string_view name) {
    auto v = st.opt_double(name);
    if (!v || !std::isfinite(*v) || *v <= 0) return std::nullopt;
    return v;
}

// Mixxx's float seconds as the library's whole seconds; 0 is unknown.
std::optional<std::int64_t> _whole_seconds(std::optional<double> d) {
    if (!d) return std::nullopt;
    // Tested again after the conversion, since a positive fraction of a second may come to 0.
    const auto s = library::whole_number(*d);
    if (!s || *s <= 0) return std::nullopt;
    return s;
}

// Reads by column alias, so it serves both TRACK_COLUMNS and PLAY_QUERY. The two must go on using
// the same aliases for the track's columns.
MixxxRawTrack _track(const core::Stmt& st) {
    MixxxRawTrack t;
    t.id = st.get_int("id");
    t.artist = st.get_text("artist");
    t.title = st.get_text("title");
    t.genre = st.get_text("genre");
    if (auto bpm = _positive(st, "bpm")) t.bpm = library::round_bpm(*bpm);
    t.camelot = camelot_for(st.opt_int("key_id"), st.get_text("key"));
    t.duration_s = _whole_seconds(_positive(st, "duration"));
    if (auto path = st.opt_text("path"); path && !path->empty()) t.file_path = std::move(path);
    // NULL, as when the LEFT JOIN finds no location row, counts as not gone.
    t.file_gone = st.opt_int("fs_deleted").value_or(0) != 0;
    // Mixxx shows an untagged file by its name; so do we.
    if (t.title.empty() && t.file_path) t.title = fs::path(*t.file_path).stem().string();
    // The title can still be empty here when there is no path either. The list readers drop such
    // rows.
    return t;
}

// In a play's row `id` is the track's and `play_id` the history row's. The track part goes through
// _track, so a play gets the same file-name title and cleaned numbers. The key text is read
// separately because the raw track keeps only the Camelot code.
MixxxPlay _play(const core::Stmt& st) {
    MixxxRawTrack t = _track(st);
    MixxxPlay p;
    p.id = st.get_int("play_id");
    p.session_id = st.get_int("playlist_id");
    p.session_name = st.get_text("playlist_name");
    p.position = st.opt_int("position").value_or(0);
    p.track_id = t.id;
    p.start_time = parse_utc(st.get_text("added"));
    p.artist = std::move(t.artist);
    p.title = std::move(t.title);
    p.genre = std::move(t.genre);
    p.key = st.get_text("key");
    p.camelot = std::move(t.camelot);
    p.bpm = t.bpm;
    p.duration_s = t.duration_s;
    return p;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t _days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end. January and February
    // therefore belong to the year before: 1970-01-01 is worked out with y = 1969, giving era 4,
    // yoe 369, doy 306 and doe 135080. Then 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down.
    // January of year 0000 has y = -1, which gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The -3 becomes a huge unsigned value, but the sum wraps back to the right one: March gives
    // 0, so 1 March is day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n digits starting at `at`. On failure `out` may hold a partial number, so it
// counts only when the result is true.
bool _digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

}  // namespace

Platform this_platform() {
#if defined(_WIN32)
    return Platform::windows;
#elif defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::linux_like;
#endif
}

std::vector<fs::path> default_db_paths(Platform platform, const fs::path& home,
                                       const std::string& local_app_data) {
    switch (platform) {
        case Platform::windows:
            // An empty base would give a relative path, and the search would look in the working
            // directory.
            if (local_app_data.empty()) return {};
            return {fs::path(local_app_data) / "Mixxx" / DB_FILE_NAME};
        case Platform::macos:
            return {home / "Library" / "Containers" / "org.mixxx.mixxx" / "Data" / "Library" /
                        "Application Support" / "Mixxx" / DB_FILE_NAME,
                    home / "Library" / "Application Support" / "Mixxx" / DB_FILE_NAME};
        case Platform::linux_like:
            break;
    }
    return {home / ".mixxx" / DB_FILE_NAME};
}

std::vector<fs::path> default_db_paths(const fs::path& home) {
    const char* local = std::getenv("LOCALAPPDATA");
    return default_db_paths(this_platform(), home, local ? local : "");
}

std::optional<std::string> discover_db_path(const std::optional<std::string>& override_path,
                                            const std::vector<fs::path>& places) {
    // The error_code overloads make a place that cannot be examined count as not found instead of
    // throwing.
    std::error_code ec;
    if (override_path) {
        // An override is final: when it leads nowhere the default places are not tried.
        const fs::path p(*override_path);
        if (fs::is_regular_file(p, ec)) return p.string();
        if (fs::is_directory(p, ec) && fs::is_regular_file(p / DB_FILE_NAME, ec))
            return (p / DB_FILE_NAME).string();
        return std::nullopt;
    }
    for (const auto& place : places)
        if (fs::is_regular_file(place, ec)) return place.string();
    return std::nullopt;
}

core::Db open_db(const std::string& path) {
    const std::string refused = path + " is not a Mixxx library this program can read: ";
    try {
        // SQLite may notice that a file is no database only at the first read, so the schema check
        // sits in the same try as the opening. The runtime_error thrown for a missing column is
        // not a SqliteError; it passes the handler and gets the prefix once.
        core::Db db(core::file_uri(path, "mode=ro"), core::Db::Mode::ReadOnly, BUSY_TIMEOUT_S);
        if (std::string why = _missing_schema(db); !why.empty())
            throw std::runtime_error(refused + why);
        return db;
    } catch (const core::SqliteError& e) {
        throw std::runtime_error(refused + e.what());
    }
}

std::optional<std::string> schema_version(core::Db& db) {
    // Preparing a query on a table that does not exist would throw, so its absence is tested
    // first.
    if (!db.has_table("settings")) return std::nullopt;
    auto st = db.prepare("SELECT value FROM settings WHERE name = ?");
    st.bind(1, SCHEMA_VERSION_SETTING);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
}

std::string camelot_for(std::optional<std::int64_t> key_id, std::string_view key_text) {
    // The range check also guards the array index. Id 1 reads entry 0, "8B" (C major), and id 22
    // reads entry 21, "8A" (A minor). Any other id, 0 included, falls through to the key text.
    if (key_id && *key_id >= 1 && *key_id <= 24)
        return KEY_ID_CAMELOT[static_cast<std::size_t>(*key_id - 1)];
    if (key_text.empty()) return {};
    return library::normalize_key(key_text).value_or("");
}

// A NULL mixxx_deleted counts as not hidden. Tracks left without a title even after the file-name
// fallback are skipped.
std::vector<MixxxRawTrack> iter_tracks(core::Db& db) {
    auto st = db.prepare(std::string("SELECT ") + TRACK_COLUMNS +
                         " WHERE COALESCE(l.mixxx_deleted, 0) = 0 ORDER BY l.id");
    std::vector<MixxxRawTrack> out;
    while (st.step()) {
        MixxxRawTrack t = _track(st);
        if (!t.title.empty()) out.push_back(std::move(t));
    }
    return out;
}

// Unlike iter_tracks, this also returns a track whose title is empty, so the caller has to allow
// for that.
std::optional<MixxxRawTrack> track_by_id(core::Db& db, std::int64_t id) {
    auto st = db.prepare(std::string("SELECT ") + TRACK_COLUMNS + " WHERE l.id = ?");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return _track(st);
}

std::vector<MixxxList> iter_lists(core::Db& db) {
    std::vector<MixxxList> out;
    // Maps a list to its place in `out`. The flag is part of the key because crates and playlists
    // are numbered separately, so crate 3 and playlist 3 can both exist. Positions are stored
    // rather than pointers, since `out` may reallocate as it grows.
    std::map<std::pair<bool, std::int64_t>, std::size_t> index;
    auto add = [&](bool playlist, core::Stmt&& lists) {
        while (lists.step()) {
            index[{playlist, lists.get_int("id")}] = out.size();
            out.push_back({lists.get_int("id"), lists.get_text("name"), playlist, {}});
        }
    };
    auto fill = [&](bool playlist, core::Stmt&& members) {
        while (members.step()) {
            // Members whose list was not added are skipped, so each `add` must run before its
            // `fill`.
            auto it = index.find({playlist, members.get_int("list_id")});
            if (it != index.end()) out[it->second].track_ids.push_back(members.get_int("track_id"));
        }
    };
    add(false, db.prepare("SELECT id, name FROM crates ORDER BY name, id"));
    fill(false, db.prepare("SELECT crate_id AS list_id, track_id FROM crate_tracks "
                           "ORDER BY crate_id, track_id"));
    auto shown =
        db.prepare("SELECT id, name FROM Playlists WHERE hidden = ? ORDER BY position, id");
    shown.bind(1, PLAYLIST_SHOWN);
    add(true, std::move(shown));
    auto items = db.prepare(
        "SELECT pt.playlist_id AS list_id, pt.track_id AS track_id FROM PlaylistTracks pt "
        "JOIN Playlists p ON p.id = pt.playlist_id WHERE p.hidden = ? "
        "ORDER BY pt.playlist_id, pt.position, pt.id");
    items.bind(1, PLAYLIST_SHOWN);
    fill(true, std::move(items));
    return out;
}

// The ordering keeps a session's plays together and in sequence, which the counting, end times and
// session summary in the bridge depend on. Row id settles equal positions. Tracks hidden in Mixxx
// still count as played, as the query does not filter on mixxx_deleted.
std::vector<MixxxPlay> history_plays(core::Db& db) {
    auto st = db.prepare(std::string(PLAY_QUERY) + " ORDER BY pt.playlist_id, pt.position, pt.id");
    st.bind(1, PLAYLIST_HISTORY);
    std::vector<MixxxPlay> out;
    while (st.step()) {
        MixxxPlay p = _play(st);
        if (!p.title.empty()) out.push_back(std::move(p));
    }
    return out;
}

std::optional<MixxxPlay> newest_play(core::Db& db) {
    // The exact reverse of history_plays' order, so both agree on which row is last.
    auto st = db.prepare(std::string(PLAY_QUERY) +
                         " ORDER BY pt.playlist_id DESC, pt.position DESC, pt.id DESC LIMIT 1");
    st.bind(1, PLAYLIST_HISTORY);
    if (!st.step()) return std::nullopt;
    MixxxPlay p = _play(st);
    // An untitled newest row gives absent; the play before it is not offered in its place.
    if (p.title.empty()) return std::nullopt;
    return p;
}

std::optional<double> parse_utc(std::string_view s) {
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // The length test comes before the first direct index, so a short text is refused without
    // reading past its end.
    if (!_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !_digits(s, 5, 2, mo) ||
        s[7] != '-' || !_digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') ||
        !_digits(s, 11, 2, h) || s[13] != ':' || !_digits(s, 14, 2, mi) || s[16] != ':' ||
        !_digits(s, 17, 2, sec))
        return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::string_view rest = s.substr(19);
    double fraction = 0;
    if (!rest.empty() && rest.front() == '.') {
        double scale = 0.1;
        std::size_t i = 1;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, scale /= 10)
            fraction += (rest[i] - '0') * scale;
        // A point with no digit after it is refused. For ".25" the loop adds 2 * 0.1 and 5 * 0.01.
        if (i == 1) return std::nullopt;
        rest = rest.substr(i);
    }
    if (rest == "Z") rest = {};
    // Whatever is left, such as an offset like "+02:00", makes the time absent rather than being
    // read as UTC.
    if (!rest.empty()) return std::nullopt;
    const std::int64_t days = _days_from_civil(y, mo, d);
    // "1970-01-02 00:00:01.5" has days = 1 and gives 86401.5. Dates before 1970 come out negative.
    return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec) + fraction;
}

}  // namespace tavelo::mixxx
