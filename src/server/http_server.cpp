#include "server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "server/http_checks.h"

namespace tavelo::server {
namespace {

using Clock = std::chrono::steady_clock;

const char* _reason(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string _lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view _trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int _hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; in a query, '+' is a space too. A malformed escape stays as it is.
std::string _decode(std::string_view s, bool query) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && _hex(s[i + 1]) >= 0 && _hex(s[i + 2]) >= 0) {
            out += static_cast<char>(_hex(s[i + 1]) * 16 + _hex(s[i + 2]));
            i += 2;
        } else if (query && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

void _parse_query(std::string_view q, std::multimap<std::string, std::string>& out) {
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos)
            out.emplace(_decode(part, true), "");
        else
            out.emplace(_decode(part.substr(0, eq), true), _decode(part.substr(eq + 1), true));
    }
}

std::string _addr_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    std::string s = text;
    // An IPv4 client of a dual-stack socket reads as its IPv4 address.
    if (s.starts_with("::ffff:") && s.find('.') != std::string::npos) s = s.substr(7);
    return s;
}

std::string _head(int status, const std::string& type, std::size_t length, bool close,
                  const std::vector<std::pair<std::string, std::string>>& extra, bool stream) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + _reason(status) + "\r\n";
    h += "Cache-Control: no-store\r\n";
    if (!type.empty()) h += "Content-Type: " + type + "\r\n";
    if (!stream) h += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [k, v] : extra) {
        // A header value never carries a line break onto the wire.
        if (k.find_first_of("\r\n") != std::string::npos ||
            v.find_first_of("\r\n") != std::string::npos)
            continue;
        h += k + ": " + v + "\r\n";
    }
    h += close ? "Connection: close\r\n" : (stream ? "Connection: keep-alive\r\n" : "");
    h += "\r\n";
    return h;
}

enum class Phase { Head, Body, Chunks, Working, Stream };

struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::string addr;
    bool local = false;
    Phase phase = Phase::Head;
    std::string in;   // bytes received and not yet parsed
    std::string out;  // bytes waiting to be written
    std::size_t out_pos = 0;
    bool close_after_write = false;
    bool keep_alive = true;
    bool head_only = false;
    int served = 0;
    Clock::time_point request_started{};  // first byte of the request being received
    Clock::time_point idle_since{};
    Clock::time_point write_since{};
    Clock::time_point last_event{};  // Stream: when something was last sent
    bool receiving = false;
    RequestView view;
    std::size_t body_left = 0;   // Body: bytes of body still to come
    std::size_t chunk_left = 0;  // Chunks: bytes of the current chunk still to come
    bool chunk_trailer = false;  // Chunks: reading the trailer after the last chunk
    bool chunk_crlf = false;     // Chunks: the CRLF after a chunk's data is due
    std::uint32_t events = 0;
    // Closed: the socket is gone and the entry is freed at the end of the loop's turn.
    bool dead = false;

    std::size_t pending_out() const { return out.size() - out_pos; }
};

struct Done {
    std::uint64_t conn = 0;
    Reply reply;
    bool head_only = false;
    bool keep_alive = true;
};

// A connection accepted by the first loop for another one.
struct Accepted {
    int fd = -1;
    std::string addr;
    bool local = false;
};

// One event loop and the connections it owns. Everything but the inbox belongs to its thread.
struct Loop {
    explicit Loop(HttpServer::Impl& server) : srv(server) {}
    ~Loop();
    HttpServer::Impl& srv;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::thread thread;

    std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
    std::vector<std::uint64_t> graveyard;
    std::uint64_t next_id = 1;

    // What other threads hand this loop: answers, events and new connections.
    std::mutex inbox_lock;
    std::vector<Done> done;
    std::vector<std::string> events;
    std::vector<Accepted> accepted;

    void wake();
    void post_done(Done d);
    void post_event(const std::string& data);
    void post_accepted(Accepted a);

    void run(bool accepts);
    void accept_all();
    void adopt(Accepted a);
    void on_readable(Conn& c);
    void on_writable(Conn& c);
    void parse(Conn& c);
    bool parse_head(Conn& c, std::size_t end);
    bool parse_chunks(Conn& c);
    bool answer_ready(Conn& c);
    void submit(Conn& c);
    void answer(Conn& c, const Reply& r, bool head_only, bool keep_alive);
    bool answer_now(Conn& c, const Reply& r, bool keep_alive);
    void refuse(Conn& c, int status, const std::string& text);
    void finish_request(Conn& c);
    void flush(Conn& c);
    void watch(Conn& c, std::uint32_t events);
    void drop(std::uint64_t id);
    void sweep();
    void deliver();
    void close_all();
};

