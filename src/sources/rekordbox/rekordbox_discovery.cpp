// Finding rekordbox's master database through the options file of rekordbox's agent.
#include <fstream>
#include <nlohmann/json.hpp>

#include "library/now_playing.h"
#include "sources/rekordbox/rekordbox_adapter.h"

namespace tavelo::rekordbox {
namespace {

namespace fs = std::filesystem;

// The error_code overload makes a path that cannot be examined count as no file instead of
// throwing.
bool _is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The agent writes {"options": [["db-path", "C:\\...\\master.db"], ["show-sqlite", false], ...]}.
std::optional<std::string> _db_path_option(const nlohmann::json& doc) {
    // The key must be known to exist before the lookup below, because operator[] on a const json
    // object does not insert a missing key.
    if (!doc.is_object() || !doc.contains("options")) return std::nullopt;
    const auto& options = doc["options"];
    if (!options.is_array()) return std::nullopt;
    // Entries of another shape are passed over without failing the lookup, and the first db-path
    // with a string value wins.
    for (const auto& pair : options)
        if (pair.is_array() && pair.size() >= 2 && pair[0] == DB_PATH_OPTION && pair[1].is_string())
            return pair[1].get<std::string>();
    return std::nullopt;
}

}  // namespace

fs::path pioneer_app_dir(const fs::path& home) {
#ifdef _WIN32
    // An unset or empty APPDATA falls through to the path under `home`.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata)
        return fs::path(appdata) / "Pioneer";
#endif
    return home / "Library" / "Application Support" / "Pioneer";
}

// rekordbox 6 and 7 share one agent, so both names read the same options file today; the order
// decides which one wins once they keep separate ones.
std::optional<std::string> installation_db_path(const fs::path& pioneer_dir,
                                                std::string_view name) {
    std::ifstream in(pioneer_dir / AGENT_OPTIONS, std::ios::binary);
    if (!in) return std::nullopt;
    // With exceptions off, malformed JSON comes back as a discarded value, which the next line
    // turns into "absent".
    auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::nullopt;
    auto path = _db_path_option(doc);
    if (!path || path->empty()) return std::nullopt;
    return path;
}

std::optional<std::string> discover_db_path(const std::optional<std::string>& path,
                                            const fs::path& home) {
    // A given path that is not a file ends the search; it does not fall back to the installations.
    if (path) return _is_file(*path) ? path : std::nullopt;
    const fs::path pioneer = pioneer_app_dir(home);
    std::error_code ec;
    if (!fs::is_directory(pioneer, ec)) return std::nullopt;
    // Settings naming a file that no longer exists do not stop the loop, so the next installation
    // still gets its turn.
    for (const char* name : INSTALLATION_NAMES)
        if (auto db = installation_db_path(pioneer, name); db && _is_file(*db)) return db;
    return std::nullopt;
}

std::unique_ptr<MasterDb> open_db(const std::optional<std::string>& path,
                                  const std::string& passphrase, const fs::path& home,
                                  MasterDb::Keep keep) {
    // A given path goes to MasterDb without an existence check. build makes that check itself
    // beforehand, to give its own message.
    std::optional<std::string> found = path ? path : discover_db_path(std::nullopt, home);
    if (!found)
        throw library::NotFound("No rekordbox library found (looked for rekordbox's settings in " +
                                pioneer_app_dir(home).string() + ")");
    return std::make_unique<MasterDb>(*found, passphrase, keep);
}

}  // namespace tavelo::rekordbox
