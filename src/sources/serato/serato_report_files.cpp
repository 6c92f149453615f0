// The file-writing reports (the dump and the export with its gzip copy) and the history list.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "core/atomic_file.h"
#include "core/gzip.h"
#include "sources/serato/report_json.h"
#include "sources/serato/report_text.h"
#include "sources/serato/report_tracks.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace tavelo::serato {
namespace {

using namespace report_text;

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
void _time(JsonWriter& w, const std::optional<double>& v) {
    if (v && std::isfinite(*v) && std::fabs(*v) < 9e15 && *v == std::floor(*v))
        w.value(static_cast<std::int64_t>(*v));
    else
        w.value(v);
}

void _text_or_null(JsonWriter& w, std::string_view s) {
    if (s.empty())
        w.null();
    else
        w.value(s);
}

void _id(JsonWriter& w, const library::TrackKey& k) {
    if (k.is_int())
        w.value(k.as_int());
    else
        w.value(k.as_text());
}

void _session(JsonWriter& w, const HistorySession& s) {
    w.begin_object().field("id", s.id).field("name", s.name).key("start_time");
    _time(w, s.start_time);
    w.key("end_time");
    _time(w, s.end_time);
    w.end_object();
}

void _history(JsonWriter& w, const library::HistoryEntry& h) {
    w.begin_object().key("history_id");
    _id(w, h.history_id);
    w.key("session_id");
    _id(w, h.session_id);
    w.field("track_id", h.track_id).field("match_key", h.match_key).field("artist", h.artist);
    w.field("title", h.title).field("genre", h.genre).key("key");
    _text_or_null(w, h.camelot);
    w.field("bpm", h.bpm).field("bpm_alt", h.bpm_alt).field("bpm_ambiguous", h.bpm_ambiguous);
    w.field("deck", h.deck).key("start_time");
    _time(w, h.start_time);
    w.key("end_time");
    _time(w, h.end_time);
    w.field("played", h.played).end_object();
}

void _export_row(JsonWriter& w, const Track& t) {
    w.begin_object().field("id", t.track_id()).field("mk", t.match_key());
    w.field("ar", t.artist).field("ti", t.title).key("al");
    _text_or_null(w, t.album());
    w.key("ge");
    _text_or_null(w, t.genre);
    w.key("la");
    _text_or_null(w, t.label());
    w.field("k", t.key()).field("b", t.bpm).field("ba", t.bpm_alt);
    w.field("bq", t.bpm_ambiguous ? 1 : 0).field("d", t.duration_s).field("sz", t.file_size());
    w.field("pc", t.play_count).field("ta", t.time_added()).key("loc");
    if (!t.locations.empty()) {
        w.value(t.locations);
    } else {
        w.begin_array().value(t.location_id()).end_array();
    }
    w.field("cp", t.copies).field("ph", short_sha256(t.portable_id())).end_object();
}

void _dump_row(JsonWriter& w, const Track& t) {
    w.begin_object().field("track_id", t.track_id()).field("serato_asset_id", t.serato_asset_id);
    w.field("portable_id", t.portable_id()).field("location_id", t.location_id());
    w.field("artist", t.artist).field("title", t.title).field("album", t.album());
    w.field("genre", t.genre).field("label", t.label()).field("key_raw", t.key_raw());
    w.field("key", t.key()).field("bpm", t.bpm).field("bpm_raw", t.bpm_raw());
    w.field("bpm_alt", t.bpm_alt).field("bpm_ambiguous", t.bpm_ambiguous);
    w.field("duration_s", t.duration_s).field("file_size", t.file_size());
    w.field("play_count", t.play_count).field("time_added", t.time_added());
    w.field("is_streaming", t.is_streaming).field("space_id", t.space_id());
    w.field("match_key", t.match_key()).field("locations", t.locations);
    w.field("copies", t.copies).field("key_conflict", t.key_conflict);
    w.field("bpm_conflict", t.bpm_conflict).field("crates", t.crates);
    w.field("merged_asset_ids", t.merged_asset_ids).end_object();
}

// JSON text is handed on in pieces of about this size.
constexpr std::size_t JSON_PIECE_BYTES = 256 * 1024;

// The rows of the array `w` holds open (two levels deep), one per track as `row` writes it, made
// in blocks on a few threads and handed to `sink` in order, a wave of a few blocks per thread at a
// time: this thread hands on one wave while the others make the next, so that only two waves are
// held.
constexpr std::size_t ROWS_PER_BLOCK = 256;

template <class Row, class Sink>
void _rows(JsonWriter& w, int indent, const std::vector<std::shared_ptr<Track>>& tracks, Row row,
           Sink sink) {
    const std::size_t blocks = (tracks.size() + ROWS_PER_BLOCK - 1) / ROWS_PER_BLOCK;
    if (blocks == 0) return;
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    const std::size_t wave = std::size_t{threads} * 4;
    const std::size_t waves = (blocks + wave - 1) / wave;
    auto size_of = [&](std::size_t k) { return std::min(wave, blocks - k * wave); };
    std::vector<std::string> texts[2] = {std::vector<std::string>(wave),
                                         std::vector<std::string>(wave)};
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&](std::size_t k) {
        std::vector<std::string>& out = texts[k % 2];
        try {
            for (std::size_t i; (i = next++) < size_of(k);) {
                const std::size_t b = k * wave + i;
                out[i].clear();
                JsonWriter part(out[i], indent, 2, b > 0);
                const std::size_t end = std::min(tracks.size(), (b + 1) * ROWS_PER_BLOCK);
                for (std::size_t t = b * ROWS_PER_BLOCK; t < end; ++t) row(part, *tracks[t]);
            }
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    // However this returns or throws, the threads are joined before what they use goes.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{pool};
    auto start = [&](std::size_t k, unsigned helpers) {
        next = 0;
        for (std::size_t t = 0; t < std::min<std::size_t>(helpers, size_of(k)); ++t)
            pool.emplace_back(work, k);
    };
    auto join = [&] {
        for (auto& t : pool) t.join();
        pool.clear();
        if (failure) std::rethrow_exception(failure);
    };
    start(0, threads - 1);
    work(0);
    join();
    for (std::size_t k = 0; k < waves; ++k) {
        if (k + 1 < waves) start(k + 1, threads);
        for (std::size_t i = 0; i < size_of(k); ++i) sink(texts[k % 2][i]);
        join();
    }
    w.spliced();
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
        throw ReportError("refusing to write " + file.string() +
                          ": it lies inside Serato's own "
                          "folder " +
                          serato_folder->string() + ". Choose a file elsewhere.");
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
            << rjust(h.camelot.empty() ? "?" : h.camelot, 4) << "  " << ljust(cut(h.artist, 26), 26)
            << " - " << cut(h.title, 38) << "\n";
    }
    out << "\n(? = tempo is ambiguous; bpm_alt holds the other reading)\n";
}

void dump_json(const std::optional<std::string>& path, const std::filesystem::path& file,
               std::ostream& out) {
    const std::string db = _found_or_throw(path);
    refuse_serato_output(file, db);
    auto lib = SeratoLibrary::open(db);
    const auto tracks = lib.track_ptrs();
    // The text goes out piece by piece: a dump is about 900 bytes a track, more than the
    // tracks themselves take in memory.
    core::AtomicFileWriter file_out(file);
    std::string text;
    JsonWriter w(text, 2);
    w.begin_object().field("source", "serato");
    w.field("generated_at", static_cast<std::int64_t>(std::time(nullptr)));
    w.field("platform", _system_name()).field("read_mode", lib.mode());
    w.field("track_count", tracks.size()).key("tracks").begin_array();
    file_out.write(text);
    text.clear();
    _rows(w, 2, tracks, _dump_row, [&](const std::string& part) { file_out.write(part); });
    w.end_array().end_object();
    file_out.write(text);
    file_out.commit();
    out << "wrote " << sep(static_cast<std::int64_t>(tracks.size())) << " tracks to "
        << file.string() << " (" << sep(static_cast<std::int64_t>(file_out.size())) << " bytes)\n";
}

void export_payload(const std::optional<std::string>& path, const std::filesystem::path& file,
                    bool connected_only, std::ostream& out) {
    const std::string db = _found_or_throw(path);
    refuse_serato_output(file, db);
    refuse_serato_output(_gz_path(file), db);
    auto lib = SeratoLibrary::open(db);
    TrackQuery q;
    q.connected_only = connected_only;
    // A command that ends reads a large table on up to 8 connections of 12,500 rows or more
    // each: at 100k the export's read is then about a quarter shorter. The service's build
    // keeps at most 4, because each reader thread leaves heap that the service holds for its
    // life (with 8, a service on 100k tracks starts about 15% sooner but holds 9 MiB more).
    q.most_readers = EXPORT_READERS;
    q.rows_per_reader = EXPORT_ROWS_PER_READER;
    // The tracks are read on connections of their own while the history is read and written.
    auto reading = report_tracks::read_aside(lib, q);
    const auto sessions = lib.sessions();
    const auto history = lib.history();
    const auto version = lib.app_version();
    const std::string machine = _machine_id();

    // The text goes to the file and to the compressor piece by piece; the compressor works on
    // the machine's other cores while the rows are written, and its output goes to its file as
    // it comes.
    core::AtomicFileWriter raw_out(file);
    core::AtomicFileWriter gz_file(_gz_path(file));
    core::GzipWriter gz_out(9, std::max(1u, std::thread::hardware_concurrency()),
                            [&](std::string_view bytes) { gz_file.write(bytes); });
    std::string text;
    text.reserve(JSON_PIECE_BYTES + 64 * 1024);
    auto pass_on = [&](std::size_t at_least) {
        if (text.size() < at_least) return;
        raw_out.write(text);
        gz_out.write(text);
        text.clear();
    };
    JsonWriter w(text, -1);
    w.begin_object().field("schema", 1).field("source", "serato").field("source_version", version);
    w.field("platform", _system_name()).field("machine_id", machine);
    w.field("generated_at", static_cast<std::int64_t>(std::time(nullptr)));
    w.field("read_mode", lib.mode()).key("sessions").begin_array();
    for (const auto& s : sessions) _session(w, s);
    w.end_array().key("history").begin_array();
    for (const auto& h : history) {
        _history(w, h);
        pass_on(JSON_PIECE_BYTES);
    }
    pass_on(0);
    auto tracks = reading.get();
    w.end_array().field("track_count", tracks.size()).key("tracks").begin_array();
    pass_on(0);
    _rows(w, -1, tracks, _export_row, [&](const std::string& part) {
        raw_out.write(part);
        gz_out.write(part);
    });
    w.end_array().end_object();
    pass_on(0);
    const auto n = static_cast<std::int64_t>(tracks.size());
    // The raw file is flushed and put in place, and the tracks let go, while the last chunks
    // are compressed and their file flushed; the gzip copy is put in place after the raw file.
    const std::uint64_t raw_size = raw_out.size();
    std::exception_ptr raw_failed;
    std::thread flushing([&raw_out, &raw_failed, done = std::move(tracks)]() mutable {
        try {
            raw_out.commit();
        } catch (...) {
            raw_failed = std::current_exception();
        }
        done.clear();
    });
    std::exception_ptr gz_failed;
    try {
        gz_out.finish();
        gz_file.flush();
    } catch (...) {
        gz_failed = std::current_exception();
    }
    flushing.join();
    if (raw_failed) std::rethrow_exception(raw_failed);
    if (gz_failed) std::rethrow_exception(gz_failed);
    gz_file.commit();
    const std::uint64_t gz_size = gz_out.size();

    const double per = static_cast<double>(std::max<std::int64_t>(1, n));
    out << "tracks       : " << sep(n) << "\n";
    out << "sessions     : " << sessions.size() << "\n";
    out << "history      : " << history.size() << "\n";
    out << "machine_id   : " << machine << "\n";
    out << "raw          : " << file.string() << "  (" << sep(static_cast<std::int64_t>(raw_size))
        << " bytes)\n";
    out << "gzipped      : " << _gz_path(file).string() << "  ("
        << sep(static_cast<std::int64_t>(gz_size)) << " bytes)\n";
    out << "per track    : " << std::llround(static_cast<double>(raw_size) / per) << " bytes raw, "
        << std::llround(static_cast<double>(gz_size) / per) << " gzipped\n";
}

}  // namespace tavelo::serato
