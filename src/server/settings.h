// The service's settings, its two small settings files and the detection of installed DJ
// applications.
//
// `Settings` holds every process-wide setting with its default. Values come from the defaults,
// then the "settings" object of config.json, then the command line (`load_settings`).
//
// config.json (one JSON object, two-space indented) and active_plan.json (one object on one line)
// live in the home data folder, ".tavelo" in the user's home folder, created on the first write.
// Both are written whole through a temporary sibling and a rename, so a reader sees the old file
// or the new one, never a part; an unreadable file reads as empty. A config.json that does not
// parse as a JSON object is renamed to "config.json.bad-<time>" (with a console line) the first
// time it is read, so no save overwrites the user's hand edit. Every writer reads the whole
// object, changes its key and writes the whole object back under one process-wide lock, so keys
// it does not know and keys other threads write meanwhile survive. config.json is written
// owner-only, since it may hold account keys.
//
// Any thread may call these functions.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/program_help.h"
#include "library/kind.h"
#include "sources/kinds.h"

namespace tavelo::server {

using Json = nlohmann::json;

using sources::KindList;

// Whether `kind` names a kind this build reads (the kind registry).
bool is_library_kind(std::string_view kind, const KindList& kinds = sources::all_kinds());

inline constexpr const char* CONFIG_FILE = "config.json";
inline constexpr const char* ACTIVE_PLAN_FILE = "active_plan.json";
inline constexpr const char* HOME_DATA_FOLDER = ".tavelo";

struct TabletUpdate {
    std::string version;
    std::string url;
};

struct Settings {
    // Service start-up.
    int PORT = 7777;
    // The address the pages and the API listen on; "127.0.0.1" keeps them on this computer.
    std::string BIND_ADDRESS = "0.0.0.0";
    // Requests from other computers must carry this computer's LAN key; false: an open booth.
    bool LAN_KEY_REQUIRED = true;
    // The hosted service's base address; empty turns every hosted feature off. It points nowhere
    // until configured.
    std::string HOST_URL;
    std::string HOST_SECRET;  // never printed
    std::string REMOTE_URL;
    std::string REMOTE_SECRET;  // never printed

    // HTTP API.
    std::string DEVICE = "computer";  // or "tablet"
    std::function<void()> QUIT_HOOK;  // absent: /api/quit refuses
    std::string QUIT_LABEL;
    std::function<void(const std::string&)> OPEN_URL_HOOK;  // absent: /api/open_url refuses
    std::optional<TabletUpdate> TABLET_UPDATE;

    // Saved settings and library detection.
    std::string LIBRARY_KIND;     // forced kind; empty means choose
    std::string HOST_MACHINE_ID;  // overrides machine_id when set
    double KINDS_CACHE_S = 10.0;
    std::filesystem::path HOME;         // the user's home folder; empty: HOME, then the account's
    std::filesystem::path CONFIG_PATH;  // empty: config.json in the home data folder
    std::filesystem::path ACTIVE_PLAN_PATH;  // empty: active_plan.json there

    // Deck watchers.
    double POLL_SECONDS = 2.0;
    double WATCHER_RETRY_S = 30.0;
    // A track current for less than this many seconds was a skip or a re-cue: tonight's set
    // list leaves it out.
    double SETLIST_MIN_PLAY_S = 45.0;

    // The settings the library kinds declare (KindDescriptor::settings), by name, as given;
    // a kind's setting that is not here has its declared default.
    std::map<std::string, std::string> KIND_SETTINGS;

