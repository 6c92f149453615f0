#include "learn/store.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tavelo::learn {
namespace {

// The three tables. Track ids sit in INTEGER columns of `pick` on purpose: SQLite keeps
// integer-looking ids as integers and other texts as texts, and readers compare them as text.
// `rating` is keyed by TEXT: an integer key rejects hexadecimal ids and turns numeric texts into
// numbers, after which look-ups by the engine's text id miss.
constexpr const char* PICK_COLUMNS =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, from_id INTEGER, "
    "chosen_id INTEGER, chosen_rank INTEGER, offered TEXT NOT NULL, "
    "source TEXT NOT NULL DEFAULT ''";
constexpr const char* RATING_COLUMNS =
    "track_id TEXT PRIMARY KEY, verdict TEXT NOT NULL, at INTEGER NOT NULL, "
    "note TEXT NOT NULL DEFAULT ''";
constexpr const char* KV_COLUMNS = "k TEXT PRIMARY KEY, v TEXT NOT NULL DEFAULT ''";

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Binds a track id so that an integer stays an integer and a text stays a text.
void bind_key(core::Stmt& st, int index, const library::TrackKey& id) {
    if (id.is_int())
        st.bind(index, id.as_int());
    else
        st.bind(index, id.as_text());
}

nlohmann::json key_json(const library::TrackKey& id) {
    return id.is_int() ? nlohmann::json(id.as_int()) : nlohmann::json(id.as_text());
}

// Same kind of value and equal: number with number, text with text.
bool same_id(const nlohmann::json& listed, const library::TrackKey& id) {
    if (id.is_int()) return listed.is_number_integer() && listed.get<std::int64_t>() == id.as_int();
    return listed.is_string() && listed.get_ref<const std::string&>() == id.as_text();
}

std::string id_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return v.dump();
}

bool flag(const nlohmann::json& item, const char* name) {
    auto it = item.find(name);
    return it != item.end() && it->is_boolean() && it->get<bool>();
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    throw std::runtime_error("cannot tell the user's home folder");
}

// Whether this process can change the store: the folder (for the journal files) and, when it
// exists, the file. access() also sees read-only mounts and immutable files, which stop root too.
bool writable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (std::filesystem::exists(folder, ec) && ::access(folder.c_str(), W_OK) != 0) return false;
    if (std::filesystem::exists(path, ec) && ::access(path.c_str(), W_OK) != 0) return false;
    return true;
}

}  // namespace

std::filesystem::path default_store_path() { return home_folder() / STORE_FOLDER / STORE_FILE; }

nlohmann::json PickStats::to_json() const {
    nlohmann::json ranks = nlohmann::json::object();
    for (const auto& [rank, n] : by_rank) ranks[std::to_string(rank)] = n;
    return {{"offers", offers},           {"taken", taken},
            {"by_rank", ranks},           {"wildcards_taken", wildcards_taken},
            {"gotos_taken", gotos_taken}, {"take_rate", take_rate}};
}

Store::Store(std::optional<std::filesystem::path> path, std::string library_kind,
             core::Clock& clock)
    : _path(path ? *path : default_store_path()),
      _kind(library_kind.empty() ? DEFAULT_LIBRARY_KIND : std::move(library_kind)),
      _clock(clock) {
    std::error_code ec;
    if (!writable(_path) && std::filesystem::exists(_path, ec)) {
        _open_read_only();
        return;
    }
    if (_path.has_parent_path()) std::filesystem::create_directories(_path.parent_path());
    _db = core::Db(_path.string(), core::Db::Mode::ReadWriteCreate);
    _db.exec("PRAGMA journal_mode=WAL");
    // Every suggestion round logs its offer: with the write-ahead log a commit then needs no
    // flush to the disk (the log is synced at checkpoints). A power cut can lose the last few
    // commits, never the database.
    _db.exec("PRAGMA synchronous=NORMAL");
    _create_schema();
    _migrate_rating();
    _start_writer();
}

// The saved verdicts and models stay readable; every write throws core::SqliteError ("attempt to
// write a readonly database"), which the callers report. A write-ahead-log store needs its
// shared-memory file, which a read-only folder cannot get when the last writer removed it; the
// store is then read as it was last closed (immutable), since nothing else can be writing it.
void Store::_open_read_only() {
    _read_only = true;
    const auto usable = [this] {
        core::Stmt st(_db, "SELECT COUNT(*) FROM sqlite_master");
        st.step();
    };
    try {
        _db = core::Db(core::file_uri(_path, "mode=ro"), core::Db::Mode::ReadOnly);
        usable();
    } catch (const core::SqliteError&) {
        _db = core::Db(core::file_uri(_path, "immutable=1"), core::Db::Mode::ReadOnly);
        usable();
    }
}

