// The order of the checks every request passes before its route runs.
#include "server/http_checks.h"
#include "server/http_routes.h"
#include "server/service.h"

namespace tavelo::server {

std::optional<Reply> Service::precheck(const RequestView& req) const {
    if (!host_ok(req.host, _hostname)) return forbidden();
    if (req.method != "POST") return std::nullopt;
    if (!origin_ok(req.origin, req.host)) return forbidden();
    if (is_loopback_only(req.path) && !from_this_computer(req.remote_addr))
        return json_reply(
            {{"ok", false},
             {"error", "Only from the " + _settings.DEVICE + " Tavelo is running on."}},
            403);
    return std::nullopt;
}

Reply Service::handle(const RequestView& req) {
    if (req.method != "GET" && req.method != "POST") return text_reply(501, "unsupported method");
    if (auto refused = precheck(req)) return *refused;
    auto current = brain();  // read once: a switch meanwhile does not change this request's Brain
    if (req.method == "GET") return route_get(*this, current, req);
    auto body = parse_body(req.content_length, req.body);
    if (!body) return bad_request();
    return route_post(*this, current, req, *body);
}

}  // namespace tavelo::server
