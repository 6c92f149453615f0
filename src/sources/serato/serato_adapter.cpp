// Finding and opening master.sqlite, and the per-library lookups (spaces, drives, versions).
#include "sources/serato/serato_adapter.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/log.h"

namespace fs = std::filesystem;

namespace tavelo::serato {
namespace {

constexpr std::array<const char*, 8> STREAMING_SPACE_NAMES = {
    "tidal",      "spotify",     "beatport",         "beatsource",
    "soundcloud", "apple music", "streaming search", "streaming temporary"};
constexpr std::array<const char*, 9> PRODUCTION_SPACE_NAMES = {
    "fx",       "drums",       "stems",        "plugins",      "patterns",
    "projects", "instruments", "serato video", "audio samples"};

std::string _trim_lower(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string out = s.substr(b, e - b);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

template <std::size_t N>
bool _in(const std::array<const char*, N>& names, const std::string& name) {
    std::string n = _trim_lower(name);
    return std::any_of(names.begin(), names.end(), [&](const char* x) { return n == x; });
}

bool _is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> _home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::vector<fs::path> _candidates() {
    std::vector<fs::path> out;
#ifdef _WIN32
    for (const char* var : {"LOCALAPPDATA", "APPDATA"}) {
        if (const char* v = std::getenv(var); v && *v)
            out.push_back(fs::path(v) / "Serato" / "Library" / "master.sqlite");
    }
#else
    if (auto home = _home_folder()) {
        out.push_back(*home / "Library" / "Application Support" / "Serato" / "Library" /
                      "master.sqlite");
        out.push_back(*home / ".serato" / "Library" / "master.sqlite");
    }
#endif
    return out;
}

std::string _slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Opens one URI and proves it is a readable database. "SELECT 1" alone succeeds even on a file
// of garbage bytes, so the schema is read too: a damaged file fails here, not halfway through.
core::Db _try_open(const std::string& uri) {
    core::Db db(uri, core::Db::Mode::ReadOnly, 5.0);
    {
        auto st = db.prepare("SELECT 1");
        st.step();
    }
    // "SELECT 1" succeeds on garbage and on an empty file; reading the schema and the asset
    // table tells a real library apart, so those fail here with the open failure's text.
    {
        auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master");
        st.step();
    }
    return db;
}

std::string _gave_up(const std::string& path, double seconds) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.0f", seconds);
    return "gave up reading " + path + ": its queries ran for more than " + secs +
           " s (a damaged database, or one whose tables are endless views)";
}

}  // namespace

bool is_streaming_space_name(const std::string& name) { return _in(STREAMING_SPACE_NAMES, name); }
bool is_production_space_name(const std::string& name) { return _in(PRODUCTION_SPACE_NAMES, name); }

std::optional<std::string> master_db_path(const std::optional<std::string>& path) {
    if (path) {
        if (_is_file(*path)) return *path;
        return std::nullopt;
    }
    for (const auto& c : _candidates())
        if (_is_file(c)) return c.string();
    return std::nullopt;
}

std::vector<std::string> master_db_places() {
    std::vector<std::string> out;
    for (const auto& c : _candidates()) out.push_back(c.string());
    return out;
}

std::string sqlite_uri(const std::string& path, bool immutable) {
    std::error_code ec;
    fs::path abs = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (abs.empty()) abs = fs::path(path);
    std::string p = _slashes(abs.string());
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    // SQLite decodes %XX in URIs, so a literal '%' must be escaped too or a path holding one
    // would name a different file.
    std::string out = "file:";
    for (char c : p) {
        if (c == '%')
            out += "%25";
        else if (c == '?')
            out += "%3f";
        else if (c == '#')
            out += "%23";
        else
            out += c;
    }
    out += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
    return out;
}

bool wal_without_log(const std::string& path) {
    // The header's write and read versions (bytes 18 and 19) are 2 in WAL mode.
    constexpr std::streamoff VERSIONS_AT = 18;
    std::ifstream in(path, std::ios::binary);
    char versions[2] = {};
    if (!in.seekg(VERSIONS_AT) || !in.read(versions, 2)) return false;
    if (versions[0] != 2 || versions[1] != 2) return false;
    std::error_code ec;
    return !fs::exists(path + "-wal", ec) && !ec;
}

std::string reading_uri(const std::string& path) { return sqlite_uri(path, wal_without_log(path)); }

OpenedDb open_master(const std::optional<std::string>& path, double time_limit_s) {
    auto found = master_db_path(path);
    if (!found) throw NotFound(NOT_FOUND_MESSAGE);
    std::string last_error;
    // Without a log beside it the first open is immutable already (it sees everything there is);
    // the fallback below is for a file the read-only open cannot read.
    const bool quiet = wal_without_log(*found);
    for (bool immutable : {false, true}) {
        const std::string uri = sqlite_uri(*found, immutable || quiet);
        std::optional<core::Db> db;
        std::vector<LocationDatabase> locations;
        std::chrono::steady_clock::time_point read_until;
        try {
            db.emplace(_try_open(uri));
            db->limit_time(time_limit_s);
            read_until = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(time_limit_s));
            // Serato's tables are tables; a view in their place can run any query at all.
            if (db->has_table("asset") && !db->is_table("asset"))
                throw SeratoError(*found + " isn't a Serato library: its asset table is a view");
            // A library kept per location: the assets live in the location databases.
            if (holds_no_assets(*db)) locations = location_databases(*db, *found);
            if (locations.empty()) {
                auto st = db->prepare("SELECT 1 FROM asset LIMIT 1");
                st.step();
            }
        } catch (const core::SqliteError& e) {
            // Out of time: the other open would run the same endless query.
            if (e.code() == SQLITE_INTERRUPT) throw SeratoError(_gave_up(*found, time_limit_s));
            last_error = e.what();
            continue;
        }
        const char* mode = immutable ? "immutable" : "ro";
        if (immutable) core::log_error(IMMUTABLE_WARNING);
        if (locations.empty()) return OpenedDb{std::move(*db), mode, *found, {}, uri, read_until};
        // master.sqlite opened: a location database that cannot be read is that database's
        // fault, which the immutable open would not mend (open_location_library names it).
        db->close();
        return OpenedDb{open_location_library(uri, locations, immutable || quiet), mode, *found,
                        std::move(locations)};
    }
    throw SeratoError("Could not open " + *found + " read-only: " + last_error);
}