Store::~Store() { close(); }

std::string Store::_ns(const std::string& name) const { return _kind + ":" + name; }

std::int64_t Store::_now_s() const { return static_cast<std::int64_t>(std::floor(_clock.now())); }

void Store::_create_schema() {
    std::lock_guard<std::mutex> g(_m);
    core::with_transaction(_db, [&] {
        _db.exec(std::string("CREATE TABLE IF NOT EXISTS pick (") + PICK_COLUMNS + ")");
        _db.exec(std::string("CREATE TABLE IF NOT EXISTS rating (") + RATING_COLUMNS + ")");
        _db.exec(std::string("CREATE TABLE IF NOT EXISTS kv (") + KV_COLUMNS + ")");
    });
}

// An older layout keyed `rating` by INTEGER. Rebuild it with a TEXT key, every row kept with its
// id written as text. Columns the old table lacks take the new table's defaults.
void Store::_migrate_rating() {
    std::lock_guard<std::mutex> g(_m);
    std::vector<std::pair<std::string, std::string>> cols;  // name, declared type
    {
        auto st = _db.prepare("SELECT name, type FROM pragma_table_info('rating') ORDER BY cid");
        while (st.step()) cols.emplace_back(st.get_text(0), st.get_text(1));
    }
    if (cols.empty() || upper(cols.front().second) == "TEXT") return;
    auto has = [&](const char* name) {
        for (const auto& c : cols)
            if (c.first == name) return true;
        return false;
    };
    const std::string at = has("at") ? "COALESCE(at, 0)" : "0";
    const std::string note = has("note") ? "COALESCE(note, '')" : "''";
    core::with_transaction(_db, [&] {
        _db.exec("DROP TABLE IF EXISTS rating_new");
        _db.exec(std::string("CREATE TABLE rating_new (") + RATING_COLUMNS + ")");
        _db.exec(
            "INSERT OR REPLACE INTO rating_new (track_id, verdict, at, note) "
            "SELECT CAST(track_id AS TEXT), verdict, " +
            at + ", " + note + " FROM rating");
        _db.exec("DROP TABLE rating");
        _db.exec("ALTER TABLE rating_new RENAME TO rating");
    });
}

namespace {

std::string offered_text(const std::vector<OfferedItem>& offered) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& item : offered)
        list.push_back({{"id", key_json(item.id)},
                        {"score", round4(item.score)},
                        {"wild", item.wild},
                        {"goto", item.is_goto}});
    return list.dump();
}

}  // namespace

std::int64_t Store::log_offer(const std::optional<library::TrackKey>& from_id,
                              const std::vector<OfferedItem>& offered, const std::string& source) {
    Logged offer{0, _now_s(), from_id, offered, source, std::nullopt};
    {
        std::lock_guard<std::mutex> q(_queue_lock);
        if (_writer_running) {
            offer.offer_id = _next_offer_id++;
            const auto id = offer.offer_id;
            _queue.push_back(std::move(offer));
            _queue_wake.notify_one();
            return id;
        }
    }
    // No writer (a read-only or closed store): written now, so the failure reaches the caller.
    std::lock_guard<std::mutex> g(_m);
    return _insert_offer(offer);
}

// An offer logged for the writer has its id already. Another connection to the same file (the
// store of the Brain a library switch replaced) may have taken that id meanwhile: the offer then
// gets a row of its own, and its choice follows it there.
std::int64_t Store::_insert_offer(const Logged& offer) {
    auto insert = [&](bool with_id) {
        auto st = _db.prepare(with_id ? "INSERT INTO pick (at, from_id, offered, source, id) "
                                        "VALUES (?, ?, ?, ?, ?)"
                                      : "INSERT INTO pick (at, from_id, offered, source) "
                                        "VALUES (?, ?, ?, ?)");
        st.bind(1, offer.at);
        if (offer.from_id)
            bind_key(st, 2, *offer.from_id);
        else
            st.bind_null(2);
        st.bind(3, offered_text(offer.offered)).bind(4, offer.source);
        if (with_id) st.bind(5, offer.offer_id);
        st.step();
        return _db.last_insert_rowid();
    };
    if (offer.offer_id == 0) return insert(false);
    try {
        return insert(true);
    } catch (const core::SqliteError& e) {
        if ((e.code() & 0xff) != SQLITE_CONSTRAINT) throw;
        const auto row = insert(false);
        _moved_ids[offer.offer_id] = row;
        return row;
    }
}

void Store::log_choice(std::int64_t offer_id, const library::TrackKey& chosen_id) {
    {
        std::lock_guard<std::mutex> q(_queue_lock);
        if (_writer_running) {
            _queue.push_back({offer_id, 0, std::nullopt, {}, {}, chosen_id});
            _queue_wake.notify_one();
            return;
        }
    }
    std::lock_guard<std::mutex> g(_m);
    _record_choice(offer_id, chosen_id);
}

