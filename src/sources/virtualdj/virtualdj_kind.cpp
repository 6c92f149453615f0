// VirtualDJ as a library kind: the home folder (or one database.xml) is the library, the history
// files are the play history and the decks' now playing.
#include <filesystem>

#include "library/kind.h"
#include "library/library_command.h"
#include "library/normalize.h"
#include "sources/virtualdj/virtualdj_bridge.h"
#include "sources/virtualdj/virtualdj_now_playing.h"

namespace fs = std::filesystem;

namespace tavelo::sources {
namespace {

using library::KindContext;
namespace vdj = virtualdj;

constexpr const char* NOT_FOUND_HERE = "No VirtualDJ database found on this machine";

vdj::Places _places(const KindContext& ctx) {
    vdj::Places p = vdj::default_places();
    if (!ctx.home.empty()) p.home = ctx.home;
    return p;
}

vdj::BuildOptions _options(const KindContext& ctx, const std::string& path) {
    vdj::BuildOptions o;
    if (!path.empty()) o.override = path;
    o.data_folder = ctx.data_folder;
    o.places = _places(ctx);
    return o;
}

// The chosen file or folder must exist; without one, the home folder found here (or, with none,
// the first drive's database).
std::string _resolve_path(const KindContext& ctx) {
    if (ctx.path) {
        std::error_code ec;
        if (!fs::exists(*ctx.path, ec)) throw library::NotFound("No such file: " + *ctx.path);
        return *ctx.path;
    }
    const auto found = vdj::discover(std::nullopt, _places(ctx));
    if (found.databases.empty()) throw library::NotFound(NOT_FOUND_HERE);
    return found.home ? found.home->string() : found.databases.front().string();
}

std::vector<std::string> _search_places(const KindContext& ctx) {
    std::vector<std::string> out;
    const auto places = _places(ctx);
    for (const auto& c : vdj::home_candidates(places))
        out.push_back((c / "database.xml").string() + " (home folder)");
    for (const auto& m : places.mount_folders)
        out.push_back((m / "*" / "VirtualDJ" / "database.xml").string() + " (each drive)");
    return out;
}

std::vector<library::HistoryEntry> _history(const KindContext& ctx, const std::string& path) {
    std::vector<library::HistoryEntry> out;
    for (const auto& e : vdj::history_for(_options(ctx, path))) out.push_back(e.to_history_entry());
    return out;
}

std::string _report(const KindContext& ctx, const std::string& path,
                    const library::BridgedLibrary& lib, double) {
    const auto found =
        vdj::discover(path.empty() ? std::nullopt : std::optional(path), _places(ctx));
    std::string out = lib.report() + "\n";
    out += "  (" + std::to_string(found.databases.size()) + " VirtualDJ database" +
           (found.databases.size() == 1 ? "" : "s") + ", " +
           std::to_string(vdj::history_files(found.home).size()) + " history files)\n";
    out += library::crate_summary_text(lib.all_crates()) + "\n";
    out += library::trusted_crates_text(lib.crates()) + "\n";
    out += library::play_counts_text(lib.all_tracks(), false) + "\n";
    return out;
}

// The poller completes entries from the databases' songs as the tag cache knows them.
std::unique_ptr<library::NowPlayingPoller> _open(const KindContext& ctx, const std::string& path) {
    const auto options = _options(ctx, path);
    const auto found = vdj::discover(options.override, options.places);
    if (!found.home) throw library::NotFound(vdj::NEVER_RAN);  // before reading any database
    return std::make_unique<vdj::NowPlaying>(found.home, vdj::lookup_in(vdj::cached_index(options)),
                                             core::system_clock(), options.places);
}

// The library track at the local id of the played file's path, else the common rule.
std::optional<library::TrackKey> _resolve(const library::TrackLookup& lookup,
                                          const library::PlayEntry& e) {
    if (const auto path = e.file_path(); path && !path->empty()) {
        library::TrackKey id(vdj::local_id(*path));
        if (lookup.has && lookup.has(id)) return id;
    }
    return lookup.by_history ? lookup.by_history(e) : std::nullopt;
}

// A play the library does not hold (streamed, or a file that is not in the loaded library)
// becomes a live track made from the entry alone.
library::TrackPtr _live_lookup(const KindContext&, const std::string&,
                               const library::PlayEntry& e) {
    auto t = std::make_shared<library::EngineTrack>();
    t->id = "live:" + e.track_id();
    t->artist = e.artist();
    t->title = e.title();
    t->genre = e.genre();
    t->bpm = e.bpm();
    t->camelot = e.camelot();
    t->duration_s = e.duration_s();
    t->file_path = e.file_path();
    return t;
}

library::KindWatcher _watcher() {
    library::KindWatcher w;
    w.open = _open;
    w.resolve = _resolve;
    w.live_lookup = _live_lookup;
    w.log = [](const library::PlayEntry& e) { return "  virtualdj: " + e.display(); };
    return w;
}

// VirtualDJ's database.xml has the root element VirtualDJ_Database, after the XML declaration.
bool _is_database_xml(const std::filesystem::path& p) {
    return library::file_named(p, "database.xml") &&
           library::file_head(p, 1024).find("<VirtualDJ_Database") != std::string::npos;
}

bool _claims(const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return _is_database_xml(p / "database.xml");
    return _is_database_xml(p);
}

library::KindDescriptor _describe() {
    library::KindDescriptor k;
    k.name = "virtualdj";
    k.display_name = "VirtualDJ";
    k.probe = [](const KindContext& ctx) {
        return !vdj::discover(ctx.path, _places(ctx)).databases.empty();
    };
    k.resolve_path = _resolve_path;
    k.search_places = _search_places;
    k.library_file = "database.xml";
    k.claims = _claims;
    k.claims_text = "VirtualDJ's database.xml or the folder holding it";
    k.accepts_folder = true;
    k.loading_line = "loading VirtualDJ library ...";
    k.build = [](const KindContext& ctx, const std::string& path) {
        return vdj::build(_options(ctx, path));
    };
    k.history = _history;
    k.no_history_line = "no VirtualDJ play history found - nothing to learn from yet";
    k.report = _report;
    k.watcher = _watcher();
    return k;
}

}  // namespace

const library::KindDescriptor& virtualdj_kind() {
    static const library::KindDescriptor kind = _describe();
    return kind;
}

}  // namespace tavelo::sources
