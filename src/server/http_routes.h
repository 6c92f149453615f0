// The routes of the local service. Each takes the service, the Brain the request read once (null
// in the no-library mode) and the request's fields, and returns the answer; none touches a
// socket. Service::handle runs the checks and picks the route.
//
// Any thread; a route works with the Brain it was given to the end, even when a switch replaces
// the current one meanwhile.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "server/brain.h"
#include "server/http_reply.h"

namespace tavelo::server {

class Brain;
class Service;

inline constexpr std::size_t SEARCH_LIMIT = 25;
inline constexpr std::size_t SEARCH_MIN_CHARS = 2;
inline constexpr std::size_t SUPPORT_NOTE_MAX_CHARS = 4000;

// GET, after the host check.
Reply route_get(Service& svc, const std::shared_ptr<Brain>& brain, const RequestView& req);
// The status text (kept, see Service::status_text), or 304 when If-None-Match names it.
Reply get_status(Service& svc, const std::shared_ptr<Brain>& brain, const RequestView& req);
struct StatusText;
Reply status_reply(const StatusText& text, const RequestView& req);
// What the status page shows, for requests from this computer (`local`) or from others.
nlohmann::json status_json(Service& svc, const std::shared_ptr<Brain>& brain, bool local);
Reply get_search(const Brain& brain, const RequestView& req);
// The state text, or 304 when the request's If-None-Match names it; both carry its ETag.
Reply state_reply(const Brain::StateText& text, const RequestView& req);
Reply get_qr(const Service& svc);
// Tonight's set list: SETLIST_ROUTE followed by txt, csv, m3u8, cue (each with its file name in
// Content-Disposition) or json (the status page's card); any other ending is 404.
inline constexpr std::string_view SETLIST_ROUTE = "/api/setlist.";
Reply get_setlist(const Brain& brain, std::string_view extension);

// POST, after the checks, with the body as a JSON object.
Reply route_post(Service& svc, const std::shared_ptr<Brain>& brain, const RequestView& req,
                 const nlohmann::json& body);
// The library choice (also served in the no-library mode): "ok", then "kind" and "switched",
// or "error".
nlohmann::json handle_library_kind(Service& svc, const std::shared_ptr<Brain>& brain,
                                   const nlohmann::json& body);
nlohmann::json handle_library_path(Service& svc, const std::shared_ptr<Brain>& brain,
                                   const nlohmann::json& body);

// The texts the routes answer without a host link.
inline constexpr const char* PLANS_NEED_HOST =
    "Set plans need the connection to Tavelo Cloud. Connect it on this computer and try again.";
inline constexpr const char* REPLAN_NEEDS_HOST = "Re-planning needs a connection to Tavelo Cloud.";
inline constexpr const char* REPLAN_NEEDS_PLAN = "Load a plan and play a track first.";
inline constexpr const char* SUPPORT_NEEDS_HOST =
    "Sending a message needs the connection to Tavelo Cloud. Save diagnostics on the status page "
    "instead and send the file to support.";

}  // namespace tavelo::server
