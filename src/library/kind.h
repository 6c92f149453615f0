// The descriptor of one library kind: everything the rest of the program needs to know about a DJ
// application's library, in one value that the kind's own folder fills in.
//
// Each kind lives in src/sources/<kind>/ and exposes one function returning its descriptor; the
// registry (src/sources/kinds.h) lists them, one line per kind in kind_list.inc. The settings,
// the detection, the Brain, the watcher, the service, the HTTP routes, the desktop shell and the
// library command read descriptors only and include no file of a particular kind.
//
// A kind fills the operations it has and leaves the others empty. Callers never call a field:
// they call the functions at the end of this file, which do the default each field states when
// the kind left it empty.
//
// Every operation may be called from any thread; those that read the application's files open
// them read-only. Operations that do not find the library throw library::NotFound (now_playing.h)
// with a message naming the path; any other failure is an ordinary exception whose what() is
// written for a DJ (it names the path and never a C++ type).
#pragma once
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stop_event.h"
#include "library/bridge_common.h"
#include "library/history_entry.h"
#include "library/network_link.h"
#include "library/now_playing.h"
#include "library/track_key.h"

namespace tavelo::library {

// A number of seconds as settings spell it: a finite, non-negative decimal and nothing else.
inline std::optional<double> parse_seconds(std::string_view v) {
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d) || d < 0)
        return std::nullopt;
    return d;
}
// The `check` of a setting that holds seconds.
inline std::string check_seconds(const std::string& v) {
    return parse_seconds(v) ? std::string() : "expected a number of seconds";
}

// A setting that belongs to one kind (REKORDBOX_KEY, SERATO_SETTLE_S...). The service parses it
// from the command line (--rekordbox-key) and from config.json like its own settings; `secret`
// values are never printed.
struct KindSetting {
    std::string name;           // upper case with underscores
    std::string default_value;  // as text
    std::string help;           // one line for --help
    bool secret = false;
    // Checks a value given on the command line or in config.json: empty when it is good, else
    // why not ("expected a number of seconds"). Empty function: every text is good.
    std::function<std::string(const std::string& value)> check;
};

// The sticks in the players as a network link hands them over: (player number, slot) -> the
// stick's export database.
using StickDatabases = std::map<std::pair<int, int>, std::vector<std::uint8_t>>;

// What a kind's operations are handed.
struct KindContext {
    // The library path the user chose (command line, saved choice or the status page); absent:
    // look in the application's usual places.
    std::optional<std::string> path;
    // The program's own data folder (~/.tavelo), for caches a kind keeps there. Empty in tools
    // that keep nothing.
    std::filesystem::path data_folder;
    // The user's home folder (where the DJ applications keep their files).
    std::filesystem::path home;
    // The value of one of the kind's declared settings, else its default. Empty when unknown.
    std::function<std::string(std::string_view name)> setting;
    // For pollers with threads of their own: the Brain's stop event, set when the Brain is
    // replaced (null outside a Brain). The event outlives the poller.
    const core::StopEvent* stop = nullptr;
    // Prints a line after two blanks and adds it to the Brain's recent log; empty outside a Brain.
    std::function<void(const std::string& line)> log;
    // For the pollers of network kinds, in the service (null and empty elsewhere): the
    // process-wide links to attach to with `stop`, and where a poller hands over what its
    // hardware offers, from its link's threads: the folders of the unit libraries now in the
    // kind's cache, or the sticks now in the players. Both return at once (a switch runs on a
    // thread of its own) and ignore calls once `stop` is set.
    NetworkLinks* links = nullptr;
    std::function<void(const std::vector<std::string>& unit_folders)> offer_unit_libraries;
    std::function<void(const StickDatabases& sticks)> offer_sticks;

    std::string get(std::string_view name) const { return setting ? setting(name) : std::string(); }
};

// The lookups a kind's resolver may use: the Brain's library and its two lookup maps.
struct TrackLookup {
    std::function<bool(const TrackKey&)> has;  // a key of the library's track map
    std::function<std::optional<TrackKey>(const std::string&)> by_track_id;
    std::function<std::optional<TrackKey>(const std::string&)> by_match_key;
    // The portable track id as a key itself, then the portable id, then the match key.
    std::function<std::optional<TrackKey>(const PlayEntry&)> by_history;
};

