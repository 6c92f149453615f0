// The checks every request of the local service passes before a route runs: that it names this
// computer as its host (so a web page elsewhere cannot drive the service through the DJ's
// browser), that a POST comes from a page of the same origin, that computer-changing POSTs come
// from this computer, and that the body is a JSON object.
//
// All functions are pure and thread-safe; the host name of this computer is passed in so tests
// can choose it.
#pragma once
#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_depth.h"
#include "server/http_reply.h"

namespace tavelo::server {

// The POST paths accepted only from this computer.
inline constexpr std::array<std::string_view, 7> LOOPBACK_ONLY = {
    "/api/quit",        "/api/support",      "/api/open_url",     "/api/login_item",
    "/api/diagnostics", "/api/library_kind", "/api/library_path",
};

// Bodies above this many bytes are refused (413) without being read.
inline constexpr std::size_t MAX_BODY_BYTES = 64 * 1024;
// JSON nested deeper than this (arrays and objects) is refused before it is parsed.
inline constexpr int MAX_JSON_DEPTH = core::MAX_JSON_DEPTH;

bool is_loopback_only(std::string_view path);

// The `Host` header (absent or empty passes) against this computer's host name: "localhost",
// any IPv4/IPv6 literal, the host name, its first label, or that label plus ".local" pass; a
// port after the name is ignored. Case-insensitive.
bool host_ok(const std::optional<std::string>& host_header, std::string_view hostname);

// A request without `Origin` passes; otherwise the origin's host-and-port, in lower case, must
// equal the whole `Host` header in lower case.
bool origin_ok(const std::optional<std::string>& origin, const std::optional<std::string>& host);

// The client address is 127.0.0.1 or ::1 (an IPv4-mapped ::ffff:127.0.0.1 counts too).
bool from_this_computer(std::string_view remote_addr);

// The cookie that remembers the LAN key on a phone.
inline constexpr const char* LAN_KEY_COOKIE = "tavelo_key";
// How long a phone keeps it: a year.
inline constexpr int LAN_KEY_COOKIE_MAX_AGE_S = 365 * 24 * 3600;

// Whether two secrets are equal, taking the same time wherever they differ.
bool same_secret(std::string_view a, std::string_view b);
// The value of cookie `name` in a Cookie header ("a=1; b=2"), absent when it is not there.
std::optional<std::string> cookie_value(const std::optional<std::string>& header,
                                        std::string_view name);
// The request carries `key` (not empty) as "?key=", the LAN key cookie or the X-Tavelo-Key header.
bool carries_lan_key(const RequestView& req, std::string_view key);
// The request's "?key=" is `key`: the reply then sets the cookie.
bool lan_key_in_query(const RequestView& req, std::string_view key);

// The request body as a JSON object: an absent or empty `Content-Length` (or an empty body) is
// the empty object. Absent means "bad request": a length that is not a number or does not match
// the body, text that is not JSON, JSON nested deeper than MAX_JSON_DEPTH, or JSON that is not an
// object.
std::optional<nlohmann::json> parse_body(const std::optional<std::string>& content_length,
                                         std::string_view body);

// This computer's host name (gethostname), or empty when it cannot be read.
std::string this_hostname();

}  // namespace tavelo::server
