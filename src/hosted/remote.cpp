/*
 * Talks to the request page: each public call that needs the server builds an "a=..." query and
 * perhaps a JSON body, and sends both through _safe, which adds the key and records the last
 * error. A call with a body goes out as POST, one without as GET. Replies are read leniently,
 * since numbers may arrive as text. Polling and syncing also update state guarded by _m, which is
 * not held while a request is on the network.
 */
#include "hosted/remote.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "hosted/json_call.h"

namespace tavelo::hosted {
namespace {
using Json = nlohmann::json;

constexpr const char* TLS_HINT =
    "TLS certificate verification failed.\n"
    "This computer has no root certificates installed that vouch for the request page, so it\n"
    "cannot check who it is talking to. Install the system's root certificates (on Debian or\n"
    "Ubuntu: sudo apt-get install ca-certificates; on macOS: install the latest system\n"
    "updates) and try again.";

// Leaves the URL ready for _safe to add its own separator: "page?" becomes "page" and later
// "page?a=sync", while "page?room=2&" ends up as "page?room=2&a=sync".
std::string _trim_query_end(std::string url) {
    while (!url.empty() && (url.back() == '?' || url.back() == '&')) url.pop_back();
    return url;
}

// Accepts integers, fractions (12.7 gives 12) and text that is wholly a number: "42" gives 42,
// while "42x", an empty text, null or a missing key give the fallback.
std::int64_t _int_of(const Json& j, const char* key, std::int64_t fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, 10);
        if (!s.empty() && end && *end == '\0') return v;
    }
    return fallback;
}

