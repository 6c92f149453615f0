// The plain values a route works on: the request fields it may read and the answer it gives.
// Routes are functions from a RequestView (and the current Brain) to a Reply, so they are tested
// without sockets; http_server.h moves them on and off the wire.
#pragma once
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavelo::server {

struct RequestView {
    std::string method;  // "GET" or "POST"
    std::string path;
    std::optional<std::string> host;            // the Host header, absent when missing
    std::optional<std::string> origin;          // the Origin header, absent when missing
    std::optional<std::string> content_length;  // the Content-Length header, absent when missing
    std::string remote_addr;                    // the client's address, "127.0.0.1" by default
    std::multimap<std::string, std::string> query;
    std::string body;
    std::optional<std::string> if_none_match;  // the If-None-Match header, absent when missing
    std::optional<std::string> cookie;         // the Cookie header, absent when missing
    std::optional<std::string> key_header;     // the X-Tavelo-Key header, absent when missing
};

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    // The connection must not be reused: part of the request was left unread.
    bool close = false;
    // Headers beyond the type, length and cache control the server always writes.
    std::vector<std::pair<std::string, std::string>> headers;
    // The connection stays open as a server-sent event stream; `body` is its first bytes.
    bool event_stream = false;
};

inline constexpr const char* JSON_TYPE = "application/json";
inline constexpr const char* TEXT_TYPE = "text/plain";
inline constexpr const char* TEXT_UTF8_TYPE = "text/plain; charset=utf-8";
inline constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
inline constexpr const char* SVG_TYPE = "image/svg+xml";

// JSON text with every non-ASCII character as a \u escape; invalid UTF-8 in library texts is
// replaced rather than failing the request.
std::string dump_json(const nlohmann::json& value);

Reply json_reply(const nlohmann::json& value, int status = 200);
Reply text_reply(int status, std::string body, const char* content_type = TEXT_TYPE);

// The answers shared by several routes.
Reply forbidden();    // 403 "forbidden"
Reply not_found();    // 404 "not found"
Reply bad_request();  // 400 {"ok": false, "error": "bad request"}
Reply no_library();   // 503 with the hint to open the status page

// The first value of a query parameter, or absent.
std::optional<std::string> query_value(const RequestView& req, const std::string& name);

}  // namespace tavelo::server