struct Job {
    Loop* loop = nullptr;
    std::uint64_t conn = 0;
    RequestView view;
    bool head_only = false;
    bool keep_alive = true;
};

}  // namespace

struct HttpServer::Impl {
    Dispatch dispatch;
    Precheck precheck;
    Ready ready;
    HttpOptions options;
    int listen_fd = -1;
    std::vector<std::unique_ptr<Loop>> loops;
    std::size_t next_loop = 0;  // the first loop's turn for new connections
    std::vector<std::thread> workers;
    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    std::atomic<int> open{0};

    // Connections per client address (other than this computer): counted on accept by the
    // first loop, and on close by whichever loop owned the connection.
    std::mutex addr_lock;
    std::unordered_map<std::string, int> per_addr;

    // Work handed to the workers.
    std::mutex job_lock;
    std::condition_variable job_ready;
    std::deque<Job> jobs;

    void run_worker();
    void forget(const std::string& addr);
};

namespace {

void Loop::watch(Conn& c, std::uint32_t ev) {
    if (c.events == ev) return;
    epoll_event e{};
    e.events = ev;
    e.data.u64 = c.id;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
    c.events = ev;
}

void Loop::drop(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end() || it->second->dead) return;
    Conn& c = *it->second;
    c.dead = true;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (!c.local) srv.forget(c.addr);
    graveyard.push_back(id);
    --srv.open;
}

// The first loop accepts for all of them and deals the connections out in turn.
void Loop::accept_all() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(srv.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors until some close
        }
        Accepted a{fd, _addr_text(peer), false};
        a.local = from_this_computer(a.addr);
        if (!a.local) {
            std::lock_guard<std::mutex> g(srv.addr_lock);
            int& n = srv.per_addr[a.addr];
            if (n >= HTTP_MAX_PER_ADDRESS || srv.open >= HTTP_MAX_CONNECTIONS) {
                if (n == 0) srv.per_addr.erase(a.addr);
                ::close(fd);
                continue;
            }
            ++n;
        }
        ++srv.open;
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        Loop& owner = *srv.loops[srv.next_loop++ % srv.loops.size()];
        if (&owner == this)
            adopt(std::move(a));
        else
            owner.post_accepted(std::move(a));
    }
}

void Loop::adopt(Accepted a) {
    auto c = std::make_unique<Conn>();
    c->fd = a.fd;
    c->id = next_id++;
    c->addr = std::move(a.addr);
    c->local = a.local;
    c->idle_since = Clock::now();
    c->events = EPOLLIN | EPOLLRDHUP;
    epoll_event e{};
    e.events = c->events;
    e.data.u64 = c->id;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c->fd, &e);
    conns.emplace(c->id, std::move(c));
}

void Loop::on_readable(Conn& c) {
    char buf[16 * 1024];
    for (;;) {
        // Reading stops while a request is with a worker; the kernel buffers what follows.
        if (c.phase == Phase::Working) return watch(c, 0);
        // And while the client leaves its answers unread.
        if (c.phase != Phase::Stream && c.pending_out() > HTTP_MAX_PENDING_OUT)
            return watch(c, EPOLLOUT);
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) {
            // The client finished sending. An answer in progress is still written.
            if (c.phase != Phase::Stream && c.out_pos < c.out.size()) {
                c.close_after_write = true;
                return watch(c, EPOLLOUT);
            }
            return drop(c.id);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            return drop(c.id);
        }
        if (c.phase == Phase::Stream) continue;  // a stream's client has nothing to say
        if (!c.receiving) {
            c.receiving = true;
            c.request_started = Clock::now();
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        parse(c);
        if (c.dead || c.close_after_write) return;
    }
}

