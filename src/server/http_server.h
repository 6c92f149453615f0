// The threaded HTTP server of the local service, on cpp-httplib.
//
// Every GET and POST becomes a RequestView handed to one dispatch function; its Reply goes back
// with `Cache-Control: no-store` and the body's `Content-Length`. A POST body is read only after
// `precheck` let it through and only up to MAX_BODY_BYTES: a larger one is answered 413 without
// reading further, and the connection is closed. A dispatch that throws ends that request with a
// 500 answer; the server keeps serving. Other methods get 501.
//
// Threads: `start` runs the accept loop on a thread named "tavelo-http"; connections are served
// by a pool of HTTP_WORKERS threads (a keep-alive connection holds one worker while it lasts).
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/http_reply.h"

namespace httplib {
class Server;
}

namespace tavelo::server {

// Enough workers for a room full of phones polling with keep-alive at once.
inline constexpr int HTTP_WORKERS = 256;
inline constexpr int HTTP_READ_TIMEOUT_S = 5;
inline constexpr int HTTP_WRITE_TIMEOUT_S = 5;
inline constexpr int HTTP_KEEP_ALIVE_S = 5;
inline constexpr int HTTP_KEEP_ALIVE_MAX_REQUESTS = 10000;

class HttpServer {
  public:
    using Dispatch = std::function<Reply(const RequestView&)>;
    // Runs before a POST body is read: a Reply refuses the request as it stands.
    using Precheck = std::function<std::optional<Reply>(const RequestView&)>;

    HttpServer(Dispatch dispatch, Precheck precheck);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listening socket; throws std::runtime_error naming the address when it cannot.
    // Port 0 picks a free port (see `port`).
    void bind(const std::string& host, int port);
    int port() const { return _port; }
    // Starts serving on the "tavelo-http" thread. Call after `bind`.
    void start();
    // Stops accepting, ends the open connections and joins the threads. Idempotent.
    void stop();
    bool running() const;

  private:
    void _install_routes();
    void _widen_backlog();

    Dispatch _dispatch;
    Precheck _precheck;
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    std::atomic<bool> _loop_ended{false};
    int _port = 0;
};

}  // namespace tavelo::server
