#include "server/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <stdexcept>

#include "core/log.h"
#include "server/http_checks.h"

namespace tavelo::server {
namespace {

std::optional<std::string> _header(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
}

RequestView _view(const httplib::Request& req) {
    RequestView v;
    v.method = req.method == "HEAD" ? "GET" : req.method;
    v.path = req.path;
    v.host = _header(req, "Host");
    v.origin = _header(req, "Origin");
    v.content_length = _header(req, "Content-Length");
    v.remote_addr = req.remote_addr;
    v.query.insert(req.params.begin(), req.params.end());
    return v;
}

void _write(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
}

std::string _addr_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return text;
}

int _port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// Calls `fn` with every connected socket of this process whose own port is `local_port`, with
// the peer's address and port.
template <class Fn>
void _for_each_connection(int local_port, Fn&& fn) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        int fd = 0;
        std::string_view name(e->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc{} || end != name.data() + name.size()) continue;
        sockaddr_storage peer{}, own{};
        socklen_t plen = sizeof peer, olen = sizeof own;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &olen) != 0) continue;
        if (_port_of(own) == local_port && fn(fd, _addr_text(peer), _port_of(peer))) break;
    }
    closedir(dir);
}

// cpp-httplib keeps a connection open after a handler answered without reading the body, and
// gives handlers no socket. The unread bytes must never be parsed as a next request, so once the
// answer is written (the logger runs then) the connection's socket is found by its address pair
// and shut down: the server's next read ends the connection.
void _stop_reading(const httplib::Request& req) {
    _for_each_connection(req.local_port, [&](int fd, const std::string& addr, int port) {
        if (port != req.remote_port || addr != req.remote_addr) return false;
        shutdown(fd, SHUT_RDWR);
        return true;
    });
}

// The listening socket is a protected member of the library's server.
class ListeningServer : public httplib::Server {
  public:
    int listening_socket() const { return svr_sock_; }
};

bool _chunked(const httplib::Request& req) {
    return req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
}

// Reads the body into `view.body` when it is at most MAX_BODY_BYTES; else answers 413.
std::optional<Reply> _read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                                RequestView& view) {
    const bool chunked = _chunked(req);
    if (!chunked && !view.content_length) return std::nullopt;  // no body at all
    if (!chunked) {
        std::size_t length = 0;
        const std::string& text = *view.content_length;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (text.empty()) return std::nullopt;
        if (ec == std::errc::result_out_of_range || (ec == std::errc{} && length > MAX_BODY_BYTES))
            return Reply{413, TEXT_TYPE, "payload too large", true};
        if (ec != std::errc{} || end != text.data() + text.size()) {
            Reply r = bad_request();
            r.close = true;
            return r;
        }
        if (length == 0) return std::nullopt;
    }
    bool too_big = false;
    bool ok = reader([&](const char* data, std::size_t n) {
        if (view.body.size() + n > MAX_BODY_BYTES) {
            too_big = true;
            return false;
        }
        view.body.append(data, n);
        return true;
    });
    if (too_big) return Reply{413, TEXT_TYPE, "payload too large", true};
    if (!ok) {
        Reply r = bad_request();
        r.close = true;
        return r;
    }
    // A chunked body has no Content-Length: its length is what arrived.
    if (chunked) view.content_length = std::to_string(view.body.size());
    return std::nullopt;
}

}  // namespace

