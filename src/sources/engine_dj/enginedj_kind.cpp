// The `engine` library kind: the Engine DJ desktop library, or the drives of an Engine unit as
// the StageLinQ client copied them into the unit cache. Loading reads files only; following the
// decks goes over the network, through the process-wide StageLinQ client.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "library/kind.h"
#include "library/library_command.h"
#include "library/userdirs.h"
#include "sources/engine_dj/enginedj_bridge.h"
#include "sources/engine_dj/enginedj_now_playing.h"

namespace tavelo::sources {
namespace {

using library::KindContext;

// Tools that keep nothing of their own pass no data folder; the unit cache is still where the
// service keeps it, in the home folder's.
std::filesystem::path _unit_cache(const KindContext& ctx) {
    if (!ctx.data_folder.empty()) return engine_dj::unit_cache_folder(ctx.data_folder);
    const auto home = ctx.home.empty() ? library::home_folder() : ctx.home;
    return engine_dj::unit_cache_folder(home / engine_dj::DATA_FOLDER_NAME);
}

// An empty path means "no library was chosen": look in Engine's usual places.
std::optional<std::string> _override(const std::string& path) {
    return path.empty() ? std::nullopt : std::optional<std::string>(path);
}

bool _probe(const KindContext& ctx) {
    return engine_dj::discover_db_path(ctx.path).has_value() ||
           !engine_dj::unit_sources(_unit_cache(ctx)).empty();
}

// The chosen path as it is (build reports one that leads nowhere), else the desktop library's
// m.db, else "" (no library on this computer: an empty one).
std::string _resolve(const KindContext& ctx) {
    if (ctx.path && !ctx.path->empty()) return *ctx.path;
    return engine_dj::discover_db_path().value_or(std::string());
}

std::vector<std::string> _places(const KindContext& ctx) {
    std::vector<std::string> out;
    for (const auto& dir : engine_dj::default_library_dirs())
        out.push_back(
            (dir / engine_dj::DATABASE_FOLDER_NAME / engine_dj::LIBRARY_DB_NAME).string());
    out.push_back(_unit_cache(ctx).string() + " (libraries copied from Engine units)");
    return out;
}

std::unique_ptr<library::BridgedLibrary> _build(const KindContext& ctx, const std::string& path) {
    return engine_dj::build({.db_path_override = _override(path), .unit_cache = _unit_cache(ctx)});
}

std::string _loading_line(const KindContext& ctx, const std::string& path) {
    const bool unit = engine_dj::is_unit_cache(path, _unit_cache(ctx));
    return std::string("loading Engine DJ library") + (unit ? " (from the unit's drives)" : "") +
           " ...";
}

// The signature as JSON text: [[folder, uuid, tracks, largest id], ...].
std::optional<std::string> _signature(const KindContext& ctx, const std::string& path) {
    if (!engine_dj::is_unit_cache(path, _unit_cache(ctx))) return std::nullopt;
    auto out = nlohmann::json::array();
    for (const auto& s : engine_dj::signature(_unit_cache(ctx)))
        out.push_back({s.folder, s.uuid, s.track_count, s.max_track_id});
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<library::HistoryEntry> _history(const KindContext& ctx, const std::string& path) {
    std::vector<library::HistoryEntry> out;
    for (const auto& e : engine_dj::history_for(_override(path), _unit_cache(ctx)))
        out.push_back(engine_dj::to_history_entry(e));
    return out;
}

std::string _report(const KindContext&, const std::string&, const library::BridgedLibrary& lib,
                    double) {
    return library::library_summary_text(lib);
}

// m.db itself, or a folder Engine's discovery finds one in (Database2, Engine Library, the
// drive or folder holding it).
bool _claims(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_directory(p, ec))
        return library::file_named(p, engine_dj::LIBRARY_DB_NAME) && library::is_sqlite_file(p);
    auto db = engine_dj::discover_db_path(p.string());
    return db && library::is_sqlite_file(*db);
}

library::KindDescriptor _describe() {
    library::KindDescriptor d;
    d.name = "engine";
    d.display_name = "Engine DJ";
    d.library_file = engine_dj::LIBRARY_DB_NAME;
    d.accepts_folder = true;
    d.claims = _claims;
    d.claims_text = "Engine DJ's m.db or its Engine Library folder";
    d.uses_network = true;
    d.always_offered = true;
    d.probe = _probe;
    d.resolve_path = _resolve;
    d.search_places = _places;
    d.loading_line = "loading Engine DJ library ...";
    d.loading_line_for = _loading_line;
    d.build = _build;
    d.signature = _signature;
    d.history = _history;
    d.no_history_line = "no Engine DJ play history found - nothing to learn from yet";
    d.report = _report;
    // The StageLinQ client copies the unit's drives into the unit cache; the service switches
    // to it when what was copied changed.
    d.adoption = library::KindAdoption{
        .cache_path = [](const KindContext& ctx) { return _unit_cache(ctx).string(); }};
    library::KindWatcher w;
    w.open = [](const KindContext& ctx, const std::string&) {
        return engine_dj::open_unit_poller(ctx, _unit_cache(ctx).string());
    };
    w.deck = [](const library::PlayEntry& e) { return e.deck(); };
    w.log = [](const library::PlayEntry& e) { return "  deck " + e.deck() + ": " + e.display(); };
    d.watcher = w;
    d.settings = {{engine_dj::INTERFACE_SETTING, "",
                   "the network interface (or its address) on which to follow Engine units; "
                   "empty: every interface; off: none"}};
    return d;
}

}  // namespace

const library::KindDescriptor& engine_dj_kind() {
    static const library::KindDescriptor d = _describe();
    return d;
}

}  // namespace tavelo::sources