// How the deck watcher follows a kind.
struct KindWatcher {
    // Builds the kind's now-playing poller over the resolved library path. May throw NotFound.
    // Empty function: opening fails ("no now-playing reader for {display}").
    std::function<std::unique_ptr<NowPlayingPoller>(const KindContext&, const std::string& path)>
        open;
    // The library track of an entry, or absent. Empty function: `by_history`.
    std::function<std::optional<TrackKey>(const TrackLookup&, const PlayEntry&)> resolve;
    // A track for an entry that the library does not hold (a streaming track the application
    // added since the library was built), or nullptr. The watcher inserts it as a live track.
    // Empty function: none.
    std::function<TrackPtr(const KindContext&, const std::string& path, const PlayEntry&)>
        live_lookup;
    // The entry's deck as the log and the settle rule name it. Empty function: no deck ("").
    std::function<std::string(const PlayEntry&)> deck;
    // The console line for a new entry ("  deck 1: Artist - Title"). Empty function:
    // "  {name}: {display}".
    std::function<std::string(const PlayEntry&)> log;
    bool feeds_overlay = false;
    // Seconds a newly loaded track must stay on its deck before it counts; 0: at once.
    // Empty function: 0.
    std::function<double(const KindContext&)> settle_s;
};

// How a network kind takes over the libraries its hardware hands over (the drives of an Engine
// unit, the sticks in Pioneer players): the service switches to the kind's cache folder unless
// the current library was built from that cache and its `signature` is unchanged.
struct KindAdoption {
    // The folder the handed-over libraries are kept in: the library path the service switches
    // to. Required.
    std::function<std::string(const KindContext&)> cache_path;
    // Writes handed-over sticks into that folder, with every hand-over of sticks, changed or
    // not. Empty function: the kind's hardware hands over unit folders, not sticks.
    std::function<void(const KindContext&, const StickDatabases&)> save_sticks;
};

struct KindDescriptor {
    std::string name;          // the kind's text in settings and the API: "serato"
    std::string display_name;  // "Serato"
    // Whether loading or following this kind sends or receives packets on the network.
    bool uses_network = false;
    // Network kinds are offered whether or not anything is installed.
    bool always_offered = false;

    // Whether this application's library is on this computer (ctx.path: the saved path).
    // Empty function: never found.
    std::function<bool(const KindContext&)> probe;
    // The library path to load: ctx.path when it exists, else the usual place. Throws NotFound
    // ("No such file: {path}", "No {display} library found. ..."). Empty function: ctx.path as
    // given, else "" (the builder's own usual place).
    std::function<std::string(const KindContext&)> resolve_path;
    // Where the kind looks on this system, for --help (one line per place). Empty function: none.
    std::function<std::vector<std::string>(const KindContext&)> search_places;
    // What the DJ points the status page at ("master.sqlite"), and whether a folder will do.
    std::string library_file;
    bool accepts_folder = false;
    // Whether `path`, a file or folder that exists, is this kind's library, told by its name and
    // its first bytes (file_head), without opening it as a database. A path given without a kind
    // goes to the first kind that claims it. Empty function: claims nothing.
    std::function<bool(const std::filesystem::path& path)> claims;
    // What `claims` takes, for the message that refuses a path no kind claims ("Serato's
    // master.sqlite"). Empty: `library_file`.
    std::string claims_text;

    // The line printed before the build ("loading Serato library ...").
    std::string loading_line;
    // The line instead, when it depends on the resolved path (a library copied from the hardware
    // says so); empty function: `loading_line`.
    std::function<std::string(const KindContext&, const std::string& path)> loading_line_for;
    // Builds the library in place (BridgedLibrary is not movable) from the path resolve_path
    // gave. The library command passes the chosen path as given, or an empty path for the
    // usual place, and shows the build's own not-found message. Empty function: the build fails
    // ("no reader for {display} libraries").
    std::function<std::unique_ptr<BridgedLibrary>(const KindContext&, const std::string& path)>
        build;
    // Seconds the service waits for `build` before giving up with a message; 0: no limit.
    // Empty function: 0.
    std::function<double(const KindContext&)> load_timeout_s;
    // For a library that the hardware copies into a cache folder (the drives of a unit): what
    // the cache at `path` holds now, so that the service rebuilds the library only when this
    // changed. Absent when `path` is not such a cache; empty function: the kind has none.
    std::function<std::optional<std::string>(const KindContext&, const std::string& path)>
        signature;

    // The play history the learning store is refreshed from; empty function: none.
    std::function<std::vector<HistoryEntry>(const KindContext&, const std::string& path)> history;
    std::string no_history_line;  // printed when the history is empty; empty: print nothing

