// The JSON views of a Brain: the track JSON, on air, the status view, the phone-page snapshot,
// the diagnostics record and the plan state.
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

#include "hosted/hostclient.h"
#include "hosted/remote.h"
#include "server/brain.h"
#include "server/http_reply.h"

namespace tavelo::server {
namespace {

Json _key_json(const TrackKey& id) {
    if (id.is_int()) return id.as_int();
    return id.as_text();
}

Json _opt_key_json(const std::optional<TrackKey>& id) { return id ? _key_json(*id) : Json(); }

bool _is_library_kind(const std::string& source) { return is_library_kind(source); }

std::string _platform() {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string _local_stamp(double now) {
    const auto t = static_cast<std::time_t>(now);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

}  // namespace

// printf rounds the exact binary value correctly (ties to even); reading the text back gives
// the double nearest to that decimal, which is what the pages are promised.
double round_to(double x, int places) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, x);
    return std::strtod(buf, nullptr);
}

Json track_json(const library::EngineTrack& t) {
    Json j;
    j["id"] = _key_json(t.id);
    j["artist"] = t.artist;
    j["title"] = t.title;
    j["bpm"] = (t.bpm && *t.bpm != 0.0) ? Json(round_to(*t.bpm, 1)) : Json();
    j["camelot"] = t.camelot;
    j["genre"] = t.genre_detail.empty() ? t.genre : t.genre_detail;
    j["plays"] = t.play_count;
    j["new"] = t.play_count == 0;
    return j;
}

std::optional<std::string> Brain::rating_of(const TrackKey& id) const {
    std::lock_guard g(_lock);
    auto it = _ratings_view.find(id.text());
    if (it == _ratings_view.end()) return std::nullopt;
    return it->second;
}

bool Brain::still_playing(const library::EngineTrack& t, std::optional<double> since) const {
    if (!since) return false;
    const double limit = (t.duration_s && *t.duration_s > 0)
                             ? static_cast<double>(*t.duration_s) + ON_AIR_GRACE_S
                             : ON_AIR_UNKNOWN_DURATION_S;
    return _clock.now() < *since + limit;
}

std::optional<Json> Brain::on_air() const {
    std::unique_lock g(_lock);
    const auto entry = _live.live_entry;
    const auto id = _live.current_id;
    const auto since = _live.current_since;
    std::string deck = _live.deck;
    g.unlock();
    if (!id) return std::nullopt;
    const auto track = lib->find(*id);
    if (!track) return std::nullopt;
    // An entry that cannot tell whether it is live falls back to the track's length.
    const auto live = entry ? entry->is_live(_clock.now()) : std::nullopt;
    if (live) {
        if (!*live) return std::nullopt;
        deck = entry->deck();
    } else if (!still_playing(*track, since)) {
        return std::nullopt;
    }
    Json j = track_json(*track);
    j["deck"] = deck;
    return j;
}

Json Brain::_current_json(const std::optional<TrackKey>& current) const {
    if (!current) return nullptr;
    const auto t = lib->find(*current);
    return t ? track_json(*t) : Json();
}

std::size_t Brain::_library_track_count() const { return lib->all_tracks().size(); }

Json Brain::status_summary() const {
    std::unique_lock g(_lock);
    const auto current = _live.current_id;
    const bool live = _is_library_kind(_live.source);
    const auto played = _live.tracks_played;
    const auto took = _live.took_suggestions;
    const auto np = _network_poller;
    const std::string sync_error = _host_sync_error;
    g.unlock();

    const auto& s = *_settings;
    Json j;
    j["version"] = _version;
    j["quit"] = s.QUIT_HOOK ? s.QUIT_LABEL : std::string();
    j["login_item"] =
        _login_item_state ? _login_item_state() : Json{{"supported", false}, {"enabled", false}};
    j["played_tonight"] = played;
    j["took_suggestions"] = took;
    j["library_kind"] = library_kind;
    j["tracks"] = _library_track_count();
    j["curated_crates"] = engine->curated().size();
    j["full_trust"] = engine->full_trust_count();
    j["live"] = live;
    j["current"] = _current_json(current);
    j["remote"] = remote_enabled();
    j["host"] = host_enabled();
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
    j["engine_units"] = np ? Json(np->connected()) : Json::array();
    j["notice"] = notice;
    return j;
}

Json Brain::_controls_json(const std::optional<TrackKey>& current) const {
    const Controls& c = _live.controls;
    std::vector<std::string> crates;
    if (current) {
        crates = engine->crates_holding(*current);
        if (crates.size() > CONTROL_CRATES) crates.resize(CONTROL_CRATES);
    }
    if (!c.crate.empty() && std::find(crates.begin(), crates.end(), c.crate) == crates.end())
        crates.insert(crates.begin(), c.crate);
    return Json{{"lean", c.lean}, {"lift", c.lift}, {"crate", c.crate}, {"crates", crates}};
}

Json Brain::_suggestion_json(const suggest::Suggestion& s) const {
    Json j = track_json(*s.track);
    j["reason"] = s.reason;
    std::string why;
    for (const std::string* part : {&s.move_why, &s.key_why}) {
        if (part->empty()) continue;
        if (!why.empty()) why += suggest::REASON_SEP;
        why += *part;
    }
    j["why"] = why;
    j["crate"] = s.crate_why;
    j["score"] = round_to(s.score, 3);
    j["wildcard"] = s.wildcard;
    j["goto"] = s.goto_;
    auto it = _ratings_view.find(s.track->id.text());
    j["rating"] = it == _ratings_view.end() ? Json() : Json(it->second);
    return j;
}

Json Brain::snapshot() const {
    const bool open = requests_open();  // its own lock, taken before _lock
    std::lock_guard g(_lock);
    const auto& current = _live.current_id;
    std::unordered_set<TrackKey> distinct(_played_view.begin(), _played_view.end());
    Json j;
    j["source"] = _live.source;
    j["library_kind"] = library_kind;
    j["device"] = _settings->DEVICE;
    j["deck"] = _live.deck;
    j["played"] = distinct.size();
    j["current"] = _current_json(current);
    // An extra key: lets the phone page show how long the track has played.
    j["current_since"] = current && _live.current_since ? Json(*_live.current_since) : Json();
    j["requests"] = _requests;
    j["requests_open"] = open;
    j["remote"] = remote_enabled();
    j["suggestions_for"] = _opt_key_json(_live.suggestions_for);
    auto plan = plan_state(current);
    j["plan"] = plan ? std::move(*plan) : Json();
    j["controls"] = _controls_json(current);
    Json list = Json::array();
    for (const auto& s : _live.suggestions) list.push_back(_suggestion_json(s));
    j["suggestions"] = std::move(list);
    j["notice"] = notice;
    return j;
}

std::shared_ptr<const Brain::StateText> Brain::state_text() const {
    std::lock_guard g(_state_text_lock);
    if (auto built = built_state_text()) return built;
    auto text = std::make_shared<StateText>();
    text->version = _state_version.load();
    text->body = dump_json(snapshot());
    // The tag names the text itself, so a rebuild with nothing changed keeps it.
    text->etag = "\"" + std::to_string(std::hash<std::string>{}(text->body)) + "-" +
                 std::to_string(text->body.size()) + "\"";
    std::lock_guard p(_state_text_ptr_lock);
    _state_text = text;
    _state_text_at = std::chrono::steady_clock::now();
    return text;
}

std::shared_ptr<const Brain::StateText> Brain::built_state_text() const {
    std::lock_guard p(_state_text_ptr_lock);
    if (!_state_text || _state_text->version != _state_version.load() ||
        std::chrono::steady_clock::now() - _state_text_at >=
            std::chrono::seconds(STATE_TEXT_MAX_AGE_S))
        return nullptr;
    return _state_text;
}

std::optional<Json> Brain::plan_state(const std::optional<TrackKey>& current) const {
    if (!_active_plan || !_active_plan->is_object()) return std::nullopt;
    const Json& plan = *_active_plan;
    std::unordered_set<std::string> played;
    for (const auto& id : _played_view)
        if (auto t = lib->find(id)) played.insert(t->track_id());
    std::string now;
    if (current)
        if (auto t = lib->find(*current)) now = t->track_id();

    Json tracks = Json::array();
    long pos = -1;
    bool now_in_plan = false;
    const Json empty = Json::array();
    const Json& given =
        plan.contains("tracks") && plan["tracks"].is_array() ? plan["tracks"] : empty;
    for (const auto& pt : given) {
        Json t = pt.is_object() ? pt : Json::object();
        std::string tid;
        if (auto it = t.find("track_id"); it != t.end() && it->is_string()) tid = *it;
        std::string state;
        if (!tid.empty() && tid == now) {
            state = "playing";
            now_in_plan = true;
        } else if (!tid.empty() && played.count(tid)) {
            state = "played";
        }
        if (!state.empty()) pos = static_cast<long>(tracks.size());
        t["state"] = state;
        const auto local = tid.empty() ? std::nullopt : by_track_id(tid);
        t["local_id"] = _opt_key_json(local);
        tracks.push_back(std::move(t));
    }
    Json next;
    for (std::size_t i = static_cast<std::size_t>(pos + 1); i < tracks.size(); ++i)
        if (tracks[i]["state"] == "") {
            next = i;
            break;
        }
    auto text_of = [&](const char* key) {
        auto it = plan.find(key);
        return it != plan.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    Json j;
    j["id"] = plan.contains("id") ? plan["id"] : Json();
    j["name"] = text_of("name");
    j["series"] = text_of("series");
    j["tracks"] = std::move(tracks);
    j["pos"] = pos;
    j["next"] = next;
    j["off_plan"] = current.has_value() && !now_in_plan && !next.is_null();
    j["replanned"] = plan.contains("replanned") && plan["replanned"].is_boolean()
                         ? plan["replanned"].get<bool>()
                         : false;
    return j;
}

Json Brain::diagnostics() const {
    std::unique_lock g(_lock);
    const auto current = _live.current_id;
    const std::string source = _live.source;
    const auto played = _live.tracks_played;
    const auto took = _live.took_suggestions;
    const std::vector<std::string> log(_recent_log.begin(), _recent_log.end());
    g.unlock();

    const double now = _clock.now();
    Json j;
    j["version"] = _version;
    j["commit"] = _commit.empty() ? std::string("source") : _commit;
    j["library_kind"] = library_kind;
    j["generated_at"] = _local_stamp(now);
    j["uptime_seconds"] = static_cast<std::int64_t>(now - started_at);
    j["played_tonight"] = played;
    j["took_suggestions"] = took;
    Json stats;
    if (store) {
        try {
            stats = store->pick_stats().to_json();
        } catch (const std::exception&) {
        }
    }
    j["pick_stats"] = stats;
    j["platform"] = _platform();
    j["db_path"] = db_path ? Json(*db_path) : Json();
    j["tracks"] = _library_track_count();
    j["curated_crates"] = engine->curated().size();
    j["full_trust"] = engine->full_trust_count();
    j["source"] = source;
    j["current"] = _current_json(current);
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
