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
    return route_post(*this, current, req, *body);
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

std::optional<Reply> Service::handle_ready(const RequestView& req) {
    if (req.method != "GET") return std::nullopt;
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
