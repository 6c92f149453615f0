/*
 * Wraps a transport call in JSON: it checks the address, serialises and optionally compresses the
 * body, sends it, and sorts the answer into one of the JsonReply outcomes. Exceptions from
 * preparing or sending the body are caught and end up as NoAnswer.
 */
#include "hosted/json_call.h"

#include <exception>

#include "core/gzip.h"

namespace tavelo::hosted {

JsonReply json_call(HttpTransport& http, HttpRequest req, const std::optional<nlohmann::json>& body,
                    bool gzip) {
    using Json = nlohmann::json;
    JsonReply out;
    // Every call carries an account key: never over plain http to another computer.
    if (!private_address(req.url)) {
        out.error =
            "not sent: the address must start with https:// (plain http only to this computer)";
        return out;
    }
    HttpResult res;
    try {
        if (body) {
            req.method = "POST";
            // The replace handler swaps invalid UTF-8, such as a badly encoded tag, for U+FFFD;
            // the default handler would throw and the call would not go out.
            req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
            req.headers.emplace_back("Content-Type", "application/json");
            if (gzip) {
                // Compression has to follow the dump, and the header must go with it so the
                // receiver knows to unpack. Without a body the gzip flag has no effect.
                req.body = core::gzip(req.body, 6);
                req.headers.emplace_back("Content-Encoding", "gzip");
            }
        }
        res = http.perform(req);
    } catch (const std::exception& e) {
        res = HttpResult{.error = e.what()};
    }
    if (!res.answered) {
        out.outcome = JsonReply::Outcome::NoAnswer;
        out.error = res.error.empty() ? "no answer" : res.error;
        out.tls_failure = res.tls_failure;
        return out;
    }
    out.status = res.status;
    if (res.status < 200 || res.status >= 300) {
        out.outcome = JsonReply::Outcome::HttpError;
        out.error = "HTTP " + std::to_string(res.status);
        // Parsing with exceptions off yields a discarded value for an HTML error page, which
        // is_object rejects. A 403 with {"error": "bad key"} gives "HTTP 403: bad key".
        const Json err = Json::parse(res.body, nullptr, false);
        if (err.is_object() && err.contains("error") && err["error"].is_string() &&
            !err["error"].get<std::string>().empty())
            out.error += ": " + err["error"].get<std::string>();
        return out;
    }
    const bool blank = res.body.find_first_not_of(" \t\r\n") == std::string::npos;
    Json reply = blank ? Json::object() : Json::parse(res.body, nullptr, false);
    if (!reply.is_object()) {
        out.outcome = JsonReply::Outcome::NotAnObject;
        return out;
    }
    out.outcome = JsonReply::Outcome::Ok;
    out.body = std::move(reply);
    return out;
}

}  // namespace tavelo::hosted
