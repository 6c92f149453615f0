// The `prolink` library kind: the USB sticks and SD cards in Pioneer players, as the players'
// stick poller copied their export databases into the stick cache, or one export.pdb the DJ
// chose (a stick's file or folder). Loading reads files only.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "library/kind.h"
#include "library/library_command.h"
#include "library/userdirs.h"
#include "sources/prolink/prolink_bridge.h"
#include "sources/prolink/prolink_poller.h"

namespace tavelo::sources {
namespace {

namespace fs = std::filesystem;
using library::KindContext;

// Tools that keep nothing of their own pass no data folder; the cache is still the service's,
// in the home folder's.
fs::path _cache(const KindContext& ctx) {
    if (!ctx.data_folder.empty()) return ctx.data_folder / prolink::STICKS_FOLDER;
    const auto home = ctx.home.empty() ? library::home_folder() : ctx.home;
    return home / ".tavelo" / prolink::STICKS_FOLDER;
}

bool _probe(const KindContext& ctx) {
    if (ctx.path && !ctx.path->empty() && prolink::export_file_of(*ctx.path)) return true;
    return !prolink::load(_cache(ctx)).empty();
}

// The chosen path as it is (the build says when it leads nowhere); without one the library
// stays empty until the players' sticks arrive.
std::string _resolve(const KindContext& ctx) { return ctx.path.value_or(std::string()); }

std::vector<std::string> _places(const KindContext& ctx) {
    return {_cache(ctx).string() + " (databases copied from the sticks in the players)",
            "a stick's PIONEER/rekordbox/export.pdb, chosen on the status page or as PATH"};
}

std::unique_ptr<library::BridgedLibrary> _build(const KindContext& ctx, const std::string& path) {
    if (path.empty()) return prolink::build({});
    if (prolink::is_cache(path, _cache(ctx))) return prolink::build(prolink::load(_cache(ctx)));
    const auto file = prolink::export_file_of(path);
    if (!file)
        throw library::NotFound("No Pioneer export database at " + path +
                                ": choose a stick's PIONEER/rekordbox/export.pdb, or the "
                                "stick's folder");
    std::ifstream in(*file, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    return prolink::build({{{0, 0}, std::move(bytes)}});
}

// An export.pdb (its header: four zero bytes, then a page length the format allows), or a
// stick's folder holding PIONEER/rekordbox/export.pdb.
bool _claims(const fs::path& p) {
    std::error_code ec;
    fs::path file = p;
    if (fs::is_directory(p, ec)) file = p / "PIONEER" / "rekordbox" / prolink::EXPORT_FILE;
    if (!library::file_named(file, prolink::EXPORT_FILE)) return false;
    const std::string head = library::file_head(file, 8);
    if (head.size() < 8 || head.compare(0, 4, std::string(4, '\0')) != 0) return false;
    const auto u = [&](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i]));
    };
    const std::uint32_t page = u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24;
    return page >= 512 && page <= 16384 && (page & (page - 1)) == 0;
}

std::string _loading_line(const KindContext& ctx, const std::string& path) {
    const bool sticks = prolink::is_cache(path, _cache(ctx));
    return std::string("loading Pioneer CDJ/XDJ library") +
           (sticks ? " (from the players' sticks)" : "") + " ...";
}