// Parses what has arrived, handing each whole request on.
void Loop::parse(Conn& c) {
    for (;;) {
        if (c.dead || c.close_after_write || c.phase == Phase::Working || c.phase == Phase::Stream)
            return;
        if (c.pending_out() > HTTP_MAX_PENDING_OUT) return watch(c, EPOLLOUT);
        if (c.phase == Phase::Head) {
            // Blank lines before a request are tolerated.
            while (c.in.starts_with("\r\n")) c.in.erase(0, 2);
            auto end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.in.size() > HTTP_MAX_HEADER_BYTES)
                    return refuse(c, 431, "request headers too large");
                if (c.in.empty()) c.receiving = false;
                return;
            }
            if (end + 4 > HTTP_MAX_HEADER_BYTES) return refuse(c, 431, "request headers too large");
            if (!parse_head(c, end)) return;
            continue;
        }
        if (c.phase == Phase::Body) {
            std::size_t take = std::min(c.body_left, c.in.size());
            c.view.body.append(c.in, 0, take);
            c.in.erase(0, take);
            c.body_left -= take;
            if (c.body_left > 0) return;
            return submit(c);
        }
        if (c.phase == Phase::Chunks) {
            if (!parse_chunks(c)) return;
            return submit(c);
        }
    }
}

bool Loop::parse_head(Conn& c, std::size_t end) {
    std::string_view block(c.in.data(), end);
    auto line_end = block.find("\r\n");
    std::string_view line = block.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
        refuse(c, 400, "bad request");
        return false;
    }
    std::string method(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (target.size() > HTTP_MAX_URL_BYTES) {
        refuse(c, 414, "uri too long");
        return false;
    }
    if (!version.starts_with("HTTP/1.") || target.empty()) {
        refuse(c, 400, "bad request");
        return false;
    }
    RequestView v;
    std::optional<std::string> transfer_encoding, connection, expect;
    std::size_t count = 0;
    std::size_t pos = line_end == std::string_view::npos ? block.size() : line_end + 2;
    while (pos < block.size()) {
        auto next = block.find("\r\n", pos);
        std::string_view h =
            block.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
        pos = next == std::string_view::npos ? block.size() : next + 2;
        if (++count > HTTP_MAX_HEADERS) {
            refuse(c, 431, "too many request headers");
            return false;
        }
        auto colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            refuse(c, 400, "bad request");
            return false;
        }
        const std::string name = _lower(h.substr(0, colon));
        std::string value(_trim(h.substr(colon + 1)));
        auto keep_first = [&](std::optional<std::string>& slot) {
            if (!slot) slot = std::move(value);
        };
        if (name == "host")
            keep_first(v.host);
        else if (name == "origin")
            keep_first(v.origin);
        else if (name == "content-length") {
            // Two different lengths make the body's end ambiguous.
            if (v.content_length && *v.content_length != value) {
                refuse(c, 400, "bad request");
                return false;
            }
            v.content_length = std::move(value);
        } else if (name == "transfer-encoding")
            keep_first(transfer_encoding);
        else if (name == "connection")
            keep_first(connection);
        else if (name == "expect")
            keep_first(expect);
        else if (name == "if-none-match")
            keep_first(v.if_none_match);
        else if (name == "x-tavelo-key")
            keep_first(v.key_header);
        else if (name == "cookie") {
            if (v.cookie)
                *v.cookie += "; " + value;
            else
                v.cookie = std::move(value);
        }
    }
    const bool http10 = version == "HTTP/1.0";
    const std::string conn_value = _lower(connection.value_or(""));
    c.keep_alive = http10 ? conn_value.find("keep-alive") != std::string::npos
                          : conn_value.find("close") == std::string::npos;
    if (++c.served >= HTTP_KEEP_ALIVE_MAX_REQUESTS) c.keep_alive = false;
    c.head_only = method == "HEAD";
    v.method = c.head_only ? "GET" : method;
    v.remote_addr = c.addr;
    auto q = target.find('?');
    v.path = _decode(target.substr(0, q), false);
    if (q != std::string_view::npos) _parse_query(target.substr(q + 1), v.query);
    // `line` and `target` point into the buffer: only now may it move on.
    c.in.erase(0, end + 4);
    c.view = std::move(v);

    if (method == "GET" || method == "HEAD") {
        if (answer_ready(c)) return !c.dead && !c.close_after_write && c.phase == Phase::Head;
        submit(c);
        return false;
    }
    if (method == "PUT" || method == "PATCH" || method == "DELETE") {
        refuse(c, 501, "unsupported method");
        return false;
    }
    if (method == "OPTIONS")
        return answer_now(c, Reply{501, TEXT_TYPE, "unsupported method"}, c.keep_alive);
    if (method != "POST") {
        refuse(c, 501, "unsupported method");
        return false;
    }
    const bool chunked =
        _lower(transfer_encoding.value_or("")).find("chunked") != std::string::npos;
    std::optional<Reply> refused;
    try {
        refused = srv.precheck(c.view);
    } catch (const std::exception& e) {
        core::log_line(std::string("  (request failed: ") + e.what() + ")");
        refused = text_reply(500, "internal error");
    }
    if (refused) {
        // An unread body cannot be told from a next request, so such a connection ends here.
        const bool has_body = (c.view.content_length && !c.view.content_length->empty() &&
                               *c.view.content_length != "0") ||
                              chunked;
        return answer_now(c, *refused, c.keep_alive && !has_body);
    }
    if (chunked) {
        c.phase = Phase::Chunks;
        c.chunk_left = 0;
        c.chunk_trailer = false;
        c.chunk_crlf = false;
    } else {
        std::size_t length = 0;
        const std::string& text = c.view.content_length.value_or("");
        if (!text.empty()) {
            auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (ec == std::errc::result_out_of_range ||
                (ec == std::errc{} && length > MAX_BODY_BYTES)) {
                refuse(c, 413, "payload too large");
                return false;
            }
            if (ec != std::errc{} || p != text.data() + text.size())
                return answer_now(c, bad_request(), false);
        }
        c.phase = Phase::Body;
        c.body_left = length;
    }
    if (expect && _lower(*expect) == "100-continue") {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        flush(c);
    }
    return true;
}

