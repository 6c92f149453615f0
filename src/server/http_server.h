// The HTTP server of the local service: a few event loops, each owning the connections it was
// given, and a small pool of workers that run the routes.
//
// The first loop accepts and hands each new connection to the loops in turn. A loop reads and
// parses requests without blocking, so idle keep-alive connections, open event streams and slow
// clients cost a socket each and never a thread. A GET whose answer is already built (`ready`
// gives a Reply) is answered on the loop itself; any other whole request (headers checked by
// `precheck`, body read up to MAX_BODY_BYTES) goes to a worker, and its Reply goes back to the
// connection's loop. Answers carry `Cache-Control: no-store` and the body's `Content-Length`.
//
// Limits, each answered and followed by closing the connection: header block over
// HTTP_MAX_HEADER_BYTES or HTTP_MAX_HEADERS lines (431), a request target over HTTP_MAX_URL_BYTES
// (414), a body over MAX_BODY_BYTES (413), a request not received whole within
// HttpOptions::request_timeout_s of its first byte (408). Keep-alive connections idle for
// HTTP_KEEP_ALIVE_S are closed. Connections from one address other than this computer are capped at
// HTTP_MAX_PER_ADDRESS and all connections at HTTP_MAX_CONNECTIONS; clients on this computer are
// always accepted. A dispatch that throws ends that request with a 500 answer. Other methods get
// 501.
//
// A Reply marked `event_stream` keeps its connection open as a server-sent event stream: `publish`
// writes an event to every open stream.
//
// A client that does not read its answers is not read from either once HTTP_MAX_PENDING_OUT bytes
// wait for it. Each connection gets a share of a loop's turn (HTTP_TURN_READ_BYTES,
// HTTP_TURN_REQUESTS), so a client that pipelines many requests does not hold up the others. A
// 403 to a client on another computer ends its connection. A request that is not a POST and
// carries a body is answered 400. A connection is closed by shutting down its sending side first
// and reading what still comes for a moment (HTTP_DRAIN_S). Out of descriptors, a spare one
// accepts each waiting connection to answer it 503, and accepting pauses for
// HTTP_ACCEPT_PAUSE_MS, so the connections already open are still served.
//
// Threads: `start` runs the loops on threads named "tavelo-http" and HTTP_WORKERS workers named
// "tavelo-http-w". `dispatch` runs on the workers, `precheck` and `ready` on the loops: `ready`
// must answer at once or give nothing (no disk, no waiting on a lock held for long).
#pragma once
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/http_reply.h"

namespace tavelo::server {

inline constexpr int HTTP_WORKERS = 8;
// Event loops: one per core, at most this many.
inline constexpr int HTTP_MAX_LOOPS = 4;
inline constexpr int HTTP_REQUEST_TIMEOUT_S = 10;
inline constexpr int HTTP_WRITE_TIMEOUT_S = 10;
inline constexpr int HTTP_KEEP_ALIVE_S = 5;
inline constexpr int HTTP_KEEP_ALIVE_MAX_REQUESTS = 10000;
inline constexpr std::size_t HTTP_MAX_HEADER_BYTES = 16 * 1024;
inline constexpr std::size_t HTTP_MAX_HEADERS = 100;
inline constexpr std::size_t HTTP_MAX_URL_BYTES = 8 * 1024;
inline constexpr int HTTP_MAX_PER_ADDRESS = 64;
inline constexpr int HTTP_MAX_CONNECTIONS = 2048;
// A quiet event stream gets a comment line this often.
inline constexpr int HTTP_STREAM_PING_S = 15;
// An event stream whose reader falls this far behind is closed.
inline constexpr std::size_t HTTP_MAX_STREAM_BACKLOG = 256 * 1024;
// Answers waiting for a client beyond which its further requests are left unread until it reads.
inline constexpr std::size_t HTTP_MAX_PENDING_OUT = 256 * 1024;
// What one connection may take of a loop's turn before the loop serves the others: bytes read
// and requests parsed. A connection past its share goes on in the next turn.
inline constexpr std::size_t HTTP_TURN_READ_BYTES = 64 * 1024;
inline constexpr int HTTP_TURN_REQUESTS = 8;
// Events a loop takes up per turn, and connections the first loop accepts per turn.
inline constexpr int HTTP_TURN_EVENTS = 64;
inline constexpr int HTTP_TURN_ACCEPTS = 32;
// After its last answer, a connection that is closed reads and drops what the client still
// sends, for this long or up to this many bytes: closing with unread input would send a reset
// that discards the answer on its way.
inline constexpr double HTTP_DRAIN_S = 1.0;
inline constexpr std::size_t HTTP_DRAIN_MAX_BYTES = 1024 * 1024;
// Out of descriptors, the loop stops accepting for this long.
inline constexpr int HTTP_ACCEPT_PAUSE_MS = 100;

struct HttpOptions {
    // Event loops; 0: one per core, at most HTTP_MAX_LOOPS.
    int loops = 0;
    // A request not received whole this long after its first byte is answered 408.
    double request_timeout_s = HTTP_REQUEST_TIMEOUT_S;
};

class HttpServer {
  public:
    using Dispatch = std::function<Reply(const RequestView&)>;
    // Runs before a POST body is read: a Reply refuses the request as it stands.
    using Precheck = std::function<std::optional<Reply>(const RequestView&)>;
    // Runs on the loop for a whole GET: a Reply is the answer, absent sends it to a worker.
    using Ready = std::function<std::optional<Reply>(const RequestView&)>;

    HttpServer(Dispatch dispatch, Precheck precheck, Ready ready = {}, HttpOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listening socket; throws std::runtime_error naming the address when it cannot.
    // Port 0 picks a free port (see `port`).
    void bind(const std::string& host, int port);
    int port() const { return _port; }
    // Starts serving. Call after `bind`.
    void start();
    // Stops accepting, ends the open connections and joins the threads. Idempotent.
    void stop();
    bool running() const;

    // Sends `data` as one event to every open event stream. Thread-safe; returns at once.
    void publish(const std::string& data);
    // How many connections are open now (for tests and the status page).
    int open_connections() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> _impl;
    int _port = 0;
};

}  // namespace tavelo::server
