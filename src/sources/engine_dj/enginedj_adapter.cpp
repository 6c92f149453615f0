#include "sources/engine_dj/enginedj_adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "library/history_entry.h"
#include "library/normalize.h"
#include "library/userdirs.h"

namespace tavelo::engine_dj {
namespace fs = std::filesystem;

namespace {

constexpr int KEY_COUNT = 24;
// Threads that look at the tracks' files (each look waits on the file system, which may be a
// slow drive); one per 2,048 files up to this.
constexpr std::size_t FILE_LOOK_THREADS = 4;
// A playlist deeper than this is taken for a loop in the parent chain.
constexpr int MAX_PLAYLIST_DEPTH = 32;

bool _is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && !ec;
}

// Python-style truthiness of a column: NULL, 0 and "" are false.
bool _truthy(const core::Stmt& row, int i) {
    switch (row.type(i)) {
        case SQLITE_NULL:
            return false;
        case SQLITE_INTEGER:
            return row.get_int(i) != 0;
        case SQLITE_FLOAT:
            return row.get_double(i) != 0.0;
        default:
            return !row.get_text(i).empty();
    }
}

std::optional<double> _nonzero(const core::Stmt& row, int i) {
    if (row.is_null(i)) return std::nullopt;
    double v = row.get_double(i);
    if (v == 0.0 || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Engine keeps the analysed tempo at full precision (124.99596...); tempos are two decimals
// everywhere else in the program.
std::optional<double> _tempo(const core::Stmt& row, int i) {
    auto v = _nonzero(row, i);
    return v ? std::optional<double>(library::round_bpm(*v)) : std::nullopt;
}

// Lengths are rounded to the nearest second, halves to even (241.5 -> 242, 240.5 -> 240).
std::optional<std::int64_t> _rounded_seconds(const core::Stmt& row, int i) {
    auto v = _nonzero(row, i);
    if (!v) return std::nullopt;
    return library::whole_number(*v);
}

bool _has(const std::vector<std::string>& columns, std::string_view name) {
    for (const auto& c : columns)
        if (c == name) return true;
    return false;
}

fs::path _resolved(const fs::path& p) {
    std::error_code ec;
    fs::path joined = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    fs::path resolved = fs::weakly_canonical(joined, ec);
    return ec ? joined.lexically_normal() : resolved;
}

// Stored paths made absolute with ".." resolved and symbolic links followed, as realpath does.
// Resolving a whole path costs a system call per component, so each folder is resolved once
// and only the file itself is looked at per track (when it is a link it is resolved whole).
// That one look also says whether the file is there, which the attached-drive check then uses
// instead of looking again. The looks run after the rows are read, on a few threads, each look
// relative to its folder opened once, so the kernel does not walk the whole path every time.
class FilePaths {
  public:
    explicit FilePaths(const fs::path& library) : _library(library.string()) {
        if (_library.empty() || _library.back() != '/') _library.push_back('/');
    }

    // The path of a stored one with its folder resolved. For a file still to be looked at,
    // `look` is set and `folder` and `name_at` say where its folder and name are.
    std::string operator()(const std::string& stored, bool& look, std::int32_t& folder,
                           std::size_t& name_at) {
        look = false;
        std::string joined = !stored.empty() && stored.front() == '/' ? stored : _library + stored;
        const std::size_t slash = joined.rfind('/');
        const std::string_view name = std::string_view(joined).substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return _resolved(joined).string();
        auto [it, fresh] = _folder_ids.try_emplace(joined.substr(0, slash == 0 ? 1 : slash),
                                                   static_cast<std::int32_t>(_folders.size()));
        if (fresh) {
            std::string resolved = _resolved(it->first).string();
            if (resolved.empty() || resolved.back() != '/') resolved.push_back('/');
            _folders.push_back(std::move(resolved));
        }
        look = true;
        folder = it->second;
        const std::string& base = _folders[static_cast<std::size_t>(folder)];
        name_at = base.size();
        return base + std::string(name);
    }

    struct Look {
        std::int32_t folder;
        std::size_t name_at;  // where the file name starts in the track's path
        std::size_t track;    // index into the tracks
    };

    // Looks at each file of `looks`: a link is resolved whole, otherwise whether the file is
    // there is noted.
    void look(std::vector<EngineRawTrack>& out, std::vector<Look>& looks) const {
        std::stable_sort(looks.begin(), looks.end(),
                         [](const Look& a, const Look& b) { return a.folder < b.folder; });
        const std::size_t threads =
            std::min<std::size_t>(FILE_LOOK_THREADS, looks.size() / 2048 + 1);
        auto run = [&](std::size_t from, std::size_t to) {
            std::int32_t open_folder = -1;
            int dir = -1;
            for (std::size_t j = from; j < to; ++j) {
                const Look& l = looks[j];
                if (l.folder != open_folder) {
                    if (dir >= 0) ::close(dir);
                    open_folder = l.folder;
                    dir = ::open(_folders[static_cast<std::size_t>(l.folder)].c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                }
                _look_one(out[l.track], dir, l.name_at);
            }
            if (dir >= 0) ::close(dir);
        };
        std::vector<std::thread> pool;
        const std::size_t chunk = (looks.size() + threads - 1) / threads;
        for (std::size_t k = 1; k < threads; ++k)
            pool.emplace_back(run, std::min(k * chunk, looks.size()),
                              std::min((k + 1) * chunk, looks.size()));
        run(0, std::min(chunk, looks.size()));
        for (auto& th : pool) th.join();
    }

  private:
    // `dir`: the file's folder opened, or -1 when it could not be (then the whole path).
    static void _look_one(EngineRawTrack& t, int dir, std::size_t name_at) {
        struct stat st;
        const char* path = t.file_path->c_str();
        const int rc = dir >= 0 ? ::fstatat(dir, path + name_at, &st, AT_SYMLINK_NOFOLLOW)
                                : ::lstat(path, &st);
        if (rc == 0) {
            if (S_ISLNK(st.st_mode))
                t.file_path = _resolved(*t.file_path).string();
            else
                t.file_found = true;
        } else if (errno == ENOENT || errno == ENOTDIR) {
            t.file_found = false;
        }
    }

    std::string _library;                                       // ends in "/"
    std::unordered_map<std::string, std::int32_t> _folder_ids;  // joined folder -> id
    std::vector<std::string> _folders;                          // resolved, "/" at the end
};

}  // namespace

std::string camelot_for(std::optional<double> key_index) {
    if (!key_index || !std::isfinite(*key_index)) return {};
    double k = std::trunc(*key_index);
    if (k < 0 || k >= KEY_COUNT) return {};
    int n = static_cast<int>(k);
    return std::to_string((7 + n / 2) % 12 + 1) + (n % 2 == 0 ? "B" : "A");
}

std::string camelot_for(std::string_view key_text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!key_text.empty() && blank(key_text.front())) key_text.remove_prefix(1);
    while (!key_text.empty() && blank(key_text.back())) key_text.remove_suffix(1);
    if (!key_text.empty() && key_text.front() == '+') key_text.remove_prefix(1);
    long long v = 0;
    auto [end, err] = std::from_chars(key_text.data(), key_text.data() + key_text.size(), v);
    if (key_text.empty() || err != std::errc() || end != key_text.data() + key_text.size())
        return {};
    return camelot_for(static_cast<double>(v));
}

std::string camelot_for(const core::Stmt& row, int column) {
    switch (row.type(column)) {
        case SQLITE_NULL:
            return {};
        case SQLITE_INTEGER:
            return camelot_for(static_cast<double>(row.get_int(column)));
        case SQLITE_FLOAT:
            return camelot_for(row.get_double(column));
        case SQLITE_TEXT:
            return camelot_for(std::string_view(row.get_text(column)));
        default:
            return {};
    }
}

std::string EngineRawTrack::track_id() const {
    return library::make_track_id(artist, title, duration_s);
}

std::int64_t EngineHistoryEntry::duration() const {
    if (!end_time) return 0;
    return library::whole_seconds_between(start_time, *end_time);
}

std::string EngineHistoryEntry::display() const { return library::display_of(artist, title); }

std::vector<fs::path> default_library_dirs() {
    std::vector<fs::path> out;
    for (const auto& music : library::user_folder("Music"))
        out.push_back(music / LIBRARY_FOLDER_NAME);
    return out;
}

std::optional<std::string> discover_db_path(const std::optional<std::string>& override_path) {
    std::vector<fs::path> candidates;
    if (override_path) {
        fs::path p(*override_path);
        candidates = {p, p / LIBRARY_DB_NAME, p / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME,
                      p / LIBRARY_FOLDER_NAME / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME};
    } else {
        for (const auto& dir : default_library_dirs())
            candidates.push_back(dir / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME);
    }
    for (const auto& c : candidates)
        if (c.filename() == LIBRARY_DB_NAME && _is_file(c)) return c.string();
    return std::nullopt;
}

core::Db open_db(const std::string& path) {
    return core::Db(core::file_uri(path, "mode=ro"), core::Db::Mode::ReadOnly);
}

OldLibraryLayout::OldLibraryLayout(const std::string& db_path)
    : std::runtime_error(db_path + ": " + OLD_LAYOUT_MESSAGE) {}

void check_layout(core::Db& db, const std::string& db_path) {
    if (db.has_table("MetaData") && !_has(db.table_columns("Track"), "artist"))
        throw OldLibraryLayout(db_path);
}

fs::path library_dir(const std::string& db_path) {
    return fs::path(db_path).parent_path().parent_path();
}

std::vector<EngineRawTrack> iter_tracks(core::Db& db, const std::optional<std::string>& db_path,
                                        bool include_streaming) {
    const auto columns = db.table_columns("Track");
    const std::string bpm = _has(columns, "bpmAnalyzed") ? "COALESCE(bpmAnalyzed, bpm)" : "bpm";
    const std::string stream = _has(columns, "streamingSource") ? "streamingSource" : "NULL";
    const std::string uri = _has(columns, "uri") ? "uri" : "NULL";
    auto q = db.prepare("SELECT id, artist, title, genre, " + bpm + " AS bpm, key, length, path, " +
                        stream + " AS stream, " + uri + " AS uri FROM Track");
    enum { ID, ARTIST, TITLE, GENRE, BPM, KEY, LENGTH, PATH, STREAM, URI };
    std::optional<FilePaths> file_path;
    if (db_path) file_path.emplace(library_dir(*db_path));

    std::vector<EngineRawTrack> out;
    std::vector<FilePaths::Look> to_look;
    while (q.step()) {
        std::string title = q.get_text(TITLE);
        if (title.empty()) continue;
        const bool streaming = _truthy(q, STREAM) || _truthy(q, URI);
        if (streaming && !include_streaming) continue;
        EngineRawTrack t;
        t.id = q.get_int(ID);
        t.artist = q.get_text(ARTIST);
        t.title = std::move(title);
        t.genre = q.get_text(GENRE);
        t.bpm = _tempo(q, BPM);
        t.camelot = camelot_for(q, KEY);
        t.duration_s = _rounded_seconds(q, LENGTH);
        t.is_streaming = streaming;
        std::string path = q.get_text(PATH);
        bool look = false;
        FilePaths::Look l{};
        if (!streaming && !path.empty() && file_path)
            t.file_path = (*file_path)(path, look, l.folder, l.name_at);
        if (look) {
            l.track = out.size();
            to_look.push_back(l);
        }
        out.push_back(std::move(t));
    }
    if (file_path) file_path->look(out, to_look);
    return out;
}

namespace {

struct PlaylistRow {
    std::string title;
    std::optional<std::int64_t> parent;
};

std::string _full_name(const std::unordered_map<std::int64_t, PlaylistRow>& rows, std::int64_t id,
                       int depth) {
    auto it = rows.find(id);
    if (it == rows.end() || depth > MAX_PLAYLIST_DEPTH) return {};
    const auto& row = it->second;
    std::string parent;
    if (row.parent && *row.parent != 0) parent = _full_name(rows, *row.parent, depth + 1);
    return parent.empty() ? row.title : parent + "/" + row.title;
}

}  // namespace

std::vector<EngineCrate> iter_crates(core::Db& db) {
    std::vector<std::int64_t> order;
    std::unordered_map<std::int64_t, PlaylistRow> rows;
    auto lists = db.prepare("SELECT id, title, parentListId FROM Playlist ORDER BY id");
    while (lists.step()) {
        const std::int64_t id = lists.get_int(0);
        order.push_back(id);
        rows[id] = PlaylistRow{lists.get_text(1), lists.opt_int(2)};
    }
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> members;
    auto entries = db.prepare("SELECT listId, trackId FROM PlaylistEntity ORDER BY id");
    while (entries.step()) members[entries.get_int(0)].push_back(entries.get_int(1));

    std::vector<EngineCrate> out;
    out.reserve(order.size());
    for (std::int64_t id : order) {
        EngineCrate c;
        c.id = id;
        c.name = rows[id].title;
        c.full_name = _full_name(rows, id, 0);
        if (auto m = members.find(id); m != members.end()) c.track_ids = m->second;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<EngineHistoryEntry> history_entries(const std::optional<std::string>& hm_db_path) {
    if (!hm_db_path || !_is_file(*hm_db_path)) return {};
    core::Db db = open_db(*hm_db_path);
    const std::string bpm =
        _has(db.table_columns("Track"), "bpmAnalyzed") ? "COALESCE(t.bpmAnalyzed, t.bpm)" : "t.bpm";
    auto q = db.prepare(
        "SELECT h.listId, h.startTime, t.artist, t.title, t.genre, t.key, t.length, " + bpm +
        " AS bpm, hl.timezone, hl.originDriveName FROM HistorylistEntity h JOIN Track t ON t.id "
        "= h.trackId LEFT JOIN Historylist hl ON hl.id = h.listId ORDER BY h.listId, h.startTime");
    enum { LIST, START, ARTIST, TITLE, GENRE, KEY, LENGTH, BPM, TZ, DRIVE };

    // One pass: each row closes the previous one of its list, titled or not.
    std::vector<EngineHistoryEntry> out;
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t open = NONE;  // index in `out` of the entry waiting for its end time
    std::string open_list;
    while (q.step()) {
        const std::string list = q.get_text(LIST);
        const double start = q.opt_double(START).value_or(0.0);
        if (open != NONE && open_list == list && start != 0.0) out[open].end_time = start;
        open = NONE;
        std::string title = q.get_text(TITLE);
        if (title.empty()) continue;
        EngineHistoryEntry e;
        e.artist = q.get_text(ARTIST);
        e.title = std::move(title);
        e.genre = q.get_text(GENRE);
        e.key = camelot_for(q, KEY);
        e.bpm = _tempo(q, BPM);
        e.session_id = list;
        e.start_time = start;
        e.duration_s = _rounded_seconds(q, LENGTH);
        e.timezone = q.get_text(TZ);
        e.drive = q.get_text(DRIVE);
        e.track_id = library::make_track_id(e.artist, e.title, e.duration_s);
        e.match_key = library::make_match_key(e.artist, e.title);
        out.push_back(std::move(e));
        open = out.size() - 1;
        open_list = list;
    }
    return out;
}

}  // namespace tavelo::engine_dj