    // Update check: both addresses are empty until configured, and empty means no check.
    std::string MANIFEST_URL;
    std::string DOWNLOAD_PAGE_URL;
    double UPDATE_FIRST_WAIT_S = 15.0;
};

// What a kind's operations are handed: `path` as chosen, the home and data folders of `s`, and
// the kinds' settings. The context owns copies of what it reads, so it may outlive `s`.
library::KindContext kind_context(const Settings& s, std::optional<std::string> path = {},
                                  const KindList& kinds = sources::all_kinds());

// The user's home folder: HOME when set, else the account's home directory.
std::filesystem::path default_home();
std::filesystem::path home_folder(const Settings& s);
std::filesystem::path home_data_folder(const Settings& s);
std::filesystem::path config_path(const Settings& s);
std::filesystem::path active_plan_path(const Settings& s);

// ---- command line ----

class SettingsError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

struct ParsedArgs {
    Settings settings;
    std::vector<std::string> positional;
    // Secret settings given as options ("--host-secret"): other users of the computer can read
    // them in the process list.
    std::vector<std::string> secrets_in_args{};
};

// Applies "--name value" and "--name=value" options to `base`. Names are the settings' names in
// lower case with "-" or "_" between words (--port, --host-url), the library kinds' settings
// included (--serato-settle-s). "--" ends the options. Throws SettingsError for an unknown
// option, a missing value or a bad value.
ParsedArgs parse_settings_args(const std::vector<std::string>& args, Settings base = {});
ParsedArgs parse_settings_args(int argc, const char* const* argv, Settings base = {});

// Applies a JSON object of settings (names as above, or as the settings spell them). Unknown
// names and bad values print a note and are skipped.
void apply_settings_json(Settings& s, const Json& values);

// The settings as --help lists them: the option, its default as text (empty for a secret) and
// one line saying what it is; the service's own settings, then those of `kinds`.
struct SettingInfo {
    std::string option;  // "--port"
    std::string default_value;
    std::string help;
    bool secret = false;
};
std::vector<SettingInfo> settings_info(const KindList& kinds = sources::all_kinds());
// The same as --help options ("--port VALUE", "the port ... (default 7777)"), and the notes that
// say where each kind looks for its library on this system, for the programs that run the service.
std::vector<core::HelpOption> settings_help_options(const KindList& kinds = sources::all_kinds());
std::vector<std::string> library_places_notes(const KindList& kinds = sources::all_kinds());

// Defaults, then the "settings" object of config.json, then the command line (argv[0] skipped).
ParsedArgs load_settings(int argc, const char* const* argv);

// ---- config.json and active_plan.json ----

// A settings file that could not be written; the file on disk is unchanged.
class SaveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

Json load_config(const Settings& s);
// What load_config gives, read once and kept until this process saves the config through
// save_config or update_config: for readers on hot paths (every status poll). An edit made to
// the file by anything else is seen after the next such save. Any thread.
std::shared_ptr<const Json> cached_config(const Settings& s);
// Throws SaveError (after a console line) when the file cannot be written.
void save_config(const Settings& s, const Json& config);
// Reads the file, lets `change` edit the object and writes it back whole, all under the
// process-wide config lock. Throws SaveError when it cannot be written.
void update_config(const Settings& s, const std::function<void(Json&)>& change);

// Removes the "<file>.tmp.<pid>.<n>" siblings of config.json and active_plan.json that a process
// no longer running left behind (killed between writing and renaming). Files of a running
// process are kept: it may be about to rename them. Returns how many were removed.
int remove_stale_temp_files(const Settings& s);

// The plan when the file holds an object whose "tracks" is a list; else absent.
std::optional<Json> load_active_plan(const Settings& s);
// Absent deletes the file.
void save_active_plan(const Settings& s, const std::optional<Json>& plan);

// HOST_MACHINE_ID, else the saved machine_id, else the host name, which is then saved so that
// renaming the computer no longer changes the id.
using HostNameFn = std::function<std::string()>;
std::string system_host_name();
std::string machine_id(const Settings& s, const HostNameFn& host_name = system_host_name);
// The same with the saved id read through cached_config, for the status page's polls; without a
// host link configured only an id given or saved before, else empty (nothing is pinned).
std::string cached_machine_id(const Settings& s);
// Whether the hosted service's address and account key are both set: a host link will be made.
inline bool host_link_configured(const Settings& s) {
    return !s.HOST_URL.empty() && !s.HOST_SECRET.empty();
}

std::optional<std::string> saved_library_path(const Settings& s, std::string_view kind);

// This computer's LAN key: the "lan_key" saved in config.json, else 32 random bytes as 43
// URL-safe base64 characters, which are then saved. Throws std::runtime_error when no random
// bytes can be read.
std::string lan_key(const Settings& s);

// ---- detection ----

// With a path: only the kind that claims it, else the first registered kind (a path given on
// the command line is one of its libraries). Otherwise, in order, every kind whose probe finds its
// library (with the kind's saved path as override) and every kind that is always offered (network
// kinds). A probe that throws prints a note and counts as not found.
std::vector<std::string> detect_available_kinds(const Settings& s,
                                                const std::optional<std::string>& path = {},
                                                const KindList& kinds = sources::all_kinds());

// The status page's list, detected again at most every KINDS_CACHE_S seconds (monotonic).
// `m` guards the pair only while it is read or replaced; detection runs outside it.
struct KindsCache {
    std::mutex m;
    double time = 0.0;  // monotonic time of the last detection; 0 = never
    std::vector<std::string> kinds;
};
KindsCache& shared_kinds_cache();
std::vector<std::string> available_kinds_for_status(const Settings& s,
                                                    const core::Clock& clock = core::system_clock(),
                                                    KindsCache& cache = shared_kinds_cache(),
                                                    const KindList& kinds = sources::all_kinds());

// LIBRARY_KIND, else the kind that claims `path`, else the saved library_kind when it is
// registered, else the first detected kind, else the first registered kind (whose build then
// says its library is not found).
std::string detect_library_kind(const Settings& s, const std::optional<std::string>& path = {},
                                const KindList& kinds = sources::all_kinds());

// The kind detect_library_kind chooses, and whether it was chosen for want of anything else.
struct KindChoice {
    std::string kind;
    // Nothing forced, saved or given, and no kind's probe found its library on this computer:
    // the kind is the first offered one (a network kind, waiting for hardware).
    bool nothing_found = false;
};
KindChoice choose_library_kind(const Settings& s, const std::optional<std::string>& path = {},
                               const KindList& kinds = sources::all_kinds());

}  // namespace tavelo::server
