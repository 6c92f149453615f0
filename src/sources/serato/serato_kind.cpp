// Serato as a library kind: master.sqlite is the library, its history tables are the play history
// and the decks' now playing, and a track that merges several copies answers for all their ids.
#include <charconv>
#include <cmath>
#include <filesystem>

#include "library/kind.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/history_bridge.h"
#include "sources/serato/library_report.h"
#include "sources/serato/serato_adapter.h"

namespace tavelo::sources {
namespace {

using library::KindContext;

constexpr const char* SETTLE_SETTING = "SERATO_SETTLE_S";
constexpr const char* NO_SERATO_LIBRARY =
    "No Serato library found. Pass the path to master.sqlite explicitly if your install is "
    "somewhere unusual.";

// The chosen path must exist; without one, Serato's standard location.
std::string _resolve_path(const KindContext& ctx) {
    if (ctx.path) {
        std::error_code ec;
        if (!std::filesystem::exists(*ctx.path, ec))
            throw library::NotFound("No such file: " + *ctx.path);
        return *ctx.path;
    }
    std::optional<std::string> found = serato::master_db_path();
    if (!found) throw library::NotFound(NO_SERATO_LIBRARY);
    return *found;
}

library::HistoryEntry _history_entry(const serato::Entry& e) {
    library::HistoryEntry h;
    h.history_id = e.id;
    h.session_id = e.session_id;
    h.track_id = e.track_id;
    h.match_key = e.match_key;
    h.artist = e.artist;
    h.title = e.title;
    h.genre = e.genre;
    h.camelot = e.key;
    h.key = e.key_raw;
    h.bpm = e.bpm;
    h.bpm_alt = e.bpm_alt;
    h.bpm_ambiguous = e.bpm_alt.has_value();
    h.deck = e.deck;
    h.start_time = static_cast<double>(e.start_time);
    if (e.end_time) h.end_time = static_cast<double>(*e.end_time);
    h.duration = e.duration();
    h.played = e.played;
    return h;
}

std::vector<library::HistoryEntry> _history(const KindContext&, const std::string& path) {
    std::vector<library::HistoryEntry> out;
    for (const auto& e : serato::all_entries(path)) out.push_back(_history_entry(e));
    return out;
}

// Every track of a Serato library is a serato::Track: the bridge builds them so, and the live
// lookup below makes its streaming tracks the same way.
void _merged_ids(const library::EngineTrack& t,
                 const std::function<void(const library::TrackKey&)>& visit) {
    for (auto id : static_cast<const serato::Track&>(t).merged_asset_ids) visit(id);
}

// Opening the history connection first makes a missing database a not-found failure at once,
// instead of a poller that silently finds nothing.
std::unique_ptr<library::NowPlayingPoller> _open(const KindContext&, const std::string& path) {
    serato::open_resilient(path);
    return std::make_unique<serato::NowPlaying>(path);
}

// A streaming track added since the library was built: every track of the database, not only
// those on connected drives.
library::TrackPtr _live_lookup(const KindContext&, const std::string& path,
                               const library::PlayEntry& e) {
    const std::string tid = e.track_id();
    const std::string mk = e.match_key();
    if (tid.empty() && mk.empty()) return nullptr;
    auto db = serato::SeratoLibrary::open(path);
    serato::TrackQuery q;
    q.include_streaming = true;
    q.include_missing = true;
    q.min_duration = 0;
    q.connected_only = false;
    for (auto& t : db.tracks(q)) {
        if (!t.is_streaming) continue;
        if ((!tid.empty() && t.track_id() == tid) || (!mk.empty() && t.match_key() == mk))
            return std::make_shared<serato::Track>(std::move(t));
    }
    return nullptr;
}

library::KindWatcher _watcher() {
    library::KindWatcher w;
    w.open = _open;
    w.live_lookup = _live_lookup;
    w.deck = [](const library::PlayEntry& e) { return e.deck(); };
    w.log = [](const library::PlayEntry& e) { return "  deck " + e.deck() + ": " + e.display(); };
    w.feeds_overlay = true;
    // Serato records a track the moment it is loaded on a deck, so a new entry waits.
    w.settle_s = [](const KindContext& ctx) {
        return library::parse_seconds(ctx.get(SETTLE_SETTING)).value_or(45.0);
    };
    return w;
}

library::KindDescriptor _describe() {
    library::KindDescriptor k;
    k.name = "serato";
    k.display_name = "Serato DJ";
    k.probe = [](const KindContext& ctx) { return serato::master_db_path(ctx.path).has_value(); };
    k.resolve_path = _resolve_path;
    k.search_places = [](const KindContext&) { return serato::master_db_places(); };
    k.library_file = "master.sqlite";
    // Serato DJ 4's library database, or the _Serato_ folder of Serato's own files (which the
    // service then asks to name the master.sqlite for).
    k.claims = [](const std::filesystem::path& p) {
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) return p.filename() == "_Serato_";
        return library::file_named(p, "master.sqlite") && library::is_sqlite_file(p);
    };
    k.claims_text = "Serato's master.sqlite or a _Serato_ folder";
    k.loading_line = "loading Serato library ...";
    k.build = [](const KindContext&, const std::string& path) {
        std::optional<std::string> chosen;
        if (!path.empty()) chosen = path;
        return std::unique_ptr<library::BridgedLibrary>(
            new library::BridgedLibrary(serato::build(chosen)));
    };
    k.history = _history;
    k.no_history_line = "no Serato play history found - nothing to learn from yet";
    k.merged_ids = _merged_ids;
    k.report = [](const KindContext&, const std::string&, const library::BridgedLibrary& lib,
                  double) { return serato::library_report(lib); };
    k.watcher = _watcher();
    k.close_all = serato::close_all;
    k.settings = {{SETTLE_SETTING, "45",
                   "seconds a newly loaded Serato track must stay on its deck before it counts",
                   false, library::check_seconds}};
    return k;
}

}  // namespace

const library::KindDescriptor& serato_kind() {
    static const library::KindDescriptor kind = _describe();
    return kind;
}

}  // namespace tavelo::sources
