/*
 * Runs an HTTP server on epoll loops and a pool of worker threads. The first loop accepts
 * connections and deals them out; each loop then owns its connections alone, so they need no lock.
 * Workers take jobs from one shared queue, run the dispatch function and post the reply to the
 * inbox of the job's loop, which an eventfd wakes to deliver it. Published events travel through
 * the same inbox. A caller binds first and then starts, since starting without a listening socket
 * does nothing; stopping joins the loops before the workers and closes the listening socket.
 */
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
#include <stdexcept>

#include "core/log.h"
#include "server/http_checks.h"
#include "server/http_loop.h"

namespace tavelo::server::http_detail {
namespace {

std::string _addr_text(const sockaddr_storage& a) {
    // Zeroed, so an address of another family, or one that cannot be converted, comes out as an
    // empty string.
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

}  // namespace

void Loop::watch(Conn& c, std::uint32_t ev) {
    // c.events mirrors the mask registered with epoll, so an unchanged mask costs no system call.
    // Code that registers the socket another way must keep the two equal.
    if (c.events == ev) return;
    epoll_event e{};
    e.events = ev;
    e.data.u64 = c.id;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
    c.events = ev;
}

// Closes the socket and gives back its counts, but leaves the Conn in the map, marked dead.
// Callers may still hold a reference to it or be walking the map, so freeing waits for the
// graveyard. A second call for the same id does nothing, which keeps the counts from being lowered
// twice.
void Loop::drop(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end() || it->second->dead) return;
    Conn& c = *it->second;
    c.dead = true;
    if (c.phase == Phase::Stream) --streams;
    // Deregistering comes before the close because epoll needs a descriptor that is still open.
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (!c.local) srv.forget(c.addr);
    graveyard.push_back(id);
    --srv.open;
}

// The first loop accepts for all of them and deals the connections out in turn.
void Loop::accept_all() {
    // A share per turn, like every connection's: the listening socket stays readable for the rest.
    for (int taken = 0; taken < HTTP_TURN_ACCEPTS; ++taken) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(srv.listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The waiting connection vanished or a signal came in between; the next one may be
            // fine. The attempt still counts towards this turn's share.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) return accept_at_limit();
            return;  // EAGAIN, or out of memory for sockets until some close
        }
        Accepted a{fd, _addr_text(peer), false};
        a.local = from_this_computer(a.addr);
        // Connections from this computer skip both limits, so the local pages can connect while
        // others fill the server. They still count in srv.open.
        if (!a.local) {
            std::lock_guard<std::mutex> g(srv.addr_lock);
            int& n = srv.per_addr[a.addr];
            if (n >= HTTP_MAX_PER_ADDRESS || srv.open >= HTTP_MAX_CONNECTIONS) {
                // The lookup above created an entry of zero for a new address. Without this,
                // addresses refused because the server is full would stay in the map with no
                // connection to remove them.
                if (n == 0) srv.per_addr.erase(a.addr);
                ::close(fd);
                continue;
            }
            ++n;
        }
        // Counted before the handover: from here on, drop or close_all in the owning loop takes
        // the count back.
        ++srv.open;
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // With three loops the connections go to 0, 1, 2, 0 and so on. Only the first loop
        // accepts, so next_loop needs no lock.
        Loop& owner = *srv.loops[srv.next_loop++ % srv.loops.size()];
        if (&owner == this)
            adopt(std::move(a));
        else
            owner.post_accepted(std::move(a));
    }
}