    // The ids a crate may list for a track that merges several copies, each handed to `visit`
    // (no list is built: the engine asks this of every track at every start); empty function:
    // the track's own id only.
    std::function<void(const EngineTrack&, const std::function<void(const TrackKey&)>& visit)>
        merged_ids;

    // The library command's report for this kind: what was read, crates, play counts (whole
    // lines, each ending in a line feed). `build_seconds` is how long the build took. Empty
    // function: the library's one-line report.
    std::function<std::string(const KindContext&, const std::string& path, const BridgedLibrary&,
                              double build_seconds)>
        report;

    // Following the decks; absent: the kind loads and serves suggestions and follows nothing.
    std::optional<KindWatcher> watcher;
    // Network kinds whose hardware hands over libraries; absent: none is ever adopted.
    std::optional<KindAdoption> adoption;

    // Called once when the service stops (closes cached connections); empty function: nothing.
    std::function<void()> close_all;

    std::vector<KindSetting> settings;
};

// ---- Calling a descriptor ----
// Each calls the kind's operation of the same name, or does that field's default.

bool probe(const KindDescriptor& k, const KindContext& ctx);
bool claims(const KindDescriptor& k, const std::filesystem::path& path);
std::string claims_text(const KindDescriptor& k);
std::string resolve_path(const KindDescriptor& k, const KindContext& ctx);
std::vector<std::string> search_places(const KindDescriptor& k, const KindContext& ctx);
// `loading_line_for`, else `loading_line`.
std::string loading_line(const KindDescriptor& k, const KindContext& ctx, const std::string& path);
std::unique_ptr<BridgedLibrary> build(const KindDescriptor& k, const KindContext& ctx,
                                      const std::string& path);
double load_timeout_s(const KindDescriptor& k, const KindContext& ctx);
std::optional<std::string> signature(const KindDescriptor& k, const KindContext& ctx,
                                     const std::string& path);
std::vector<HistoryEntry> history(const KindDescriptor& k, const KindContext& ctx,
                                  const std::string& path);
// The kind's `merged_ids` as the engine takes it: never an empty function.
std::function<void(const EngineTrack&, const std::function<void(const TrackKey&)>&)> merged_ids_of(
    const KindDescriptor& k);
std::string report(const KindDescriptor& k, const KindContext& ctx, const std::string& path,
                   const BridgedLibrary& lib, double build_seconds);
void close_all(const KindDescriptor& k);
// Why `value` is no good for the setting; empty when it is good.
std::string setting_problem(const KindSetting& s, const std::string& value);
// A file chooser's filter for the kind's library: a label ("Serato DJ library") and a glob
// pattern (its `library_file`, "*" when it names none).
struct FileFilter {
    std::string label;
    std::string pattern;
};
FileFilter file_filter(const KindDescriptor& k);

// The adoption row's operations; each throws std::invalid_argument when the kind has none.
std::string adoption_cache_path(const KindDescriptor& k, const KindContext& ctx);
// Whether the kind keeps handed-over sticks (and so adopts sticks rather than unit folders).
bool adopts_sticks(const KindDescriptor& k);
void save_sticks(const KindDescriptor& k, const KindContext& ctx, const StickDatabases& sticks);

// ---- For `claims` ----

// The first 16 bytes of every SQLite 3 database file.
inline constexpr std::string_view SQLITE_HEADER{"SQLite format 3\0", 16};
// Up to `bytes` bytes from the start of the file at `path`; empty when it cannot be read.
std::string file_head(const std::filesystem::path& path, std::size_t bytes);
// Whether `path` is a regular file named `name` (letter case aside: macOS and Windows ignore it).
bool file_named(const std::filesystem::path& path, std::string_view name);
// Whether `path` is a regular file that begins with SQLITE_HEADER.
bool is_sqlite_file(const std::filesystem::path& path);

// The watcher row's operations. Each throws std::invalid_argument when the kind has no watcher.
const KindWatcher& watcher_of(const KindDescriptor& k);
std::unique_ptr<NowPlayingPoller> open_poller(const KindDescriptor& k, const KindContext& ctx,
                                              const std::string& path);
std::optional<TrackKey> resolve_entry(const KindDescriptor& k, const TrackLookup& lookup,
                                      const PlayEntry& e);
TrackPtr live_lookup(const KindDescriptor& k, const KindContext& ctx, const std::string& path,
                     const PlayEntry& e);
std::string deck_of(const KindDescriptor& k, const PlayEntry& e);
std::string watcher_line(const KindDescriptor& k, const PlayEntry& e);
double settle_s(const KindDescriptor& k, const KindContext& ctx);

}  // namespace tavelo::library
