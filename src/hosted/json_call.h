// One JSON exchange with an outside endpoint, as the hosted client and the request page make
// them: the request goes out as given (a POST with the body as JSON, gzip-compressed when asked,
// or a GET without one), and the answer comes back as a reply object or as what went wrong.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "hosted/http_client.h"

namespace tavelo::hosted {

struct JsonReply {
    enum class Outcome {
        Ok,           // 2xx with a JSON object, or a blank body (an empty object)
        NoAnswer,     // nothing answered: `error` is the transport's message or "no answer",
                      // or says the call was not sent (plain http to another computer)
        HttpError,    // another status: `error` is "HTTP <status>", plus ": <its error>" if it gave
                      // one
        NotAnObject,  // 2xx whose body is not a JSON object
    };
    Outcome outcome = Outcome::NoAnswer;
    nlohmann::json body = nlohmann::json::object();
    std::string error{};
    long status = 0;           // the status code when the service answered
    bool tls_failure = false;  // NoAnswer because the server's certificate was not verified
};

JsonReply json_call(HttpTransport& http, HttpRequest req, const std::optional<nlohmann::json>& body,
                    bool gzip);

}  // namespace tavelo::hosted