// The cache's signature as JSON text: [[folder, sha1], ...]; absent for any other path.
std::optional<std::string> _signature(const KindContext& ctx, const std::string& path) {
    if (!prolink::is_cache(path, _cache(ctx))) return std::nullopt;
    auto out = nlohmann::json::array();
    for (const auto& [folder, sha1] : prolink::signature(_cache(ctx)))
        out.push_back({folder, sha1});
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a DJ checks a stick by: its playlists by name, and its first tracks.
std::string _playlists_and_tracks(const library::BridgedLibrary& lib) {
    constexpr std::size_t SHOWN = 10;
    std::string out = "--- playlists ---\n";
    if (lib.all_crates().empty()) out += "  (none)\n";
    for (const auto& c : lib.all_crates())
        out += "  " + c.name + "  (" + std::to_string(c.size()) + " tracks)\n";
    out += "\n--- tracks ---\n";
    const auto& tracks = lib.all_tracks();
    for (std::size_t i = 0; i < tracks.size() && i < SHOWN; ++i) {
        const auto& t = *tracks[i];
        std::string detail;
        if (t.bpm) {
            char bpm[32];
            std::snprintf(bpm, sizeof bpm, "%.1f BPM", *t.bpm);
            detail = bpm;
        }
        if (!t.camelot.empty()) detail += (detail.empty() ? "" : ", ") + t.camelot;
        out += "  " + t.display() + (detail.empty() ? "" : "  (" + detail + ")") + "\n";
    }
    if (tracks.size() > SHOWN)
        out += "  ... and " +
               library::with_separators(static_cast<std::int64_t>(tracks.size() - SHOWN)) +
               " more\n";
    return out;
}

std::string _report(const KindContext&, const std::string&, const library::BridgedLibrary& lib,
                    double) {
    return library::library_summary_text(lib) + _playlists_and_tracks(lib);
}

// The virtual player joins the players' network as one more player; the poller is a view of it.
library::KindWatcher _watcher() {
    library::KindWatcher w;
    w.open = [](const KindContext& ctx, const std::string&) {
        auto poller = std::make_unique<prolink::NowPlaying>(ctx);
        if (ctx.log) ctx.log("following the Pioneer players on the Pro DJ Link network");
        return std::unique_ptr<library::NowPlayingPoller>(std::move(poller));
    };
    // A track from a stick that is not in the loaded library becomes a live track made from
    // what the player's database said.
    w.live_lookup = [](const KindContext&, const std::string&,
                       const library::PlayEntry& e) -> library::TrackPtr {
        auto t = std::make_shared<library::EngineTrack>();
        t->id = "live:" + e.track_id();
        t->artist = e.artist();
        t->title = e.title();
        t->genre = e.genre();
        t->bpm = e.bpm();
        t->camelot = e.camelot();
        t->duration_s = e.duration_s();
        return t;
    };
    w.deck = [](const library::PlayEntry& e) { return e.deck(); };
    w.log = [](const library::PlayEntry& e) { return "  player " + e.deck() + ": " + e.display(); };
    return w;
}

library::KindDescriptor _describe() {
    library::KindDescriptor d;
    d.name = "prolink";
    d.display_name = "Pioneer CDJ/XDJ";
    d.library_file = prolink::EXPORT_FILE;
    d.accepts_folder = true;
    d.uses_network = true;
    d.always_offered = true;
    d.probe = _probe;
    d.resolve_path = _resolve;
    d.search_places = _places;
    d.loading_line = "loading Pioneer CDJ/XDJ library ...";
    d.loading_line_for = _loading_line;
    d.build = _build;
    d.claims = _claims;
    d.claims_text =
        "a Pioneer stick's export.pdb (PIONEER/rekordbox/export.pdb) or the stick's folder";
    d.signature = _signature;
    // The virtual player hands over the sticks in the players; they are kept in the stick cache
    // and the service switches to it when they changed.
    d.adoption = library::KindAdoption{
        .cache_path = [](const KindContext& ctx) { return _cache(ctx).string(); },
        .save_sticks =
            [](const KindContext& ctx, const library::StickDatabases& sticks) {
                prolink::save(sticks, _cache(ctx));
            }};
    d.report = _report;
    d.watcher = _watcher();
    d.settings = {{prolink::INTERFACE_SETTING, "",
                   "network interface of the Pro DJ Link players (such as eth0); empty: the one "
                   "the first player is reached through"},
                  {prolink::MEDIA_POLL_SETTING, "15",
                   "seconds between two looks at the sticks and SD cards in the players", false,
                   [](const std::string& v) {
                       const auto s = library::parse_seconds(v);
                       return s && *s > 0 ? std::string() : "expected a number of seconds above 0";
                   }}};
    return d;
}

}  // namespace

const library::KindDescriptor& prolink_kind() {
    static const library::KindDescriptor d = _describe();
    return d;
}

}  // namespace tavelo::sources