// Decodes as much of a chunked body as has arrived; true once the whole body is in.
bool Loop::parse_chunks(Conn& c) {
    for (;;) {
        if (c.chunk_left > 0) {
            std::size_t take = std::min(c.chunk_left, c.in.size());
            if (c.view.body.size() + take > MAX_BODY_BYTES) {
                refuse(c, 413, "payload too large");
                return false;
            }
            c.view.body.append(c.in, 0, take);
            c.in.erase(0, take);
            c.chunk_left -= take;
            if (c.chunk_left > 0) return false;
            c.chunk_crlf = true;
        }
        auto eol = c.in.find("\r\n");
        if (eol == std::string::npos) {
            if (c.in.size() > 1024) {
                refuse(c, 400, "bad request");
                return false;
            }
            return false;
        }
        std::string_view line(c.in.data(), eol);
        if (c.chunk_crlf) {
            if (!line.empty()) {
                refuse(c, 400, "bad request");
                return false;
            }
            c.chunk_crlf = false;
            c.in.erase(0, 2);
            continue;
        }
        if (c.chunk_trailer) {
            c.in.erase(0, eol + 2);
            if (line.empty()) {
                c.view.content_length = std::to_string(c.view.body.size());
                return true;
            }
            continue;
        }
        auto semi = line.find(';');
        std::string_view size_text = _trim(line.substr(0, semi));
        std::size_t size = 0;
        auto [p, ec] =
            std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec == std::errc::result_out_of_range ||
            (ec == std::errc{} && size > MAX_BODY_BYTES)) {
            refuse(c, ec == std::errc{} || ec == std::errc::result_out_of_range ? 413 : 400,
                   ec == std::errc{} || ec == std::errc::result_out_of_range ? "payload too large"
                                                                             : "bad request");
            return false;
        }
        if (ec != std::errc{} || p != size_text.data() + size_text.size()) {
            refuse(c, 400, "bad request");
            return false;
        }
        c.in.erase(0, eol + 2);
        if (size == 0) {
            c.chunk_trailer = true;
            continue;
        }
        c.chunk_left = size;
    }
}

// Answers a GET on the loop when its answer is already built; false leaves it to a worker.
bool Loop::answer_ready(Conn& c) {
    if (!srv.ready) return false;
    std::optional<Reply> r;
    try {
        r = srv.ready(c.view);
    } catch (const std::exception& e) {
        core::log_line(std::string("  (request failed: ") + e.what() + ")");
        r = text_reply(500, "internal error");
    }
    if (!r) return false;
    c.view = RequestView{};
    answer_now(c, *r, c.keep_alive);
    return true;
}

void Loop::submit(Conn& c) {
    c.phase = Phase::Working;
    watch(c, 0);
    Job j{this, c.id, std::move(c.view), c.head_only, c.keep_alive};
    c.view = RequestView{};
    {
        std::lock_guard<std::mutex> g(srv.job_lock);
        srv.jobs.push_back(std::move(j));
    }
    srv.job_ready.notify_one();
}