HttpServer::HttpServer(Dispatch dispatch, Precheck precheck)
    : _dispatch(std::move(dispatch)),
      _precheck(std::move(precheck)),
      _server(std::make_unique<ListeningServer>()) {
    _server->new_task_queue = [] { return new httplib::ThreadPool(HTTP_WORKERS); };
    _server->set_read_timeout(HTTP_READ_TIMEOUT_S, 0);
    _server->set_write_timeout(HTTP_WRITE_TIMEOUT_S, 0);
    _server->set_keep_alive_timeout(HTTP_KEEP_ALIVE_S);
    _server->set_keep_alive_max_count(HTTP_KEEP_ALIVE_MAX_REQUESTS);
    _server->set_payload_max_length(MAX_BODY_BYTES);
    // Headers and body go out in separate writes; without this, Nagle's algorithm holds the body
    // until the client's delayed acknowledgement (about 40 ms per answer).
    _server->set_tcp_nodelay(true);
    _server->set_default_headers({{"Cache-Control", "no-store"}});
    // The library's default adds SO_REUSEPORT, which would let a second service bind the same
    // port and share its connections; plain address reuse only survives restarts.
    _server->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    _install_routes();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::_install_routes() {
    auto answer = [](const httplib::Request& req, httplib::Response& res, Reply reply) {
        _write(res, reply);
        if (reply.close) res.set_header("Connection", "close");
    };
    _server->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        if (res.get_header_value("Connection") == "close") _stop_reading(req);
    });
    auto guarded = [](const char* what, auto&& fn) -> Reply {
        try {
            return fn();
        } catch (const std::exception& e) {
            core::log_line(std::string("  (") + what + " failed: " + e.what() + ")");
        } catch (...) {
            core::log_line(std::string("  (") + what + " failed)");
        }
        return text_reply(500, "internal error");
    };
    _server->Get(".*",
                 [this, answer, guarded](const httplib::Request& req, httplib::Response& res) {
                     answer(req, res, guarded("request", [&] { return _dispatch(_view(req)); }));
                 });
    _server->Post(".*", [this, answer, guarded](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
        answer(req, res, guarded("request", [&] {
                   RequestView view = _view(req);
                   if (auto refused = _precheck(view)) {
                       // The body was not read, so the connection cannot carry another request.
                       if (view.content_length || _chunked(req)) refused->close = true;
                       return *refused;
                   }
                   if (auto refused = _read_body(req, reader, view)) return *refused;
                   return _dispatch(view);
               }));
    });
    auto unsupported = [answer](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader&) {
        answer(req, res, Reply{501, TEXT_TYPE, "unsupported method", true});
    };
    _server->Put(".*", unsupported);
    _server->Patch(".*", unsupported);
    _server->Delete(".*", unsupported);
    _server->Options(".*", [answer](const httplib::Request& req, httplib::Response& res) {
        answer(req, res, Reply{501, TEXT_TYPE, "unsupported method", false});
    });
}

void HttpServer::bind(const std::string& host, int port) {
    if (port == 0) {
        _port = _server->bind_to_any_port(host);
        if (_port <= 0) throw std::runtime_error("couldn't listen on " + host);
        _widen_backlog();
        return;
    }
    if (!_server->bind_to_port(host, port))
        throw std::runtime_error("couldn't listen on " + host + ":" + std::to_string(port) +
                                 " (is another program using the port?)");
    _port = port;
    _widen_backlog();
}

void HttpServer::_widen_backlog() {
    // The library listens with a backlog of 5, so a room of phones connecting at once would see
    // refused SYNs and one-second retries; listening again on Linux only widens the queue.
    ::listen(static_cast<ListeningServer&>(*_server).listening_socket(), SOMAXCONN);
}

void HttpServer::start() {
    _thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "tavelo-http");
        _server->listen_after_bind();
        _loop_ended = true;
    });
    // `stop` can only end a loop that is running, so start returns once it is (or has failed).
    while (!_server->is_running() && !_loop_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
    if (_server->is_running() || _thread.joinable()) _server->stop();
    // Idle keep-alive connections would hold their workers until the keep-alive time-out; ending
    // their reading side lets answers in flight finish and the workers go.
    if (_thread.joinable())
        _for_each_connection(_port, [](int fd, const std::string&, int) {
            shutdown(fd, SHUT_RD);
            return false;
        });
    if (_thread.joinable()) _thread.join();
}

bool HttpServer::running() const { return _server->is_running(); }

}  // namespace tavelo::server
