// Reading, parsing and answering the requests of one connection, on the loop that owns it.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/log.h"
#include "server/http_checks.h"
#include "server/http_loop.h"

namespace tavelo::server::http_detail {
namespace {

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

// The request line alone is past any target we take (the target limit, plus room for the
// method and the version): a long URL, not a header flood.
bool _request_line_too_long(std::string_view in) {
    constexpr std::size_t ROOM = 64;
    const std::size_t line = std::min(in.find("\r\n"), in.size());
    return line > HTTP_MAX_URL_BYTES + ROOM;
}

}  // namespace

void Loop::fresh_budget(Conn& c) {
    if (c.budget_turn == turn) return;
    c.budget_turn = turn;
    c.turn_bytes = 0;
    c.turn_requests = 0;
}

void Loop::queue_resume(Conn& c) {
    if (c.resume_queued) return;
    c.resume_queued = true;
    resume.push_back(c.id);
}

// Connections that stopped at their share last turn go on with the requests they had taken in.
void Loop::run_resumed() {
    std::vector<std::uint64_t> again;
    again.swap(resume);
    for (auto id : again) {
        auto it = conns.find(id);
        if (it == conns.end() || it->second->dead) continue;
        Conn& c = *it->second;
        c.resume_queued = false;
        if (c.phase == Phase::Head && !c.in.empty()) parse(c);
    }
}

void Loop::on_readable(Conn& c) {
    char buf[16 * 1024];
    fresh_budget(c);
    for (;;) {
        if (c.phase == Phase::Drain) return drain(c);
        // Reading stops while a request is with a worker; the kernel buffers what follows.
        if (c.phase == Phase::Working) return watch(c, 0);
        // And while the client leaves its answers unread.
        if (c.phase != Phase::Stream && c.pending_out() > HTTP_MAX_PENDING_OUT)
            return watch(c, EPOLLOUT);
        // Past its share of this turn: the socket stays readable, so the loop comes back to it
        // after serving the others.
        if (c.turn_bytes >= HTTP_TURN_READ_BYTES || c.resume_queued) return;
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
        c.turn_bytes += static_cast<std::size_t>(n);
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
                if (_request_line_too_long(c.in)) return refuse(c, 414, "uri too long");
                if (c.in.size() > HTTP_MAX_HEADER_BYTES)
                    return refuse(c, 431, "request headers too large");
                if (c.in.empty()) c.receiving = false;
                return;
            }
            if (end + 4 > HTTP_MAX_HEADER_BYTES) {
                if (_request_line_too_long(c.in)) return refuse(c, 414, "uri too long");
                return refuse(c, 431, "request headers too large");
            }
            fresh_budget(c);
            if (c.turn_requests >= HTTP_TURN_REQUESTS) return queue_resume(c);
            ++c.turn_requests;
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
    const bool chunked =
        _lower(transfer_encoding.value_or("")).find("chunked") != std::string::npos;
    const bool has_body = (c.view.content_length && !c.view.content_length->empty() &&
                           *c.view.content_length != "0") ||
                          chunked;
    // Only a POST has a body here; the body of a method answered on this connection would be
    // read as the next request (the others are refused and the connection closed).
    if (has_body && (method == "GET" || method == "HEAD" || method == "OPTIONS")) {
        refuse(c, 400, "bad request");
        return false;
    }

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
    std::optional<Reply> refused;
    try {
        refused = srv.precheck(c.view);
    } catch (const std::exception& e) {
        core::log_line(std::string("  (request failed: ") + e.what() + ")");
        refused = text_reply(500, "internal error");
    }
    if (refused) {
        // An unread body cannot be told from a next request, so such a connection ends here.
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
    // A client on another computer that was refused would be refused again: whatever it has
    // pipelined behind is not worth the loop's time.
    const bool close = !keep_alive || r.close || (r.status == 403 && !c.local);
    if (r.event_stream && r.status == 200 && !close) {
        c.out += _head(r.status, r.content_type, 0, false, r.headers, true);
        c.out += r.body;
        c.phase = Phase::Stream;
        ++streams;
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
    if (c.close_after_write) return begin_close(c);
    if (c.phase == Phase::Stream) return watch(c, EPOLLIN | EPOLLRDHUP);
    if (c.phase == Phase::Working) return;  // the answer is not written yet, or more is due
    watch(c, EPOLLIN | EPOLLRDHUP);
}

// Half-close first so the client reads the whole answer; then read and drop what it still sends
// until it closes too (or for a moment): closing with unread input would reset the connection
// and discard the answer on its way.
void Loop::begin_close(Conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    if (c.phase == Phase::Stream) --streams;
    c.phase = Phase::Drain;
    c.in.clear();
    c.in.shrink_to_fit();
    c.view = RequestView{};
    c.drain_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(HTTP_DRAIN_S));
    watch(c, EPOLLIN | EPOLLRDHUP);
}

void Loop::drain(Conn& c) {
    char buf[16 * 1024];
    for (;;) {
        if (c.turn_bytes >= HTTP_TURN_READ_BYTES) return;
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return drop(c.id);
        c.turn_bytes += static_cast<std::size_t>(n);
        c.drained += static_cast<std::size_t>(n);
        if (c.drained > HTTP_DRAIN_MAX_BYTES) return drop(c.id);
    }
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

}  // namespace tavelo::server::http_detail
