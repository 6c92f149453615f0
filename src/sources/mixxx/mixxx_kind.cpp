// The Mixxx library kind: where Mixxx keeps its database, how the library is built, its history
// and how the deck watcher follows it.
#include <filesystem>
#include <memory>

#include "library/kind.h"
#include "sources/mixxx/mixxx_bridge.h"
#include "sources/mixxx/mixxx_now_playing.h"

namespace tavelo::sources {

namespace {

using library::KindContext;

std::optional<std::string> _discover(const KindContext& ctx) {
    return mixxx::discover_db_path(ctx.path, mixxx::default_db_paths(ctx.home));
}

std::string _resolve(const KindContext& ctx) {
    if (auto found = _discover(ctx)) return *found;
    if (ctx.path) throw library::NotFound("No Mixxx library found at " + *ctx.path);
    throw library::NotFound(mixxx::NOT_FOUND_MESSAGE);
}

// An empty path: the usual place, with its not-found message.
std::string _db_path(const KindContext& ctx, const std::string& path) {
    return path.empty() ? _resolve(ctx) : path;
}

library::KindWatcher _watcher() {
    library::KindWatcher w;
    // The poller notes where the history stands as it is built: from this line on, every play
    // Mixxx writes is followed.
    w.open = [](const KindContext& ctx, const std::string& path) {
        auto poller = std::make_unique<mixxx::NowPlaying>(path);
        if (ctx.log) ctx.log("following Mixxx's history in " + poller->path());
        return std::unique_ptr<library::NowPlayingPoller>(std::move(poller));
    };
    // Mixxx's history names the track by its library id, which is the library's own key.
    w.resolve = [](const library::TrackLookup& lookup, const library::PlayEntry& e) {
        if (const auto* play = mixxx::as_play(e)) {
            const library::TrackKey id(play->track_id);
            if (lookup.has(id)) return std::optional<library::TrackKey>(id);
        }
        return lookup.by_history(e);
    };
    // A track scanned since the library was built: read it from the database by its id.
    w.live_lookup = [](const KindContext&, const std::string& path,
                       const library::PlayEntry& e) -> library::TrackPtr {
        const auto* play = mixxx::as_play(e);
        if (!play) return nullptr;
        core::Db db = mixxx::open_db(mixxx::find_db_or_throw(path));
        auto raw = mixxx::track_by_id(db, play->track_id);
        return raw ? mixxx::to_engine_track(*raw) : nullptr;
    };
    return w;
}

// mixxxdb.sqlite itself, or the settings folder holding it (what --settingsPath names).
bool _claims(const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec))
        return library::is_sqlite_file(p / mixxx::DB_FILE_NAME);
    return library::file_named(p, mixxx::DB_FILE_NAME) && library::is_sqlite_file(p);
}

library::KindDescriptor _make() {
    library::KindDescriptor d;
    d.name = "mixxx";
    d.display_name = "Mixxx";
    d.probe = [](const KindContext& ctx) { return _discover(ctx).has_value(); };
    d.resolve_path = _resolve;
    d.search_places = [](const KindContext& ctx) {
        std::vector<std::string> out;
        for (const auto& p : mixxx::default_db_paths(ctx.home)) out.push_back(p.string());
        return out;
    };
    d.library_file = mixxx::DB_FILE_NAME;
    d.accepts_folder = true;
    d.claims = _claims;
    d.claims_text = std::string("Mixxx's ") + mixxx::DB_FILE_NAME + " or its settings folder";
    d.loading_line = "loading Mixxx library ...";
    d.build = [](const KindContext& ctx, const std::string& path) {
        return mixxx::build(_db_path(ctx, path));
    };
    d.history = [](const KindContext& ctx, const std::string& path) {
        return mixxx::history_for(_db_path(ctx, path));
    };
    d.no_history_line = "no Mixxx play history found - nothing to learn from yet";
    d.report = [](const KindContext& ctx, const std::string& path,
                  const library::BridgedLibrary& lib, double seconds) {
        std::optional<std::string> db = path;
        if (path.empty()) db = _discover(ctx);
        return mixxx::library_report(db, lib, seconds);
    };
    d.watcher = _watcher();
    return d;
}

}  // namespace

const library::KindDescriptor& mixxx_kind() {
    static const library::KindDescriptor d = _make();
    return d;
}

}  // namespace tavelo::sources
