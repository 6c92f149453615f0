// rekordbox 6/7 as a library kind: the encrypted master database is the library, its song
// history is the play history and the now playing.
#include <charconv>
#include <cmath>
#include <filesystem>

#include "library/kind.h"
#include "sources/rekordbox/master_db.h"
#include "sources/rekordbox/rekordbox_adapter.h"
#include "sources/rekordbox/rekordbox_engine_bridge.h"
#include "sources/rekordbox/rekordbox_settings.h"

namespace tavelo::sources {
namespace {

using library::KindContext;

constexpr const char* NO_REKORDBOX_LIBRARY =
    "No Rekordbox library found. Pass the path to master.db explicitly if rekordbox keeps it "
    "somewhere unusual.";

std::string _key(const KindContext& ctx) {
    std::string key = ctx.get(rekordbox::KEY_SETTING);
    return key.empty() ? rekordbox::DEFAULT_KEY : key;
}

// An empty path means rekordbox's usual place.
std::optional<std::string> _chosen(const std::string& path) {
    return path.empty() ? std::nullopt : std::optional<std::string>(path);
}

// A chosen path is kept even when it has gone, so the build can say which file went missing.
std::string _resolve_path(const KindContext& ctx) {
    if (ctx.path) return *ctx.path;
    auto found = rekordbox::discover_db_path(std::nullopt, ctx.home);
    if (!found) throw library::NotFound(NO_REKORDBOX_LIBRARY);
    return *found;
}

// A streaming track rekordbox added since the library was built.
library::TrackPtr _live_lookup(const KindContext& ctx, const std::string& path,
                               const library::PlayEntry& e) {
    auto db = rekordbox::open_db(_chosen(path), _key(ctx), ctx.home);
    auto t = rekordbox::track_by_id(*db, e.track_id());
    if (!t || !t->is_streaming) return nullptr;
    return rekordbox::to_engine_track(*t);
}

// The entry names rekordbox's content ID: the library's own key, else a portable id.
std::optional<library::TrackKey> _resolve(const library::TrackLookup& lookup,
                                          const library::PlayEntry& e) {
    const std::string tid = e.track_id();
    if (tid.empty()) return std::nullopt;
    if (lookup.has && lookup.has(library::TrackKey(tid))) return library::TrackKey(tid);
    return lookup.by_track_id ? lookup.by_track_id(tid) : std::nullopt;
}

library::KindWatcher _watcher() {
    library::KindWatcher w;
    w.resolve = _resolve;
    w.open = [](const KindContext& ctx, const std::string& path) {
        return std::make_unique<rekordbox::NowPlaying>(_chosen(path), _key(ctx), ctx.home);
    };
    w.live_lookup = _live_lookup;
    w.log = [](const library::PlayEntry& e) { return "  rekordbox: " + e.display(); };
    return w;
}

library::KindDescriptor _describe() {
    library::KindDescriptor k;
    k.name = "rekordbox";
    k.display_name = "Rekordbox";
    k.probe = [](const KindContext& ctx) {
        return rekordbox::discover_db_path(ctx.path, ctx.home).has_value();
    };
    k.resolve_path = _resolve_path;
    k.search_places = [](const KindContext& ctx) {
        return std::vector<std::string>{
            (rekordbox::pioneer_app_dir(ctx.home) / rekordbox::AGENT_OPTIONS).string() +
            " (names master.db)"};
    };
    k.library_file = "master.db";
    // rekordbox 6 and 7 encrypt the whole file, so it does not begin like a plain SQLite one.
    k.claims = [](const std::filesystem::path& p) {
        if (!library::file_named(p, "master.db")) return false;
        const std::string head = library::file_head(p, library::SQLITE_HEADER.size());
        return head.size() == library::SQLITE_HEADER.size() && head != library::SQLITE_HEADER;
    };
    k.claims_text = "rekordbox's encrypted master.db";
    k.loading_line = "loading Rekordbox library ...";
    k.build = [](const KindContext& ctx, const std::string& path) {
        return rekordbox::build({.connected_only = true,
                                 .path = _chosen(path),
                                 .passphrase = _key(ctx),
                                 .home = ctx.home});
    };
    k.load_timeout_s = [](const KindContext& ctx) {
        return library::parse_seconds(ctx.get(rekordbox::LOAD_TIMEOUT_SETTING))
            .value_or(rekordbox::DEFAULT_LOAD_TIMEOUT_S);
    };
    k.history = [](const KindContext& ctx, const std::string& path) {
        auto db = rekordbox::open_db(_chosen(path), _key(ctx), ctx.home);
        return rekordbox::history_entries(*db);
    };
    k.no_history_line = "no rekordbox play history found - nothing to learn from yet";
    k.report = [](const KindContext&, const std::string&, const library::BridgedLibrary& lib,
                  double build_seconds) { return rekordbox::library_report(lib, build_seconds); };
    k.watcher = _watcher();
    k.close_all = rekordbox::MasterDb::drop_parked;
    k.settings = {
        {rekordbox::KEY_SETTING, rekordbox::DEFAULT_KEY,
         "passphrase of rekordbox's encrypted master.db (the public one unless rekordbox changes "
         "it)",
         true},
        {rekordbox::LOAD_TIMEOUT_SETTING, "30",
         "seconds to wait for a rekordbox library to load before giving up", false,
         library::check_seconds},
    };
    return k;
}

}  // namespace

const library::KindDescriptor& rekordbox_kind() {
    static const library::KindDescriptor kind = _describe();
    return kind;
}

}  // namespace tavelo::sources