// Out of descriptors, the listening socket stays readable and would wake the loop without end:
// the spare descriptor makes room to take each waiting connection and answer it 503, then
// accepting pauses for a moment while the open connections are served.
void Loop::accept_at_limit() {
    // Content-Length counts the body "busy" and its newline, 4 + 1 = 5 bytes, and has to change
    // along with the text.
    static constexpr std::string_view BUSY =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 5\r\nConnection: close\r\nRetry-After: 1\r\n\r\nbusy\n";
    // Each round frees the spare descriptor, uses it for one waiting connection and then takes it
    // back. The loop ends when no connection could be accepted or the spare could not be reopened.
    while (srv.spare_fd >= 0) {
        ::close(srv.spare_fd);
        srv.spare_fd = -1;
        int fd = accept4(srv.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // The send is a single attempt on a non-blocking socket, so a slow client cannot hold
            // up the loop; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            [[maybe_unused]] auto n = ::send(fd, BUSY.data(), BUSY.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
        srv.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
    }
    pause_accepting();
}

// Empties the event mask of the listening socket but leaves it registered, so clients wait in the
// backlog until run restores EPOLLIN.
void Loop::pause_accepting() {
    epoll_event e{};
    // EPOLL_CTL_MOD replaces the key along with the mask, so the listening socket's key 0 is set
    // again.
    e.data.u64 = 0;
    epoll_ctl(epoll_fd, EPOLL_CTL_MOD, srv.listen_fd, &e);
    accept_paused_until = Clock::now() + std::chrono::milliseconds(HTTP_ACCEPT_PAUSE_MS);
}

void Loop::adopt(Accepted a) {
    auto c = std::make_unique<Conn>();
    c->fd = a.fd;
    // Ids start at 1 and are not reused within a loop, so they stay clear of key 0 and a late
    // answer cannot reach a newer connection that got the same descriptor number.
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

void Loop::deliver() {
    std::vector<Done> answers;
    std::vector<std::string> evs;
    std::vector<Accepted> fresh;
    {
        // The lists are swapped out under the lock and worked through without it, so posting
        // threads wait only for the swaps.
        std::lock_guard<std::mutex> g(inbox_lock);
        answers.swap(done);
        evs.swap(events);
        fresh.swap(accepted);
    }
    for (auto& a : fresh) adopt(std::move(a));
    for (auto& d : answers) {
        auto it = conns.find(d.conn);
        // The connection closed while a worker was busy with its request; the answer is discarded.
        if (it == conns.end() || it->second->dead) continue;
        Conn& c = *it->second;
        answer(c, d.reply, d.head_only, d.keep_alive);
        if (!c.dead && c.phase == Phase::Working && !c.close_after_write) finish_request(c);
    }
    if (evs.empty()) return;
    std::string text;
    // Every line of an event needs its own "data: " prefix and a blank line ends the event: "a\nb"
    // becomes "data: a\ndata: b\n\n". The text is built once and shared by all streams of this
    // loop.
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
        // A reader this far behind is cut off before more is added, which bounds the memory one
        // slow stream can hold.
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
    // Ids are collected first and acted on after the walk, so dropping, flushing and refusing do
    // not happen while the map is being iterated.
    std::vector<std::uint64_t> late, idle, stuck, pinged, drained;
    for (auto& [id, c] : conns) {
        if (c->dead) continue;
        // A draining connection has only its own deadline; the checks below do not apply to it.
        if (c->phase == Phase::Drain) {
            if (now > c->drain_until) drained.push_back(id);
            continue;
        }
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
            // The time runs from the first byte of the request, not the latest, so a client
            // sending one byte at a time is still cut off. Late requests are answered 408, while
            // idle connections are closed without an answer.
            if (c->receiving && now - c->request_started > request_timeout)
                late.push_back(id);
            else if (!c->receiving && c->phase == Phase::Head &&
                     now - c->idle_since > std::chrono::seconds(HTTP_KEEP_ALIVE_S))
                idle.push_back(id);
        }
    }
    for (auto id : drained) drop(id);
    for (auto id : pinged) flush(*conns.at(id));
    for (auto id : stuck) drop(id);
    for (auto id : idle) drop(id);
    for (auto id : late) refuse(*conns.at(id), 408, "request timeout");
}

// Adds one to the eventfd counter. Several wakes before the loop looks merge into one, which is
// enough because deliver empties the whole inbox.
void Loop::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void Loop::post_done(Done d) {
    {
        std::lock_guard<std::mutex> g(inbox_lock);
        done.push_back(std::move(d));
    }
    // Woken after the push and outside the lock, so the loop finds the answer in its inbox and
    // does not run into a lock still held here.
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

namespace {

// How often the loop looks for late requests, idle connections and quiet streams: often enough
// for the shortest request time-out.
Clock::duration _sweep_interval(double request_timeout_s) {
    // A quarter of the time-out, kept between 10 and 250 ms: 20 s gives 5 s and is cut to 250 ms,
    // 0.4 s gives 100 ms, and 0.02 s gives 5 ms and is raised to 10 ms.
    const auto quarter = std::chrono::duration<double>(request_timeout_s / 4);
    return std::clamp(std::chrono::duration_cast<Clock::duration>(quarter),
                      Clock::duration(std::chrono::milliseconds(10)),
                      Clock::duration(std::chrono::milliseconds(250)));
}

}  // namespace

// One turn waits for events, continues connections that stopped at their share, serves the ready
// ones, frees the dropped ones and then does the timed work. The wait is bounded, so time-outs are
// noticed even when no socket stirs.
void Loop::run(bool accepts) {
    pthread_setname_np(pthread_self(), "tavelo-http");
    // Few events per turn, so a turn is short and the loop soon looks again.
    std::vector<epoll_event> ready(HTTP_TURN_EVENTS);
    const auto interval = _sweep_interval(srv.options.request_timeout_s);
    const int wait_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
    auto last_sweep = Clock::now();
    while (!srv.stopping) {
        const bool paused = accept_paused_until != Clock::time_point{};
        // Requests already taken in raise no new epoll event, so with any left over the wait is
        // zero.
        const int wait = !resume.empty() ? 0
                         : paused        ? std::min(wait_ms, HTTP_ACCEPT_PAUSE_MS)
                                         : wait_ms;
        int n = epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()), wait);
        if (n < 0 && errno != EINTR) break;
        ++turn;
        run_resumed();
        // This computer's connections first: a crowd from elsewhere waits its turn behind them.
        for (bool local_pass : {true, false})
            for (int i = 0; i < n; ++i) {
                const auto key = ready[i].data.u64;
                if (key == 0 || key == UINT64_MAX) {
                    // The listening socket and the inbox belong to the second pass, after this
                    // computer's connections.
                    if (local_pass) continue;
                    if (key == 0 && accepts) accept_all();
                    if (key == UINT64_MAX) {
                        std::uint64_t count = 0;
                        // The counter is cleared before the inbox is emptied. In the other order,
                        // a post landing between the two would lose its wake and sit until the
                        // next one.
                        [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
                        deliver();
                    }
                    continue;
                }
                auto it = conns.find(key);
                if (it == conns.end() || it->second->dead) continue;
                Conn& c = *it->second;
                if (c.local != local_pass) continue;
                const auto ev = ready[i].events;
                if (ev & (EPOLLERR | EPOLLHUP)) {
                    drop(key);
                    continue;
                }
                if (ev & EPOLLOUT) on_writable(c);
                // Writing may have dropped the connection, so dead is checked again before
                // reading.
                if (!c.dead && (ev & (EPOLLIN | EPOLLRDHUP))) on_readable(c);
            }
        // Only now is no reference to a Conn from this batch in use, so the dropped ones can be
        // freed.
        for (auto id : graveyard) conns.erase(id);
        graveyard.clear();
        if (Clock::now() - last_sweep > interval) {
            sweep();
            last_sweep = Clock::now();
        }
        // paused was read at the start of the turn, so a pause begun during this turn is first
        // looked at in the next one.
        if (paused && Clock::now() >= accept_paused_until) {
            accept_paused_until = {};
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = 0;
            epoll_ctl(epoll_fd, EPOLL_CTL_MOD, srv.listen_fd, &e);
        }
    }
    close_all();
}

// Runs at the end of the loop's own thread and once more from stop after that thread is joined.
// Walking the map while dropping works because drop only marks entries.
void Loop::close_all() {
    for (auto& [id, c] : conns) drop(id);
    conns.clear();
    graveyard.clear();
    // Connections still in the inbox have no Conn yet, so drop cannot reach them: their sockets
    // and counts are released by hand.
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
    // The thread uses both descriptors, so it has to end before they are closed.
    if (thread.joinable()) thread.join();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
}

}  // namespace tavelo::server::http_detail

