// The djay Pro library kind: where its library lies, how it is built, its history and how the
// deck watcher follows it.
#include <memory>

#include "library/kind.h"
#include "library/normalize.h"
#include "sources/djay/djay_adapter.h"
#include "sources/djay/djay_engine_bridge.h"
#include "sources/djay/djay_now_playing.h"

namespace tavelo::sources {

namespace {

// A picked path goes in with an empty folder list; the music folders under the home are handed
// over only when nothing was picked.
std::optional<std::string> _discover(const library::KindContext& ctx) {
    if (ctx.path) return djay::discover_db_path(ctx.path, {});
    return djay::discover_db_path(std::nullopt, djay::music_folders(ctx.home));
}

// Runs the same search as the probe but turns an empty result into NotFound; the message names the
// picked path when there was one, so the user sees which choice failed.
std::string _resolve(const library::KindContext& ctx) {
    if (auto found = _discover(ctx)) return *found;
    if (ctx.path) throw library::NotFound(djay::PICKED_FILE_GONE + *ctx.path);
    throw library::NotFound(djay::NOT_FOUND_MESSAGE);
}

std::vector<library::HistoryEntry> _history(const library::KindContext&, const std::string& path) {
    core::Db db = djay::open_db(path);
    std::vector<library::HistoryEntry> out;
    for (const auto& e : djay::history_entries(db)) out.push_back(djay::to_history_entry(e));
    return out;
}

// The lambdas capture nothing: context and path arrive with each call, so the one watcher kept in
// the descriptor holds no state of a particular library.
library::KindWatcher _watcher() {
    library::KindWatcher w;
    w.open = [](const library::KindContext&, const std::string& path) {
        return std::unique_ptr<library::NowPlayingPoller>(std::make_unique<djay::NowPlaying>(path));
    };
    // djay's history names no track id: an entry is its artist and title.
    w.resolve = [](const library::TrackLookup& lookup, const library::PlayEntry& e) {
        return lookup.by_match_key(library::make_match_key(e.artist(), e.title()));
    };
    w.live_lookup = [](const library::KindContext& ctx, const std::string& path,
                       const library::PlayEntry& e) -> library::TrackPtr {
        // The context is const, so a copy takes the watched path and _discover follows its
        // picked-path branch. A file that is gone gives nullptr here, where _resolve would throw.
        library::KindContext c = ctx;
        c.path = path;
        auto found = _discover(c);
        if (!found) return nullptr;
        return djay::live_lookup(*found, e.artist(), e.title());
    };
    w.log = [](const library::PlayEntry& e) { return "  djay: " + e.display(); };
    return w;
}

library::KindDescriptor _make() {
    library::KindDescriptor d;
    d.name = "djay";
    d.display_name = "djay Pro";
    d.probe = [](const library::KindContext& ctx) { return _discover(ctx).has_value(); };
    d.resolve_path = _resolve;
    d.search_places = [](const library::KindContext& ctx) {
        std::vector<std::string> out;
        // The folder in the middle carries a literal "*", so these strings are patterns, not paths
        // that can be opened as they stand.
        for (const auto& m : djay::music_folders(ctx.home))
            out.push_back(
                (m / djay::DJAY_FOLDER / "djay Media Library*" / djay::DB_FILE_NAME).string());
        return out;
    };
    d.library_file = djay::DB_FILE_NAME;
    d.claims = [](const std::filesystem::path& p) {
        return library::file_named(p, djay::DB_FILE_NAME) && library::is_sqlite_file(p);
    };
    d.claims_text = std::string("djay's ") + djay::DB_FILE_NAME;
    d.loading_line = "loading djay Pro library ...";
    // An empty path: the usual place, with the not-found messages of the bridge.
    d.build = [](const library::KindContext& ctx, const std::string& path) {
        // `true` asks for tracks on connected drives only. A path that is given goes to the build
        // as it is, without _resolve.
        return djay::build(true, path.empty() ? _resolve(ctx) : path);
    };
    d.history = _history;
    d.no_history_line = "no djay play history found - nothing to learn from yet";
    d.report = [](const library::KindContext&, const std::string&,
                  const library::BridgedLibrary& lib,
                  double seconds) { return djay::library_report(lib, seconds); };
    d.watcher = _watcher();
    return d;
}

}  // namespace

const library::KindDescriptor& djay_kind() {
    // Built on the first call, and once even when threads arrive together; later calls return the
    // same object.
    static const library::KindDescriptor d = _make();
    return d;
}

}  // namespace tavelo::sources
