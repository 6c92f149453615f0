// The Brain's views that draw on every part: the status view of the status page and the tray,
// and the diagnostics record.
#include <sys/utsname.h>

#include <ctime>

#include "hosted/hostclient.h"
#include "hosted/remote.h"
#include "server/brain.h"

namespace tavelo::server {
namespace {

using Json = nlohmann::json;

// Joins system name, release and machine with spaces, in the form "Linux 6.1.0 x86_64".
std::string _platform() {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

// Formats whole seconds in the machine's local time; the fraction is cut off and no zone offset is
// written. With a four-digit year the text is 19 characters, well within the buffer.
std::string _local_stamp(double now) {
    const auto t = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

// Gives JSON null both when nothing is playing and when the current id is not found in the
// library.
Json _current_json(const library::BridgedLibrary& lib, const std::optional<TrackKey>& current) {
    if (!current) return nullptr;
    const auto t = lib.find(*current);
    return t ? track_json(*t) : Json();
}

}  // namespace

// Takes one copy of the live state first, so the current track, the source and both counts come
// from the same moment. The notice, the library and the links are read separately and may be
// slightly newer.
Json Brain::status_summary() const {
    const LiveState state = _session->live();
    const auto& current = state.current_id;
    const bool live = is_library_kind(state.source);
    const auto played = state.tracks_played;
    const auto took = state.took_suggestions;
    const auto np = _session->network_poller();
    const std::string sync_error = _hosted->host_sync_error();

    const auto& s = *_settings;
    Json j;
    j["version"] = _version;
    j["quit"] = s.QUIT_HOOK ? s.QUIT_LABEL : std::string();
    // The login item state comes from an optional callback; without one the view reports it as
    // neither supported nor enabled.
    j["login_item"] =
        _login_item_state ? _login_item_state() : Json{{"supported", false}, {"enabled", false}};
    j["played_tonight"] = played;
    j["took_suggestions"] = took;
    j["library_kind"] = _library_kind;
    j["tracks"] = _lib->all_tracks().size();
    j["curated_crates"] = _engine->curated().size();
    j["full_trust"] = _engine->full_trust_count();
    j["live"] = live;
    j["current"] = _current_json(*_lib, current);
    j["remote"] = remote_enabled();
    j["host"] = host_enabled();
    // A pending version set on the process wins over the one in the settings; null means neither
    // is present.
    if (auto v = pending_update_version())
        j["update_available"] = *v;
    else if (s.TABLET_UPDATE)
        j["update_available"] = s.TABLET_UPDATE->version;
    else
        j["update_available"] = nullptr;
    j["update_url"] = s.TABLET_UPDATE ? s.TABLET_UPDATE->url : std::string();
    j["host_configured"] = !s.HOST_URL.empty();
    j["host_sync_error"] = sync_error;
    j["machine_id"] = cached_machine_id(s);
    // Without a network poller this is an empty array, so the field is there either way.
    j["engine_units"] = np ? Json(np->connected()) : Json::array();
    j["notice"] = _session->notice();
    return j;
}

// Built like the status view from one copy of the live state, with the log, the pick statistics
// and the links' last errors added. It reads the clock once, so the stamp and the uptime agree.
Json Brain::diagnostics() const {
    const LiveState state = _session->live();
    const auto& current = state.current_id;
    const std::string& source = state.source;
    const auto played = state.tracks_played;
    const auto took = state.took_suggestions;
    const std::vector<std::string> log = _session->recent_log();

    const double now = _clock.now();
    Json j;
    j["version"] = _version;
    j["commit"] = _commit.empty() ? std::string("source") : _commit;
    j["library_kind"] = _library_kind;
    j["generated_at"] = _local_stamp(now);
    // The cast drops the fraction: 90.7 seconds of running is reported as 90.
    j["uptime_seconds"] = static_cast<std::int64_t>(now - _started_at);
    j["played_tonight"] = played;
    j["took_suggestions"] = took;
    Json stats;
    // The statistics are optional. With no store, or when reading them throws, `stats` stays null
    // and the rest of the record is still produced.
    if (_store) {
        try {
            stats = _store->pick_stats().to_json();
        } catch (const std::exception&) {
        }
    }
    j["pick_stats"] = stats;
    j["platform"] = _platform();
    j["db_path"] = _db_path ? Json(*_db_path) : Json();
    j["tracks"] = _lib->all_tracks().size();
    j["curated_crates"] = _engine->curated().size();
    j["full_trust"] = _engine->full_trust_count();
    j["source"] = source;
    j["current"] = _current_json(*_lib, current);
    // Each link is fetched once and held, so its enabled flag and last error describe the same
    // object even if another thread replaces the link meanwhile.
    const auto remote = remote_link();
    const auto host = host_link();
    j["remote_enabled"] = remote && remote->enabled();
    j["remote_last_error"] = remote ? Json(remote->last_error()) : Json();
    j["host_enabled"] = host && host->enabled();
    j["host_last_error"] = host ? Json(host->last_error()) : Json();
    j["recent_log"] = log;
    return j;
}

}  // namespace tavelo::server
