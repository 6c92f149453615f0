// The order of the checks every request passes before its route runs.
#include "server/http_checks.h"
#include "server/http_routes.h"
#include "server/service.h"

namespace tavelo::server {

std::string Service::lan_key() const {
    if (!_settings.LAN_KEY_REQUIRED) return {};
    std::call_once(_lan_key_once, [this] { _lan_key = server::lan_key(_settings); });
    return _lan_key;
}

std::optional<Reply> Service::precheck(const RequestView& req) const {
    if (!host_ok(req.host, _hostname)) return forbidden();
    if (_settings.LAN_KEY_REQUIRED && !from_this_computer(req.remote_addr) &&
        !carries_lan_key(req, lan_key())) {
        const std::string why =
            "This page needs its address with the key: open the phone "
            "address (or scan the QR code) shown on the " +
            _settings.DEVICE + " Tavelo runs on.";
        if (req.path.starts_with("/api/")) return json_reply({{"ok", false}, {"error", why}}, 403);
        return text_reply(403, why, TEXT_UTF8_TYPE);
    }
    if (req.method != "POST") return std::nullopt;
    if (!origin_ok(req.origin, req.host)) return forbidden();
    if (is_loopback_only(req.path) && !from_this_computer(req.remote_addr))
        return json_reply(
            {{"ok", false},
             {"error", "Only from the " + _settings.DEVICE + " Tavelo is running on."}},
            403);
    return std::nullopt;
}

// A phone that opened the address with its key keeps the key for the requests after.
Reply Service::_with_key_cookie(Reply r, const RequestView& req) const {
    if (!r.event_stream && lan_key_in_query(req, lan_key()))
        r.headers.emplace_back("Set-Cookie", std::string(LAN_KEY_COOKIE) + "=" + lan_key() +
                                                 "; Path=/; SameSite=Strict; HttpOnly; "
                                                 "Max-Age=" +
                                                 std::to_string(LAN_KEY_COOKIE_MAX_AGE_S));
    return r;
}

Reply Service::handle(const RequestView& req) {
    if (req.method != "GET" && req.method != "POST") return text_reply(501, "unsupported method");
    if (auto refused = precheck(req)) return *refused;
    auto current = brain();  // read once: a switch meanwhile does not change this request's Brain
    if (req.method == "GET") {
        return _with_key_cookie(route_get(*this, current, req), req);
    }
    auto body = parse_body(req.content_length, req.body);
    if (!body) return bad_request();
    Reply r = route_post(*this, current, req, *body);
    // A POST may change what the status page shows outside the Brain's state (saved paths,
    // the login item, the library choice): the next status answer is built afresh.
    _forget_status();
    return r;
}

namespace {
// Pages and texts the Service holds as they are served, and the event stream's first lines.
bool _built_route(const std::string& path) {
    for (const char* p :
         {"/", "/status", "/overlay", "/icon.svg", "/manifest.webmanifest", "/api/events"})
        if (path == p) return true;
    return false;
}
}  // namespace

std::shared_ptr<const Service::StatusText> Service::status_text(
    const std::shared_ptr<Brain>& brain, bool local, const std::function<std::string()>& build) {
    const std::uint64_t version = brain ? brain->change_serial() : 0;
    std::lock_guard g(_status_lock);
    KeptStatus& kept = _status[local ? 1 : 0];
    const double now = _clock->monotonic();
    const bool same_brain = brain ? kept.brain.lock() == brain : kept.no_brain;
    if (kept.text && same_brain && kept.version == version && now - kept.at < STATUS_TEXT_MAX_AGE_S)
        return kept.text;
    if (!build) return nullptr;
    auto text = std::make_shared<StatusText>();
    text->body = build();
    // The tag follows the content, so a text built again the same still answers 304.
    text->etag = "\"" + std::to_string(std::hash<std::string>{}(text->body)) + "\"";
    kept = {text, brain, !brain, version, now};
    return text;
}

void Service::_forget_status() {
    std::lock_guard g(_status_lock);
    for (KeptStatus& kept : _status) kept = {};
}

std::optional<Reply> Service::handle_ready(const RequestView& req) {
    if (req.method != "GET") return std::nullopt;
    if (req.path == "/api/status") {
        // Kept since the last change and young enough: answered on the loop as it stands.
        if (auto refused = precheck(req)) return *refused;
        auto text = status_text(brain(), from_this_computer(req.remote_addr), {});
        if (!text) return std::nullopt;
        return _with_key_cookie(status_reply(*text, req), req);
    }
    if (req.path == "/api/state") {
        // Built since the last change: copying it out is all the answer takes.
        if (auto refused = precheck(req)) return *refused;
        auto current = brain();
        if (!current) return _with_key_cookie(no_library(), req);
        auto text = current->built_state_text();
        if (!text) return std::nullopt;
        return _with_key_cookie(state_reply(*text, req), req);
    }
    if (!_built_route(req.path)) return std::nullopt;
    return handle(req);
}

}  // namespace tavelo::server
