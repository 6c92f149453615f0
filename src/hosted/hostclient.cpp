/*
 * Turns operations on the hosted service into HTTP calls with JSON bodies and picks the wanted
 * part out of each reply. Most go straight to _safe, which adds the key, makes the request, sorts
 * the outcome and records it; session marks and verdicts go to _send_or_keep instead. Two locks
 * guard separate state: _outcome_m the last outcome kept for diagnostics, _m the back-off that
 * suggest() reads and sets. Neither is held by this code while a request runs, so calls from
 * several threads can overlap.
 */
#include "hosted/hostclient.h"

#include <cmath>
#include <ctime>

#include "hosted/json_call.h"
#include "library/userdirs.h"

namespace tavelo::hosted {
namespace {

// A missing key or a value of another type, such as 1 or "true", counts as false, so a reply
// passes as a success only with a real boolean.
bool _is_true(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// One decimal, halves away from zero: 127.96 becomes 1279.6, then 1280, then 128.0. An absent
// value is sent as null.
Json _round1(std::optional<double> v) {
    if (!v) return nullptr;
    return std::round(*v * 10.0) / 10.0;
}

// A string comes back without its JSON quotes; another value comes back as its JSON text, so the
// number 42 gives "42".
std::string _text_of(const Json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

// The local time zone's offset from UTC in seconds, east positive.
Json _tz_offset(double now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    if (!localtime_r(&t, &local)) return nullptr;
    // The offset is the one in force at `now`, summer time included: two hours east of UTC gives
    // 7200.
    return static_cast<std::int64_t>(local.tm_gmtoff);
}

Json _sync_row(const library::EngineTrack& t) {
    const std::string tid = t.track_id();
    Json aliases = Json::array();
    for (const auto& a : t.aliases())
        if (a != tid) aliases.push_back(a);
    return {
        {"track_id", tid},
        {"artist", t.artist},
        {"title", t.title},
        {"genre", t.genre_detail.empty() ? t.genre : t.genre_detail},
        {"key", t.camelot},
        {"bpm", _round1(t.bpm)},
        {"bpm_alt", _round1(t.bpm_alt)},
        {"bpm_ambiguous", t.bpm_ambiguous},
        {"duration_s", t.duration_s ? Json(*t.duration_s) : Json(nullptr)},
        {"crates", t.crates},
        {"aliases", aliases},
    };
}

}  // namespace

std::filesystem::path default_outbox_path() {
    return library::home_folder() / ".tavelo" / "outbox.jsonl";
}

// The call paths begin with a slash, so the base must not end with one. A url made of slashes
// alone becomes empty, which leaves the client disabled.
static std::string _strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// _enabled is worked out from the members, since the parameters have been moved from by then. This
// relies on the header declaring _url, _secret and _machine_id before _enabled.
HostClient::HostClient(std::string url, std::string secret, std::string machine_id,
                       std::optional<std::filesystem::path> outbox_path, HostOptions opts)
    : _url(_strip_trailing_slashes(std::move(url))),
      _secret(std::move(secret)),
      _machine_id(std::move(machine_id)),
      _enabled(!_url.empty() && !_secret.empty() && !_machine_id.empty()),
      _outbox_path(outbox_path ? *outbox_path : default_outbox_path()),
      _http(opts.http ? opts.http : std::make_shared<CurlTransport>(opts.tls)),
      _clock(opts.clock ? opts.clock : &core::system_clock()) {
    // The thread starts in the body, when every member it may touch has been constructed; a
    // disabled client starts none.
    if (_enabled) _sender = std::thread([this] { _sender_loop(); });
}

std::string HostClient::last_error() const {
    std::lock_guard<std::mutex> g(_outcome_m);
    return _last_error;
}

bool HostClient::unreachable() const {
    std::lock_guard<std::mutex> g(_outcome_m);
    return _unreachable;
}

void HostClient::_set_outcome(const std::string& error, bool unreachable) {
    std::lock_guard<std::mutex> g(_outcome_m);
    _last_error = error;
    _unreachable = unreachable;
}

// Makes one request and sorts its outcome into a value or a failure with its reason. Both flags
// are optional and are reset first, so a caller can read them after any return, a disabled
// client's included. With overlapping calls, the last to finish decides the recorded outcome.
core::Result<Json> HostClient::_safe(const Call& call, bool* was_unreachable, bool* try_again) {
    if (was_unreachable) *was_unreachable = false;
    if (try_again) *try_again = false;
    if (!_enabled) return core::fail("");
    {
        // Only the flag is cleared while the call is under way; _last_error keeps the previous
        // text until this call has an outcome.
        std::lock_guard<std::mutex> g(_outcome_m);
        _unreachable = false;
    }
    HttpRequest req;
    req.url = _url + call.path;
    if (!call.query.empty()) req.url += "?" + form_encode(call.query);
    req.headers.emplace_back("X-Tavelo-Key", _secret);
    req.timeout_s = call.timeout;
    req.stop = call.stop;
    JsonReply r = json_call(*_http, std::move(req), call.body, call.gzip);
    switch (r.outcome) {
        case JsonReply::Outcome::Ok:
            break;
        case JsonReply::Outcome::HttpError:
            _set_outcome(r.error, false);
            // A service that is failing or overloaded may take the same call later; any other
            // refusal would be refused again.
            if (try_again) *try_again = r.status >= 500 || r.status == 429;
            return core::fail(r.error);
        case JsonReply::Outcome::NoAnswer:
        case JsonReply::Outcome::NotAnObject: {
            // A reply that is not ours counts as no answer: whatever answered is not the service.
            std::string error = r.outcome == JsonReply::Outcome::NoAnswer
                                    ? r.error
                                    : "the service's reply is not a JSON object";
            _set_outcome(error, true);
            if (was_unreachable) *was_unreachable = true;
            if (try_again) *try_again = true;
            return core::fail(std::move(error));
        }
    }
    _set_outcome("", false);
    return std::move(r.body);
}

core::Result<std::int64_t> HostClient::sync_library(const std::vector<library::TrackPtr>& tracks,
                                                    const core::StopEvent* stop) {
    Json rows = Json::array();
    for (const auto& t : tracks) {
        // Either a title or an artist is enough for a track to be sent; null entries and missing
        // tracks are passed over.
        if (!t || t->is_missing || (t->title.empty() && t->artist.empty())) continue;
        rows.push_back(_sync_row(*t));
    }
    Json body = {{"machine_id", _machine_id},
                 {"tracks", std::move(rows)},
                 {"tz_offset_s", _tz_offset(_clock->now())}};
    auto r = _safe({.method = "POST",
                    .path = "/api/sync_library",
                    .body = std::move(body),
                    .gzip = true,
                    .timeout = SYNC_TIMEOUT,
                    .stop = stop});
    if (!r) return core::fail(r.error());
    auto it = r->find("tracks");
    // The upload itself succeeded, so a reply without a numeric count answers 0 rather than a
    // failure.
    if (it == r->end() || !it->is_number()) return std::int64_t{0};
    return it->get<std::int64_t>();
}

// The time is put in the body here, so a mark that waits in the outbox still tells when the
// session was reset.
core::Result<Json> HostClient::reset_session() {
    return _send_or_keep("/api/reset_session",
                         {{"machine_id", _machine_id}, {"at", _clock->now()}});
}

// The verdicts travel in one body, so they are handed over as a single item, not one by one.
core::Result<Json> HostClient::rate(
    const std::vector<std::pair<std::string, std::string>>& ratings) {
    Json list = Json::array();
    for (const auto& [tid, verdict] : ratings)
        list.push_back({{"track_id", tid}, {"verdict", verdict}});
    return _send_or_keep("/api/rate", {{"machine_id", _machine_id}, {"ratings", list}});
}

core::Result<Json> HostClient::session_end() {
    return _send_or_keep("/api/session_end", {{"machine_id", _machine_id}});
}

// Calls _safe directly, so a failed import is not kept in the outbox and the caller has to repeat
// it.
core::Result<Json> HostClient::import_plays(const std::string& origin, const Json& lists) {
    return _safe({.method = "POST",
                  .path = "/api/import_plays",
                  .body = Json{{"machine_id", _machine_id}, {"origin", origin}, {"lists", lists}}});
}

core::Result<Json> HostClient::plans() {
    auto r = _safe({.method = "GET", .path = "/api/plans", .query = {{"machine_id", _machine_id}}});
    if (!r) return r;
    if (!_is_true(*r, "ok")) return core::fail("");
    return r->contains("plans") ? (*r)["plans"] : Json::array();
}

core::Result<Json> HostClient::plan(std::int64_t id) {
    auto r = _safe({.method = "GET",
                    .path = "/api/plan",
                    .query = {{"machine_id", _machine_id}, {"id", std::to_string(id)}}});
    if (!r) return r;
    auto it = r->find("plan");
    // A missing plan is a failure here, whereas plans() answers an empty list when its key is
    // absent.
    if (!_is_true(*r, "ok") || it == r->end() || !it->is_object()) return core::fail("");
    return *it;
}

core::Result<Json> HostClient::replan(const std::vector<std::string>& history,
                                      const std::vector<std::string>& remaining, int slots,
                                      int lean, bool lift) {
    Json body = {{"machine_id", _machine_id},
                 {"history", history},
                 {"remaining", remaining},
                 {"slots", slots},
                 {"lean", lean},
                 {"lift", lift}};
    auto r = _safe({.method = "POST",
                    .path = "/api/plan/replan",
                    .body = std::move(body),
                    .timeout = LONG_TIMEOUT});
    if (!r) return r;
    if (!_is_true(*r, "ok")) return core::fail("");
    auto it = r->find("tracks");
    // An ok reply without a track list gives an empty list, which the caller can't tell from an
    // empty route.
    return (it != r->end() && it->is_array()) ? *it : Json::array();
}

core::Result<std::string> HostClient::send_support(const std::string& note,
                                                   const Json& diagnostics) {
    auto r = _safe(
        {.method = "POST",
         .path = "/api/support",
         .body = Json{{"machine_id", _machine_id}, {"note", note}, {"diagnostics", diagnostics}},
         .gzip = true,
         .timeout = LONG_TIMEOUT});
    if (r && _is_true(*r, "ok"))
        return r->contains("reference") ? _text_of((*r)["reference"]) : std::string{};
    std::string err = r.error();
    // A reply that says "not ok" may say why.
    if (r && r->contains("error") && (*r)["error"].is_string()) err = (*r)["error"];
    // "HTTP 401: bad key" becomes "bad key". Only the first ": " is cut at, so later colons in the
    // service's words stay, and a text without one is left whole.
    if (err.rfind("HTTP ", 0) == 0) {
        auto sep = err.find(": ");
        if (sep != std::string::npos) err = err.substr(sep + 2);
    }
    return core::fail(err.empty() ? "no answer" : err);
}

core::Result<Json> HostClient::suggest(const std::string& track_id, int n, int lean, bool lift,
                                       const Seed& seed) {
    {
        // The lock covers only this check, so calls already past it still make their requests when
        // another one starts the back-off.
        std::lock_guard<std::mutex> g(_m);
        if (_clock->monotonic() < _down_until) return core::fail(_down_reason);
    }
    // Defaults are left out of the query: a lean of 0, lift when false, and seed values that are
    // empty. A seed named "artist" is sent as "seed_artist".
    Params q = {{"machine_id", _machine_id}, {"track_id", track_id}, {"n", std::to_string(n)}};
    if (lean != 0) q.emplace_back("lean", std::to_string(lean));
    if (lift) q.emplace_back("lift", "1");
    for (const auto& [name, value] : seed)
        if (!value.empty()) q.emplace_back("seed_" + name, value);
    bool unreachable = false;
    auto r = _safe({.method = "GET", .path = "/api/suggest", .query = std::move(q)}, &unreachable);
    if (!r) {
        // Only a call that found no service starts the back-off; an HTTP error such as 500 does
        // not, so the next call is tried at once.
        if (unreachable) {
            std::lock_guard<std::mutex> g(_m);
            // Counted from the failure, not from the start of the call: one that fails at 100
            // blocks calls until 160, and a call at exactly 160 goes out. A success needs no
            // reset, as the time has passed by then or another call has just set it.
            _down_until = _clock->monotonic() + HOST_DOWN_S;
            _down_reason = r.error();
        }
        return r;
    }
    if (!_is_true(*r, "ok")) return core::fail("");
    auto it = r->find("suggestions");
    return (it != r->end() && it->is_array()) ? *it : Json::array();
}

}  // namespace tavelo::hosted
