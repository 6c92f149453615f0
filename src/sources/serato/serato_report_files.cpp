// The file-writing reports (the dump and the export with its gzip copy) and the history list.
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "sources/serato/report_text.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace tavelo::serato {
namespace {

using namespace report_text;
using OJson = nlohmann::ordered_json;

std::string _system_name() {
    utsname u{};
    return uname(&u) == 0 ? u.sysname : "?";
}

std::string _machine_id() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "?";
    return short_sha256(host);
}

// Whole-valued times stay integers, as Serato stores them.
OJson _number(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return nullptr;
    if (std::fabs(*v) < 9e15 && *v == std::floor(*v)) return static_cast<std::int64_t>(*v);
    return *v;
}

template <class T>
OJson _opt(const std::optional<T>& v) {
    return v ? OJson(*v) : OJson(nullptr);
}

OJson _text_or_null(const std::string& s) { return s.empty() ? OJson(nullptr) : OJson(s); }

OJson _session(const HistorySession& s) {
    return OJson{{"id", s.id},
                 {"name", s.name},
                 {"start_time", _number(s.start_time)},
                 {"end_time", _number(s.end_time)}};
}

OJson _history(const library::HistoryEntry& h) {
    return OJson{{"history_id", h.history_id.is_int() ? OJson(h.history_id.as_int())
                                                      : OJson(h.history_id.text())},
                 {"session_id", h.session_id.is_int() ? OJson(h.session_id.as_int())
                                                      : OJson(h.session_id.text())},
                 {"track_id", h.track_id},
                 {"match_key", h.match_key},
                 {"artist", h.artist},
                 {"title", h.title},
                 {"genre", h.genre},
                 {"key", _text_or_null(h.camelot)},
                 {"bpm", _opt(h.bpm)},
                 {"bpm_alt", _opt(h.bpm_alt)},
                 {"bpm_ambiguous", h.bpm_ambiguous},
                 {"deck", h.deck},
                 {"start_time", _number(h.start_time)},
                 {"end_time", _number(h.end_time)},
                 {"played", h.played}};
}

OJson _export_row(const Track& t) {
    OJson loc = OJson::array();
    if (!t.locations.empty()) {
        for (auto l : t.locations) loc.push_back(l);
    } else {
        loc.push_back(_opt(t.location_id));
    }
    return OJson{{"id", t.track_id()},
                 {"mk", t.match_key()},
                 {"ar", t.artist},
                 {"ti", t.title},
                 {"al", _text_or_null(t.album)},
                 {"ge", _text_or_null(t.genre)},
                 {"la", _text_or_null(t.label)},
                 {"k", _opt(t.key)},
                 {"b", _opt(t.bpm)},
                 {"ba", _opt(t.bpm_alt)},
                 {"bq", t.bpm_ambiguous ? 1 : 0},
                 {"d", _opt(t.duration_s)},
                 {"sz", _opt(t.file_size)},
                 {"pc", t.play_count},
                 {"ta", _opt(t.time_added)},
                 {"loc", loc},
                 {"cp", t.copies},
                 {"ph", short_sha256(t.portable_id)}};
}

OJson _dump_row(const Track& t) {
    return OJson{{"track_id", t.track_id()},
                 {"serato_asset_id", t.serato_asset_id},
                 {"portable_id", t.portable_id},
                 {"location_id", _opt(t.location_id)},
                 {"artist", t.artist},
                 {"title", t.title},
                 {"album", t.album},
                 {"genre", t.genre},
                 {"label", t.label},
                 {"key_raw", t.key_raw},
                 {"key", _opt(t.key)},
                 {"bpm", _opt(t.bpm)},
                 {"bpm_raw", _opt(t.bpm_raw)},
                 {"bpm_alt", _opt(t.bpm_alt)},
                 {"bpm_ambiguous", t.bpm_ambiguous},
                 {"duration_s", _opt(t.duration_s)},
                 {"file_size", _opt(t.file_size)},
                 {"play_count", t.play_count},
                 {"time_added", _opt(t.time_added)},
                 {"is_streaming", t.is_streaming},
                 {"space_id", _opt(t.space_id)},
                 {"match_key", t.match_key()},
                 {"locations", t.locations},
                 {"copies", t.copies},
                 {"key_conflict", t.key_conflict},
                 {"bpm_conflict", t.bpm_conflict},
                 {"crates", t.crates},
                 {"merged_asset_ids", t.merged_asset_ids}};
}

// gzip (a header and trailer around deflate) at compression level 9.
std::string _gzip(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ReportError("could not start gzip compression");
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw ReportError("gzip compression failed");
    return out;
}

std::string _found_or_throw(const std::optional<std::string>& path) {
    auto found = master_db_path(path);
    if (!found) throw NotFound(NOT_FOUND_MESSAGE);
    return *found;
}

std::filesystem::path _gz_path(const std::filesystem::path& file) {
    return std::filesystem::path(file.string() + ".gz");
}

}  // namespace

