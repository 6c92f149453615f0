// The live session's views: the track JSON, on air and the phone-page snapshot with its shared
// text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "server/hosted_links.h"
#include "server/http_reply.h"
#include "server/live_session.h"
#include "server/process_state.h"
#include "server/track_lookup.h"

namespace tavelo::server {
namespace {

using Json = nlohmann::json;

Json _key_json(const TrackKey& id) {
    if (id.is_int()) return id.as_int();
    return id.as_text();
}

Json _opt_key_json(const std::optional<TrackKey>& id) { return id ? _key_json(*id) : Json(); }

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

bool LiveSession::still_playing(const library::EngineTrack& t, std::optional<double> since) const {
    if (!since) return false;
    const double limit = (t.duration_s && *t.duration_s > 0)
                             ? static_cast<double>(*t.duration_s) + ON_AIR_GRACE_S
                             : ON_AIR_UNKNOWN_DURATION_S;
    return _clock.now() < *since + limit;
}

std::optional<Json> LiveSession::on_air() const {
    core::MutexLock g(_lock);
    const auto entry = _live.live_entry;
    const auto id = _live.current_id;
    const auto since = _live.current_since;
    std::string deck = _live.deck;
    g.unlock();
    if (!id) return std::nullopt;
    const auto track = _lib->find(*id);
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

Json LiveSession::_current_json(const std::optional<TrackKey>& current) const {
    if (!current) return nullptr;
    const auto t = _lib->find(*current);
    return t ? track_json(*t) : Json();
}

Json LiveSession::_controls_json(const std::optional<TrackKey>& current) const {
    const Controls& c = _live.controls;
    std::vector<std::string> crates;
    if (current) {
        crates = _engine_fixed().crates_holding(*current);
        if (crates.size() > CONTROL_CRATES) crates.resize(CONTROL_CRATES);
    }
    if (!c.crate.empty() && std::find(crates.begin(), crates.end(), c.crate) == crates.end())
        crates.insert(crates.begin(), c.crate);
    return Json{{"lean", c.lean}, {"lift", c.lift}, {"crate", c.crate}, {"crates", crates}};
}

Json LiveSession::_suggestion_json(const suggest::Suggestion& s) const {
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

Json LiveSession::snapshot() const {
    const bool open = requests_state_open();  // its own lock, taken before _lock
    core::MutexLock g(_lock);
    const auto& current = _live.current_id;
    std::unordered_set<TrackKey> distinct(_played_view.begin(), _played_view.end());
    Json j;
    j["source"] = _live.source;
    j["library_kind"] = _library_kind;
    j["device"] = _settings.DEVICE;
    j["deck"] = _live.deck;
    j["played"] = distinct.size();
    j["current"] = _current_json(current);
    // An extra key: lets the phone page show how long the track has played.
    j["current_since"] = current && _live.current_since ? Json(*_live.current_since) : Json();
    j["requests"] = _hosted->requests();
    j["requests_open"] = open;
    j["remote"] = _hosted->remote_enabled();
    j["suggestions_for"] = _opt_key_json(_live.suggestions_for);
    auto plan = _hosted->plan_state(current, _played_view);
    j["plan"] = plan ? std::move(*plan) : Json();
    j["controls"] = _controls_json(current);
    Json list = Json::array();
    for (const auto& s : _live.suggestions) list.push_back(_suggestion_json(s));
    j["suggestions"] = std::move(list);
    j["notice"] = _notice;
    return j;
}

std::shared_ptr<const StateText> LiveSession::state_text() const {
    core::MutexLock g(_state_text_lock);
    if (auto built = built_state_text()) return built;
    auto text = std::make_shared<StateText>();
    text->version = _state_version.load();
    text->body = dump_json(snapshot());
    // The tag names the text itself, so a rebuild with nothing changed keeps it.
    text->etag = "\"" + std::to_string(std::hash<std::string>{}(text->body)) + "-" +
                 std::to_string(text->body.size()) + "\"";
    core::MutexLock p(_state_text_ptr_lock);
    _state_text = text;
    _state_text_at = std::chrono::steady_clock::now();
    return text;
}

std::shared_ptr<const StateText> LiveSession::built_state_text() const {
    core::MutexLock p(_state_text_ptr_lock);
    if (!_state_text || _state_text->version != _state_version.load() ||
        std::chrono::steady_clock::now() - _state_text_at >=
            std::chrono::seconds(STATE_TEXT_MAX_AGE_S))
        return nullptr;
    return _state_text;
}

}  // namespace tavelo::server