void Loop::refuse(Conn& c, int status, const std::string& text) {
    // What is left of the request is never read, so the connection ends after the answer.
    answer_now(c, status == 400 ? bad_request() : text_reply(status, text), false);
}

// Answers on the loop without a worker; true when the connection goes on to its next request.
bool Loop::answer_now(Conn& c, const Reply& r, bool keep_alive) {
    c.phase = Phase::Working;
    answer(c, r, c.head_only, keep_alive);
    if (c.dead || c.close_after_write || c.phase != Phase::Working) return false;
    c.phase = Phase::Head;
    c.receiving = !c.in.empty();
    c.request_started = c.idle_since = Clock::now();
    return true;
}

void Loop::answer(Conn& c, const Reply& r, bool head_only, bool keep_alive) {
    const bool close = !keep_alive || r.close;
    if (r.event_stream && r.status == 200 && !close) {
        c.out += _head(r.status, r.content_type, 0, false, r.headers, true);
        c.out += r.body;
        c.phase = Phase::Stream;
        c.last_event = Clock::now();
        c.in.clear();
        c.receiving = false;
        return flush(c);
    }
    c.out += _head(r.status, r.content_type, r.body.size(), close, r.headers, false);
    if (!head_only && r.status != 304) c.out += r.body;
    c.close_after_write = close;
    flush(c);
}

void Loop::flush(Conn& c) {
    while (c.out_pos < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return drop(c.id);
        }
        c.out_pos += static_cast<std::size_t>(n);
    }
    if (c.out_pos < c.out.size()) {
        if (c.write_since == Clock::time_point{}) c.write_since = Clock::now();
        return watch(c, EPOLLOUT | EPOLLRDHUP);
    }
    c.out.clear();
    c.out_pos = 0;
    c.write_since = {};
    if (c.close_after_write) {
        // Half-close first so the client reads the whole answer before the connection goes.
        ::shutdown(c.fd, SHUT_WR);
        return drop(c.id);
    }
    if (c.phase == Phase::Stream) return watch(c, EPOLLIN | EPOLLRDHUP);
    if (c.phase == Phase::Working) return;  // the answer is not written yet, or more is due
    watch(c, EPOLLIN | EPOLLRDHUP);
}

void Loop::finish_request(Conn& c) {
    // The answer is on its way: the next request on this connection may be parsed.
    c.phase = Phase::Head;
    c.receiving = !c.in.empty();
    c.request_started = c.idle_since = Clock::now();
    if (c.out_pos >= c.out.size()) watch(c, EPOLLIN | EPOLLRDHUP);
    parse(c);
}

void Loop::on_writable(Conn& c) {
    flush(c);
    // Requests left unread while the answers waited.
    if (!c.dead && c.phase == Phase::Head && c.out_pos >= c.out.size() && !c.in.empty()) parse(c);
}