namespace tavelo::server {

using http_detail::Clock;
using http_detail::Done;
using http_detail::Job;
using http_detail::Loop;

void HttpServer::Impl::forget(const std::string& addr) {
    std::lock_guard<std::mutex> g(addr_lock);
    // An address leaves the map with its last connection, so the map holds no more addresses than
    // are connected.
    if (auto p = per_addr.find(addr); p != per_addr.end() && --p->second <= 0) per_addr.erase(p);
}

void HttpServer::Impl::run_worker() {
    pthread_setname_np(pthread_self(), "tavelo-http-w");
    for (;;) {
        Job j;
        {
            std::unique_lock<std::mutex> g(job_lock);
            job_ready.wait(g, [&] { return stopping || !jobs.empty(); });
            // While stopping, jobs still queued are taken until the queue is empty or stop clears
            // it; only then does the worker end.
            if (jobs.empty()) return;
            j = std::move(jobs.front());
            jobs.pop_front();
        }
        Reply r;
        // An exception leaving a thread function would end the whole process, so a failed request
        // becomes a 500 and the worker carries on.
        try {
            r = dispatch(j.view);
        } catch (const std::exception& e) {
            core::log_line(std::string("  (request failed: ") + e.what() + ")");
            r = text_reply(500, "internal error");
        } catch (...) {
            core::log_line("  (request failed)");
            r = text_reply(500, "internal error");
        }
        // The loop may have finished by now, but stop keeps the Loop objects, so the post still
        // lands in a valid inbox.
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
    // Returns at once if the server was never started, in which case a bound socket is closed
    // below.
    stop();
    if (_impl->listen_fd >= 0) ::close(_impl->listen_fd);
    if (_impl->spare_fd >= 0) ::close(_impl->spare_fd);
}

void HttpServer::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With an empty host, AI_PASSIVE gives the wildcard address; AI_NUMERICSERV skips the service
    // name lookup, as the port is already a number.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(port);
    const std::string where = port == 0 ? host : host + ":" + port_text;
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found) !=
            0 ||
        !found)
        throw std::runtime_error("couldn't listen on " + where);
    int fd = -1;
    // A name can resolve to several addresses; the first that can be bound and listened on wins. A
    // failure sets fd back to -1, which keeps the search going.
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
    // Port 0 lets the system choose, so the real port is read back from the socket.
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
    _port = own.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(own).sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in&>(own).sin_port);
    // The previous socket is closed only once the new one listens, so a failed bind leaves it in
    // place.
    if (_impl->listen_fd >= 0) ::close(_impl->listen_fd);
    _impl->listen_fd = fd;
}

namespace {
int _loop_count(int asked) {
    if (asked > 0) return asked;
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when the count is unknown, which becomes one loop. A
    // number asked for explicitly is not capped.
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
    if (_impl->spare_fd < 0) _impl->spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int count = _loop_count(_impl->options.loops);
    // All loops are built before any thread runs, because the first loop indexes the whole list.
    // If one cannot be set up, started is still false and no thread has to be joined.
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
    // Set before the threads exist, since loops and workers read stopping as soon as they run.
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
        // A worker holds this lock from checking stopping until it waits. Taking it here means a
        // worker that missed the flag is already waiting, so the notify below reaches it.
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

// Hands the event to each loop with an open stream and returns; the writing happens on the loops'
// own threads.
void HttpServer::publish(const std::string& data) {
    if (!_impl->started) return;
    for (auto& loop : _impl->loops)
        if (loop->streams.load() > 0) loop->post_event(data);
}

int HttpServer::open_connections() const { return _impl->open; }

}  // namespace tavelo::server
