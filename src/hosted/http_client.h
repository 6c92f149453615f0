// The HTTP layer under the hosted clients: one request in, one result out, never a throw.
//
// A result is either an answer (any status code, with the reply body) or a failure without an
// answer (no connection, name look-up, TLS, time limit), with a message and, for a server
// certificate that could not be verified, `tls_failure` set. TLS is always verified: against the
// CA file given in HttpOptions, else a bundle "cacert.pem" beside the running program when there
// is one, else the system's trust store. Only http and https are spoken and redirects are not
// followed. Headers and bodies are never logged (they carry account keys).
//
// HttpTransport is the seam the clients are built on; CurlTransport is the real one and is safe
// to use from several threads at once (each request has its own curl handle).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stop_event.h"

namespace tavelo::hosted {

using Params = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    double timeout_s = 8.0;
    // When given and set, the request ends at once, without an answer (a long upload must not
    // hold up a service that is stopping).
    const core::StopEvent* stop = nullptr;
};

struct HttpResult {
    bool answered = false;  // a status line came back
    long status = 0;
    std::string body{};
    std::string error{};  // why there was no answer
    bool tls_failure = false;
};

class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    virtual HttpResult perform(const HttpRequest& req) = 0;
};

struct HttpOptions {
    std::string ca_file{};  // empty: the bundle beside the program, else the system store
    // When above 0, no call waits longer than this (tests of time limits use a short one).
    double max_timeout_s = 0.0;
};

class CurlTransport : public HttpTransport {
  public:
    explicit CurlTransport(HttpOptions opts = {});
    HttpResult perform(const HttpRequest& req) override;

    // How many requests any CurlTransport of this process has been asked to make (each one may
    // open a connection). Lets a test prove that nothing left the machine.
    static std::int64_t requests_started();

  private:
    std::string _ca_file;
    double _max_timeout_s;
};

// Whether an address may carry a key: https, or http to this computer (127.x, ::1, localhost),
// where local stand-ins of a service listen. False for anything else, and for what is not an
// address at all.
bool private_address(const std::string& url);

// The CA bundle shipped beside the running program, or empty when there is none.
std::string bundled_ca_file();

// Form encoding (UTF-8 percent-encoding) of one value, and of name=value pairs joined by "&".
std::string form_encode(std::string_view value);
std::string form_encode(const Params& params);

}  // namespace tavelo::hosted