void Loop::deliver() {
    std::vector<Done> answers;
    std::vector<std::string> evs;
    std::vector<Accepted> fresh;
    {
        std::lock_guard<std::mutex> g(inbox_lock);
        answers.swap(done);
        evs.swap(events);
        fresh.swap(accepted);
    }
    for (auto& a : fresh) adopt(std::move(a));
    for (auto& d : answers) {
        auto it = conns.find(d.conn);
        if (it == conns.end() || it->second->dead) continue;
        Conn& c = *it->second;
        answer(c, d.reply, d.head_only, d.keep_alive);
        if (!c.dead && c.phase == Phase::Working && !c.close_after_write) finish_request(c);
    }
    if (evs.empty()) return;
    std::string text;
    for (const auto& e : evs) {
        std::string_view rest = e;
        while (true) {
            auto nl = rest.find('\n');
            text += "data: ";
            text += rest.substr(0, nl);
            text += "\n";
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        text += "\n";
    }
    std::vector<std::uint64_t> streams;
    for (auto& [id, c] : conns)
        if (!c->dead && c->phase == Phase::Stream) streams.push_back(id);
    for (auto id : streams) {
        Conn& c = *conns.at(id);
        if (c.out.size() - c.out_pos > HTTP_MAX_STREAM_BACKLOG) {
            drop(id);
            continue;
        }
        c.out += text;
        c.last_event = Clock::now();
        flush(c);
    }
}

void Loop::sweep() {
    const auto now = Clock::now();
    const auto request_timeout = std::chrono::duration<double>(srv.options.request_timeout_s);
    std::vector<std::uint64_t> late, idle, stuck, pinged;
    for (auto& [id, c] : conns) {
        if (c->dead) continue;
        if (c->phase == Phase::Stream &&
            now - c->last_event > std::chrono::seconds(HTTP_STREAM_PING_S)) {
            // A comment line keeps proxies from closing a quiet stream and finds vanished readers.
            c->out += ": ping\n\n";
            c->last_event = now;
            pinged.push_back(id);
        }
        if (c->out_pos < c->out.size() && c->write_since != Clock::time_point{} &&
            now - c->write_since > std::chrono::seconds(HTTP_WRITE_TIMEOUT_S))
            stuck.push_back(id);
        else if ((c->phase == Phase::Head || c->phase == Phase::Body ||
                  c->phase == Phase::Chunks) &&
                 !c->close_after_write) {
            if (c->receiving && now - c->request_started > request_timeout)
                late.push_back(id);
            else if (!c->receiving && c->phase == Phase::Head &&
                     now - c->idle_since > std::chrono::seconds(HTTP_KEEP_ALIVE_S))
                idle.push_back(id);
        }
    }
    for (auto id : pinged) flush(*conns.at(id));
    for (auto id : stuck) drop(id);
    for (auto id : idle) drop(id);
    for (auto id : late) refuse(*conns.at(id), 408, "request timeout");
}

void Loop::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void Loop::post_done(Done d) {
    {
        std::lock_guard<std::mutex> g(inbox_lock);
        done.push_back(std::move(d));
    }
    wake();
}

void Loop::post_event(const std::string& data) {
    {
        std::lock_guard<std::mutex> g(inbox_lock);
        events.push_back(data);
    }
    wake();
}

void Loop::post_accepted(Accepted a) {
    {
        std::lock_guard<std::mutex> g(inbox_lock);
        accepted.push_back(std::move(a));
    }
    wake();
}

// How often the loop looks for late requests, idle connections and quiet streams: often enough
// for the shortest request time-out.
Clock::duration _sweep_interval(double request_timeout_s) {
    const auto quarter = std::chrono::duration<double>(request_timeout_s / 4);
    return std::clamp(std::chrono::duration_cast<Clock::duration>(quarter),
                      Clock::duration(std::chrono::milliseconds(10)),
                      Clock::duration(std::chrono::milliseconds(250)));
}

void Loop::run(bool accepts) {
    pthread_setname_np(pthread_self(), "tavelo-http");
    std::vector<epoll_event> ready(256);
    const auto interval = _sweep_interval(srv.options.request_timeout_s);
    const int wait_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
    auto last_sweep = Clock::now();
    while (!srv.stopping) {
        int n = epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()), wait_ms);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            const auto key = ready[i].data.u64;
            if (key == 0) {
                if (accepts) accept_all();
                continue;
            }
            if (key == UINT64_MAX) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
                deliver();
                continue;
            }
            auto it = conns.find(key);
            if (it == conns.end() || it->second->dead) continue;
            Conn& c = *it->second;
            const auto ev = ready[i].events;
            if (ev & (EPOLLERR | EPOLLHUP)) {
                drop(key);
                continue;
            }
            if (ev & EPOLLOUT) on_writable(c);
            if (!c.dead && (ev & (EPOLLIN | EPOLLRDHUP))) on_readable(c);
        }
        for (auto id : graveyard) conns.erase(id);
        graveyard.clear();
        if (Clock::now() - last_sweep > interval) {
            sweep();
            last_sweep = Clock::now();
        }
    }
    close_all();
}

void Loop::close_all() {
    for (auto& [id, c] : conns) drop(id);
    conns.clear();
    graveyard.clear();
    std::lock_guard<std::mutex> g(inbox_lock);
    for (auto& a : accepted) {
        ::close(a.fd);
        if (!a.local) srv.forget(a.addr);
        --srv.open;
    }
    accepted.clear();
    done.clear();
    events.clear();
}

Loop::~Loop() {
    if (thread.joinable()) thread.join();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
}

}  // namespace

void HttpServer::Impl::forget(const std::string& addr) {
    std::lock_guard<std::mutex> g(addr_lock);
    if (auto p = per_addr.find(addr); p != per_addr.end() && --p->second <= 0) per_addr.erase(p);
}

