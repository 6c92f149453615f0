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
    Json j;
    j["source"] = _live.source;
    j["library_kind"] = _library_kind;
    j["device"] = _settings.DEVICE;
    j["deck"] = _live.deck;
    j["played"] = _played_distinct.size();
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

// The text is composed and compared with the one published: only a different text (or a
// different on-air track, which the overlay shows) is a new version. So the many changes that
// leave the pages as they were (a log line, a fresh entry of the same deck, a round that gives
// the same list) send no event and keep every page's tag valid.
std::shared_ptr<const StateText> LiveSession::state_text(bool fresh) const {
    core::MutexLock g(_state_text_lock);
    if (!fresh)
        if (auto built = built_state_text()) return built;
    const std::uint64_t serial = _change_serial.load();
    std::string body = dump_json(snapshot());
    const auto air = on_air();
    std::string air_text = air ? dump_json(*air) : std::string("null");
    std::shared_ptr<const StateText> published;
    {
        core::MutexLock p(_state_text_ptr_lock);
        published = _state_text;
    }
    const bool same = published && published->body == body && _published_on_air == air_text;
    std::shared_ptr<const StateText> text = published;
    if (!same) {
        auto fresh_text = std::make_shared<StateText>();
        fresh_text->version = published ? published->version + 1 : 1;
        // The tag names the text itself, so the same text composed again keeps it.
        fresh_text->etag = "\"" + std::to_string(std::hash<std::string>{}(body)) + "-" +
                           std::to_string(body.size()) + "\"";
        fresh_text->body = std::move(body);
        _published_on_air = std::move(air_text);
        text = std::move(fresh_text);
    }
    {
        core::MutexLock p(_state_text_ptr_lock);
        _state_text = text;
        _state_text_serial = serial;
        _state_text_at = std::chrono::steady_clock::now();
    }
    if (!same) {
        core::MutexLock c(_on_change_lock);
        if (_on_change) _on_change(text->version);
    }
    return text;
}

std::shared_ptr<const StateText> LiveSession::built_state_text() const {
    core::MutexLock p(_state_text_ptr_lock);
    if (!_state_text || _state_text_serial != _change_serial.load() ||
        std::chrono::steady_clock::now() - _state_text_at >=
            std::chrono::seconds(STATE_TEXT_MAX_AGE_S))
        return nullptr;
    return _state_text;
}

}  // namespace tavelo::server