void refuse_serato_output(const std::filesystem::path& file, const std::string& db_path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(fs::absolute(file, ec), ec);
    const fs::path db = fs::weakly_canonical(fs::absolute(db_path, ec), ec);
    const std::string name = target.filename().string();
    const std::string db_name = db.filename().string();
    const bool same_folder = target.parent_path() == db.parent_path();
    // The database and the files SQLite keeps beside it.
    bool database = target == db;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        database = database || (same_folder && name == db_name + suffix);
    // Anything below a folder named "_Serato_" is Serato's own.
    std::optional<fs::path> serato_folder;
    for (fs::path p = target.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        if (p.filename() == "_Serato_") serato_folder = p;
    if (database)
        throw ReportError("refusing to write " + file.string() +
                          ": that is Serato's database. Choose a file elsewhere.");
    if (serato_folder)
        throw ReportError("refusing to write " + file.string() + ": it lies inside Serato's own "
                          "folder " + serato_folder->string() + ". Choose a file elsewhere.");
}

void show_history(const std::optional<std::string>& path, std::ostream& out, int n) {
    auto lib = SeratoLibrary::open(_found_or_throw(path));
    const auto history = lib.history();
    const std::size_t shown = std::min<std::size_t>(history.size(), static_cast<std::size_t>(n));
    out << history.size() << " history entries, showing last " << shown << ":\n\n";
    for (std::size_t i = history.size() - shown; i < history.size(); ++i) {
        const auto& h = history[i];
        out << "  [" << local_time(h.start_time, DATE_TIME) << "] s"
            << ljust(h.session_id.text(), 3) << " d" << ljust(h.deck, 2) << " "
            << rjust(fixed(h.bpm, 1), 6) << (h.bpm_ambiguous ? "?" : " ") << " "
            << rjust(h.camelot.empty() ? "?" : h.camelot, 4) << "  "
            << ljust(cut(h.artist, 26), 26) << " - " << cut(h.title, 38) << "\n";
    }
    out << "\n(? = tempo is ambiguous; bpm_alt holds the other reading)\n";
}

void dump_json(const std::optional<std::string>& path, const std::filesystem::path& file,
               std::ostream& out) {
    const std::string db = _found_or_throw(path);
    refuse_serato_output(file, db);
    auto lib = SeratoLibrary::open(db);
    const auto tracks = lib.tracks();
    OJson rows = OJson::array();
    for (const auto& t : tracks) rows.push_back(_dump_row(t));
    OJson doc{{"source", "serato"},
              {"generated_at", static_cast<std::int64_t>(std::time(nullptr))},
              {"platform", _system_name()},
              {"read_mode", lib.mode()},
              {"track_count", tracks.size()},
              {"tracks", std::move(rows)}};
    const std::string text = doc.dump(2, ' ', true);
    core::write_file_atomic(file, text);
    out << "wrote " << sep(static_cast<std::int64_t>(tracks.size())) << " tracks to "
        << file.string() << " (" << sep(static_cast<std::int64_t>(text.size())) << " bytes)\n";
}

void export_payload(const std::optional<std::string>& path, const std::filesystem::path& file,
                    bool connected_only, std::ostream& out) {
    const std::string db = _found_or_throw(path);
    refuse_serato_output(file, db);
    refuse_serato_output(_gz_path(file), db);
    auto lib = SeratoLibrary::open(db);
    TrackQuery q;
    q.connected_only = connected_only;
    const auto tracks = lib.tracks(q);
    const auto sessions = lib.sessions();
    const auto history = lib.history();
    const auto version = lib.app_version();
    const std::string machine = _machine_id();

    OJson rows = OJson::array(), sess = OJson::array(), hist = OJson::array();
    for (const auto& t : tracks) rows.push_back(_export_row(t));
    for (const auto& s : sessions) sess.push_back(_session(s));
    for (const auto& h : history) hist.push_back(_history(h));
    OJson doc{{"schema", 1},
              {"source", "serato"},
              {"source_version", _opt(version)},
              {"platform", _system_name()},
              {"machine_id", machine},
              {"generated_at", static_cast<std::int64_t>(std::time(nullptr))},
              {"read_mode", lib.mode()},
              {"sessions", std::move(sess)},
              {"history", std::move(hist)},
              {"track_count", tracks.size()},
              {"tracks", std::move(rows)}};
    const std::string raw = doc.dump(-1, ' ', true);
    const std::string gz = _gzip(raw);
    core::write_file_atomic(file, raw);
    core::write_file_atomic(_gz_path(file), gz);

    const auto n = static_cast<std::int64_t>(tracks.size());
    const double per = static_cast<double>(std::max<std::int64_t>(1, n));
    out << "tracks       : " << sep(n) << "\n";
    out << "sessions     : " << sessions.size() << "\n";
    out << "history      : " << history.size() << "\n";
    out << "machine_id   : " << machine << "\n";
    out << "raw          : " << file.string() << "  ("
        << sep(static_cast<std::int64_t>(raw.size())) << " bytes)\n";
    out << "gzipped      : " << _gz_path(file).string() << "  ("
        << sep(static_cast<std::int64_t>(gz.size())) << " bytes)\n";
    out << "per track    : " << std::llround(static_cast<double>(raw.size()) / per)
        << " bytes raw, " << std::llround(static_cast<double>(gz.size()) / per)
        << " gzipped\n";
}

}  // namespace tavelo::serato