void HttpServer::Impl::run_worker() {
    pthread_setname_np(pthread_self(), "tavelo-http-w");
    for (;;) {
        Job j;
        {
            std::unique_lock<std::mutex> g(job_lock);
            job_ready.wait(g, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;
            j = std::move(jobs.front());
            jobs.pop_front();
        }
        Reply r;
        try {
            r = dispatch(j.view);
        } catch (const std::exception& e) {
            core::log_line(std::string("  (request failed: ") + e.what() + ")");
            r = text_reply(500, "internal error");
        } catch (...) {
            core::log_line("  (request failed)");
            r = text_reply(500, "internal error");
        }
        j.loop->post_done(Done{j.conn, std::move(r), j.head_only, j.keep_alive});
    }
}

HttpServer::HttpServer(Dispatch dispatch, Precheck precheck, Ready ready, HttpOptions options)
    : _impl(std::make_unique<Impl>()) {
    _impl->dispatch = std::move(dispatch);
    _impl->precheck = std::move(precheck);
    _impl->ready = std::move(ready);
    _impl->options = options;
}

HttpServer::~HttpServer() {
    stop();
    if (_impl->listen_fd >= 0) ::close(_impl->listen_fd);
}

void HttpServer::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(port);
    const std::string where = port == 0 ? host : host + ":" + port_text;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found) !=
            0 ||
        !found)
        throw std::runtime_error("couldn't listen on " + where);
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        // Plain address reuse only survives restarts; no SO_REUSEPORT, so a second service cannot
        // share the port.
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        if (port == 0) throw std::runtime_error("couldn't listen on " + where);
        throw std::runtime_error("couldn't listen on " + where +
                                 " (is another program using the port?)");
    }
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
    _port = own.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(own).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port);
    if (_impl->listen_fd >= 0) ::close(_impl->listen_fd);
    _impl->listen_fd = fd;
}

namespace {
int _loop_count(int asked) {
    if (asked > 0) return asked;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores, 1, HTTP_MAX_LOOPS);
}
}  // namespace

void HttpServer::start() {
    if (_impl->started || _impl->listen_fd < 0) return;
    // Every connection is a descriptor: allow as many as the system lets this process have.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    _impl->loops.clear();
    const int count = _loop_count(_impl->options.loops);
    for (int i = 0; i < count; ++i) {
        auto loop = std::make_unique<Loop>(*_impl);
        loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        loop->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (loop->epoll_fd < 0 || loop->wake_fd < 0)
            throw std::runtime_error("couldn't start the HTTP loop");
        epoll_event e{};
        e.events = EPOLLIN;
        if (i == 0) {
            e.data.u64 = 0;
            epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, _impl->listen_fd, &e);
        }
        e.data.u64 = UINT64_MAX;
        epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &e);
        _impl->loops.push_back(std::move(loop));
    }
    _impl->stopping = false;
    _impl->started = true;
    for (int i = 0; i < HTTP_WORKERS; ++i)
        _impl->workers.emplace_back([this] { _impl->run_worker(); });
    for (int i = 0; i < count; ++i) {
        Loop* loop = _impl->loops[static_cast<std::size_t>(i)].get();
        loop->thread = std::thread([loop, i] { loop->run(i == 0); });
    }
}

void HttpServer::stop() {
    if (!_impl->started) return;
    _impl->stopping = true;
    for (auto& loop : _impl->loops) loop->wake();
    _impl->job_ready.notify_all();
    for (auto& loop : _impl->loops)
        if (loop->thread.joinable()) loop->thread.join();
    // Connections the first loop dealt out while the others were stopping.
    for (auto& loop : _impl->loops) loop->close_all();
    {
        std::lock_guard<std::mutex> g(_impl->job_lock);
        _impl->jobs.clear();
    }
    _impl->job_ready.notify_all();
    for (auto& w : _impl->workers)
        if (w.joinable()) w.join();
    _impl->workers.clear();
    _impl->started = false;
    // A stopped server stops listening too, so the port is free again.
    if (_impl->listen_fd >= 0) {
        ::close(_impl->listen_fd);
        _impl->listen_fd = -1;
    }
}

bool HttpServer::running() const { return _impl->started && !_impl->stopping; }

void HttpServer::publish(const std::string& data) {
    if (!_impl->started) return;
    for (auto& loop : _impl->loops) loop->post_event(data);
}

int HttpServer::open_connections() const { return _impl->open; }

}  // namespace tavelo::server
