/*
 * Builds the JSON and plain text answers that routes return and looks up query parameters. JSON
 * replies take their body from dump_json, so its escaping and its handling of invalid UTF-8 hold
 * for them too.
 */
#include "server/http_reply.h"

namespace tavelo::server {

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

Reply json_reply(const nlohmann::json& value, int status) {
    return Reply{status, JSON_TYPE, dump_json(value)};
}

Reply text_reply(int status, std::string body, const char* content_type) {
    return Reply{status, content_type, std::move(body)};
}

Reply forbidden() { return text_reply(403, "forbidden"); }

Reply not_found() { return text_reply(404, "not found"); }

Reply bad_request() { return json_reply({{"ok", false}, {"error", "bad request"}}, 400); }

Reply no_library() {
    return text_reply(503,
                      "tavelo hasn't found a DJ library yet -- open /status and browse for one");
}

std::optional<std::string> query_value(const RequestView& req, const std::string& name) {
    // Equal keys keep their arrival order, so the lower bound is the first one sent.
    auto it = req.query.lower_bound(name);
    // When the name is missing, lower_bound gives the next greater key: looking up "b" among "a"
    // and "c" lands on "c", so the key must be compared.
    if (it == req.query.end() || it->first != name) return std::nullopt;
    return it->second;
}

}  // namespace tavelo::server