void Store::_record_choice(std::int64_t offer_id, const library::TrackKey& chosen_id) {
    std::string offered;
    {
        auto st = _db.prepare("SELECT offered FROM pick WHERE id = ?");
        st.bind(1, offer_id);
        if (!st.step()) return;
        offered = st.get_text(0);
    }
    std::optional<std::int64_t> rank;
    const auto list = nlohmann::json::parse(offered, nullptr, false);
    if (list.is_array()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& item = list[i];
            if (item.is_object() && item.contains("id") && same_id(item["id"], chosen_id)) {
                rank = static_cast<std::int64_t>(i + 1);
                break;
            }
        }
    }
    auto st = _db.prepare("UPDATE pick SET chosen_id = ?, chosen_rank = ? WHERE id = ?");
    bind_key(st, 1, chosen_id);
    st.bind(2, rank).bind(3, offer_id);
    st.step();
}

PickStats Store::pick_stats(std::optional<double> since) {
    flush();
    PickStats out;
    std::lock_guard<std::mutex> g(_m);
    auto st =
        _db.prepare("SELECT chosen_id, chosen_rank, offered FROM pick WHERE ? IS NULL OR at >= ?");
    std::optional<std::int64_t> from;
    if (since) from = static_cast<std::int64_t>(std::floor(*since));
    st.bind(1, from).bind(2, from);
    while (st.step()) {
        ++out.offers;
        if (st.is_null(0)) continue;
        ++out.taken;
        if (auto rank = st.opt_int(1); rank && *rank != 0) ++out.by_rank[*rank];
        const std::string chosen = st.get_text(0);
        const auto list = nlohmann::json::parse(st.get_text(2), nullptr, false);
        if (!list.is_array()) continue;
        for (const auto& item : list) {
            if (!item.is_object() || !item.contains("id") || id_text(item["id"]) != chosen)
                continue;
            if (flag(item, "wild")) ++out.wildcards_taken;
            if (flag(item, "goto")) ++out.gotos_taken;
        }
    }
    out.take_rate = out.offers ? static_cast<double>(out.taken) / out.offers : 0.0;
    return out;
}

void Store::rate(const library::TrackKey& track_id, const std::string& verdict,
                 const std::string& note) {
    flush();
    std::lock_guard<std::mutex> g(_m);
    auto st = _db.prepare(
        "INSERT INTO rating (track_id, verdict, at, note) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(track_id) DO UPDATE SET verdict = excluded.verdict, at = excluded.at, "
        "note = excluded.note");
    st.bind(1, track_id.text()).bind(2, verdict).bind(3, _now_s()).bind(4, note);
    st.step();
}

void Store::unrate(const library::TrackKey& track_id) {
    flush();
    std::lock_guard<std::mutex> g(_m);
    auto st = _db.prepare("DELETE FROM rating WHERE track_id = ?");
    st.bind(1, track_id.text());
    st.step();
}

std::map<std::string, std::string> Store::ratings() {
    flush();
    std::map<std::string, std::string> out;
    std::lock_guard<std::mutex> g(_m);
    auto st = _db.prepare("SELECT track_id, verdict FROM rating");
    while (st.step()) out[st.get_text("track_id")] = st.get_text("verdict");
    return out;
}

std::map<std::string, std::int64_t> Store::rating_counts() {
    flush();
    std::map<std::string, std::int64_t> out;
    std::lock_guard<std::mutex> g(_m);
    auto st = _db.prepare("SELECT verdict, COUNT(*) AS n FROM rating GROUP BY verdict");
    while (st.step()) out[st.get_text("verdict")] = st.get_int("n");
    return out;
}

void Store::put(const std::string& name, const nlohmann::json& value) {
    flush();
    const std::string text = value.dump();
    std::lock_guard<std::mutex> g(_m);
    auto st = _db.prepare(
        "INSERT INTO kv (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    st.bind(1, _ns(name)).bind(2, text);
    st.step();
}

std::optional<nlohmann::json> Store::get(const std::string& name,
                                         std::optional<nlohmann::json> fallback) {
    flush();
    std::string text;
    {
        std::lock_guard<std::mutex> g(_m);
        auto st = _db.prepare("SELECT v FROM kv WHERE k = ?");
        st.bind(1, _ns(name));
        if (!st.step()) return fallback;
        text = st.get_text(0);
    }
    if (text.empty()) return fallback;
    return nlohmann::json::parse(text);
}

void Store::close() {
    _stop_writer();
    std::lock_guard<std::mutex> g(_m);
    _db.close();
}

}  // namespace tavelo::learn