SeratoLibrary SeratoLibrary::open(const std::optional<std::string>& path) {
    return SeratoLibrary(open_master(path));
}

SeratoLibrary::SeratoLibrary(OpenedDb opened)
    : _db(std::move(opened.db)),
      _mode(std::move(opened.mode)),
      _path(std::move(opened.path)),
      _uri(std::move(opened.uri)),
      _read_until(opened.read_until),
      _locations(std::move(opened.locations)) {}

const std::unordered_map<std::int64_t, std::string>& SeratoLibrary::spaces() {
    if (!_spaces) {
        std::unordered_map<std::int64_t, std::string> m;
        auto st = _db.prepare("SELECT id, name FROM space");
        while (st.step()) m[st.get_int("id")] = st.get_text("name");
        _spaces = std::move(m);
    }
    return *_spaces;
}

std::unordered_set<std::int64_t> SeratoLibrary::streaming_space_ids() {
    std::unordered_set<std::int64_t> out;
    for (const auto& [id, name] : spaces())
        if (is_streaming_space_name(name)) out.insert(id);
    return out;
}

std::unordered_set<std::int64_t> SeratoLibrary::production_space_ids() {
    std::unordered_set<std::int64_t> out;
    for (const auto& [id, name] : spaces())
        if (is_production_space_name(name)) out.insert(id);
    return out;
}

std::vector<Drive> SeratoLibrary::drives() {
    std::vector<Drive> out;
    auto st = _db.prepare(
        "SELECT location_id, database_uri, show_when_disconnected FROM location_connections");
    while (st.step()) {
        out.push_back(Drive{st.get_int("location_id"), _slashes(st.get_text("database_uri")),
                            st.opt_int("show_when_disconnected").value_or(0) != 0});
    }
    return out;
}

const std::unordered_set<std::int64_t>& SeratoLibrary::connected_locations() {
    if (!_connected) {
        std::unordered_set<std::int64_t> ids;
        for (const auto& d : drives())
            if (!d.database_uri.empty() && !ids.count(d.location_id) && _is_file(d.database_uri))
                ids.insert(d.location_id);
        _connected = std::move(ids);
    }
    return *_connected;
}

std::optional<std::string> SeratoLibrary::app_version() {
    try {
        auto st = _db.prepare("SELECT app_version FROM history_entry ORDER BY id DESC LIMIT 1");
        if (st.step()) return st.opt_text(0);
    } catch (const core::SqliteError&) {
    }
    return std::nullopt;
}

std::optional<std::int64_t> SeratoLibrary::default_primary_location() {
    if (_primary) return _primary;
    const auto& connected = connected_locations();
    if (connected.empty()) return std::nullopt;
    auto st = _db.prepare(
        "SELECT location_id, COUNT(*) n FROM asset WHERE type='audio' AND is_missing=0 "
        "GROUP BY location_id ORDER BY location_id");
    std::int64_t best_n = -1;
    while (st.step()) {
        auto loc = st.opt_int(0);
        if (!loc || !connected.count(*loc)) continue;
        std::int64_t n = st.get_int(1);
        if (n > best_n) {
            best_n = n;
            _primary = *loc;
        }
    }
    return _primary;
}

}  // namespace tavelo::serato