// Values that are not text come back as their JSON form, so a track_id sent as 17 reads as "17".
// Missing and null both give an empty string.
std::string _str_of(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// An id written as text that is digits only.
std::optional<std::int64_t> _digits(const Json& v) {
    // Numbers are checked through their JSON text, so -5 and 1.5 fail on the sign and the point.
    // At most 18 digits always fit in 64 bits, so stoll below cannot throw out of range.
    std::string s = v.is_string() ? v.get<std::string>() : v.dump();
    if (s.empty() || s.size() > 18 ||
        !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(s);
}

Json _catalogue_row(const library::EngineTrack& t) {
    // Rounds to one decimal: 127.96 becomes 1279.6, then 1280, then 128.0. An unknown tempo is
    // sent as null rather than 0.
    Json bpm = t.bpm ? Json(std::round(*t.bpm * 10.0) / 10.0) : Json(nullptr);
    return {{"id", t.id.text()},    {"artist", t.artist},
            {"title", t.title},     {"bpm", bpm},
            {"camelot", t.camelot}, {"genre", t.genre_detail.empty() ? t.genre : t.genre_detail}};
}

// The answer of a call whose reply is not read.
core::Status _status_of(const core::Result<Json>& r) {
    if (!r) return core::fail(r.error());
    return {};
}

}  // namespace

// _enabled tests the members because the parameters have been moved from by then, so _url and
// _secret must be declared before it in the class.
Remote::Remote(std::string url, std::string secret, RemoteOptions opts)
    : _url(_trim_query_end(std::move(url))),
      _secret(std::move(secret)),
      _enabled(!_url.empty() && !_secret.empty()),
      _http(opts.http ? opts.http : std::make_shared<CurlTransport>(opts.tls)) {}

std::string Remote::last_error() const {
    std::lock_guard<std::mutex> g(_m);
    return _last_error;
}
void Remote::_set_error(std::string e) {
    std::lock_guard<std::mutex> g(_m);
    _last_error = std::move(e);
}
std::int64_t Remote::last_id() const {
    std::lock_guard<std::mutex> g(_m);
    return _last_id;
}
// Sets the polling position outright, so it can also move backwards, unlike the update in
// poll_requests.
void Remote::set_last_id(std::int64_t id) {
    std::lock_guard<std::mutex> g(_m);
    _last_id = id;
}
std::int64_t Remote::synced() const {
    std::lock_guard<std::mutex> g(_m);
    return _synced;
}
std::optional<bool> Remote::server_open() const {
    std::lock_guard<std::mutex> g(_m);
    return _server_open;
}
std::optional<std::set<std::int64_t>> Remote::queued_ids() const {
    std::lock_guard<std::mutex> g(_m);
    return _queued_ids;
}

// The one path to the network for this class. It must be called without _m held, because
// _set_error locks that mutex and std::mutex is not recursive. When disabled it fails with an
// empty message and leaves last_error as it was; otherwise the last error is overwritten, and
// cleared on success.
core::Result<Json> Remote::_safe(const std::string& params, const std::optional<Json>& body,
                                 bool gzip) {
    if (!_enabled) return core::fail("");
    HttpRequest req;
    req.url = _url + (_url.find('?') != std::string::npos ? "&" : "?") + params;
    req.headers.emplace_back("X-DJ-Key", _secret);
    req.timeout_s = REMOTE_TIMEOUT;
    JsonReply r = json_call(*_http, std::move(req), body, gzip);
    std::string error;
    switch (r.outcome) {
        case JsonReply::Outcome::Ok:
            _set_error("");
            return std::move(r.body);
        case JsonReply::Outcome::NoAnswer:
            error = r.tls_failure ? std::string(TLS_HINT) : r.error;
            break;
        case JsonReply::Outcome::HttpError:
            error = r.error;
            break;
        case JsonReply::Outcome::NotAnObject:
            error = "the request page's reply is not a JSON object";
            break;
    }
    _set_error(error);
    return core::fail(std::move(error));
}

core::Result<std::int64_t> Remote::sync_catalogue(const std::vector<library::TrackPtr>& tracks,
                                                  const Progress& progress) {
    std::vector<Json> rows;
    for (const auto& t : tracks)
        if (t && !t->is_missing && !(t->title.empty() && t->artist.empty()))
            rows.push_back(_catalogue_row(*t));
    // With no usable rows nothing is sent, so the page keeps the catalogue it has and _synced is
    // unchanged.
    if (rows.empty()) return std::int64_t{0};
    std::int64_t total = 0;
    for (std::size_t start = 0; start < rows.size(); start += SYNC_CHUNK) {
        std::size_t end = std::min(rows.size(), start + SYNC_CHUNK);
        Json chunk = Json::array();
        for (std::size_t i = start; i < end; ++i) chunk.push_back(std::move(rows[i]));
        // Just the first chunk asks for a replacement, and the later ones add to it, so the order
        // matters. Five rows in chunks of two would go as 0-2 with replace true, then 2-4 and 4-5
        // with false.
        auto r = _safe("a=sync", Json{{"tracks", std::move(chunk)}, {"replace", start == 0}}, true);
        if (!r) {
            // A failure after some chunks were accepted returns the last total the page reported,
            // as a success; last_error then holds the reason. _synced is not touched, as it is set
            // after a full run.
            if (total == 0) return core::fail(r.error());
            return total;
        }
        total = _int_of(*r, "total", total);
        if (progress) progress(end, rows.size());
    }
    std::lock_guard<std::mutex> g(_m);
    _synced = total;
    return total;
}

core::Status Remote::push_now_playing(const std::string& artist, const std::string& title,
                                      std::optional<bool> open) {
    Json body = {{"artist", artist}, {"title", title}};
    // The key is left out when the caller gives no value, which keeps "not stated" apart from
    // false.
    if (open) body["open"] = *open;
    return _status_of(_safe("a=nowplaying", body));
}

core::Status Remote::set_open(bool open) {
    return _status_of(_safe("a=open", Json{{"open", open}}));
}

core::Result<std::vector<Request>> Remote::poll_requests() {
    // last_id() takes and releases the lock before the request starts, so other threads can read
    // the state while the poll waits.
    auto r = _safe("a=pending&since=" + std::to_string(last_id()), std::nullopt);
    {
        std::lock_guard<std::mutex> g(_m);
        // Both are cleared before the result is looked at, so after a failed poll they read as
        // unknown instead of keeping the previous answer.
        _server_open.reset();
        _queued_ids.reset();
    }
    if (!r) return core::fail(r.error());
    if (r->empty()) return std::vector<Request>{};
    // From here to the end _m is held, so _last_id is used directly; calling last_id() would
    // deadlock.
    std::lock_guard<std::mutex> g(_m);
    if (r->contains("open") && (*r)["open"].is_boolean()) _server_open = (*r)["open"].get<bool>();
    if (r->contains("queued") && (*r)["queued"].is_array()) {
        std::set<std::int64_t> ids;
        for (const auto& v : (*r)["queued"])
            if (auto id = _digits(v)) ids.insert(*id);
        // Set whenever the reply has a "queued" array, even an empty one: an empty set means
        // nothing is queued, while nullopt means the page did not say.
        _queued_ids = std::move(ids);
    }
    // The position does not move back on a poll: at 40, a reply with max_id 37 or with none leaves
    // it at 40.
    _last_id = std::max(_last_id, _int_of(*r, "max_id", 0));
    std::vector<Request> out;
    auto it = r->find("requests");
    if (it == r->end() || !it->is_array()) return out;
    for (const auto& e : *it) {
        if (!e.is_object()) continue;
        std::int64_t votes = _int_of(e, "votes", 1);
        // Wrong or missing fields get defaults instead of dropping the request: votes of 0 count
        // as 1, and an absent state becomes "new".
        out.push_back(Request{.id = _int_of(e, "id", 0),
                              .track_id = _str_of(e, "track_id"),
                              .artist = _str_of(e, "artist"),
                              .title = _str_of(e, "title"),
                              .note = _str_of(e, "note"),
                              .who = _str_of(e, "who"),
                              .created = _int_of(e, "created", 0),
                              .votes = votes == 0 ? 1 : votes,
                              .state = e.contains("state") ? _str_of(e, "state") : "new"});
    }
    return out;
}

core::Status Remote::ack(const std::vector<std::int64_t>& ids, const std::string& state) {
    // An empty list counts as success without a request, even when the client is disabled.
    if (ids.empty()) return {};
    return _status_of(_safe("a=ack", Json{{"ids", ids}, {"state", state}}));
}

core::Result<std::int64_t> Remote::clear_requests() {
    // The empty object matters: passing nullopt instead would turn this call into a GET.
    auto r = _safe("a=clear", Json::object());
    if (!r) return core::fail(r.error());
    return _int_of(*r, "cleared", 0);
}

core::Status Remote::go_offline() { return _status_of(_safe("a=offline", Json::object())); }

core::Result<Json> Remote::stats() { return _safe("a=stats", std::nullopt); }

}  // namespace tavelo::hosted
