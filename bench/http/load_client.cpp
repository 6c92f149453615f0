/*
 * Times GET requests to a server on the loopback address in two ways and returns both as the same
 * Load. In the epoll way a worker thread owns a share of the connections and loops: wait, read,
 * check whether the answer is whole, note its latency, send the next request on the same socket.
 * The other way gives a thread to a client and uses blocking calls. Workers write latencies to
 * slots of their own, which are merged and sorted after the threads are joined.
 */
#include "load_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

namespace tavelo::bench {
namespace {

using Clock = std::chrono::steady_clock;

// State of one connection, reused for its successive requests; fd is -1 once closed. It lives on
// the heap because epoll keeps its raw address.
struct Client {
    int fd = -1;
    int sent = 0;
    Clock::time_point started{};
    std::string in;
    std::size_t want = 0;  // bytes of the whole answer once its head is in; 0 before
    bool ok = false;       // the answer's status is 200
};

int _connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back a small request until earlier data is
    // acknowledged, and that wait would count as latency.
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
}

// The length of the whole answer once its head has arrived: head plus Content-Length.
bool _parse_head(Client& c) {
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    c.ok = c.in.starts_with("HTTP/1.1 200 ");
    std::size_t length = 0;
    std::string head = c.in.substr(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 skips the line break (2) and "content-length:" (15). If no digits follow, length
        // stays 0.
        const char* p = head.data() + at + 17;
        while (*p == ' ') ++p;
        std::from_chars(p, head.data() + head.size(), length);
    }
    // A head of 80 bytes and a body of 500 give 80 + 4 + 500 = 584. The sum is at least 4, so 0
    // can stand for a missing head.
    c.want = end + 4 + length;
    return true;
}

// Drives `count` clients until each has sent its requests or the deadline passed.
void _drive(int port, const std::string& request, int count, const LoadOptions& o,
            Clock::time_point deadline, std::vector<double>& latencies, long& errors) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::unique_ptr<Client>> clients;
    // The clock starts before the send, so sending is part of the latency. A partial send counts
    // as failure, and MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
    // signal that ends the process.
    auto send_next = [&](Client& c) {
        c.started = Clock::now();
        c.in.clear();
        c.want = 0;
        ++c.sent;
        return ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size());
    };
    int open = 0;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<Client>();
        c->fd = _connect(port);
        if (c->fd < 0 || !send_next(*c)) {
            ++errors;
            if (c->fd >= 0) ::close(c->fd);
            continue;
        }
        // The request is already out here; level-triggered epoll still reports an answer that
        // arrived before the socket was added.
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = c.get();
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &e);
        clients.push_back(std::move(c));
        ++open;
    }
    // The loop ends when open reaches 0, and fd = -1 keeps the last sweep from closing a
    // descriptor twice.
    auto finish = [&](Client& c) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        --open;
    };
    std::vector<epoll_event> ready(256);
    char buf[64 * 1024];
    while (open > 0) {
        int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 30000);
        if (n <= 0) break;  // nothing for 30 s: the rest count as failed
        for (int i = 0; i < n; ++i) {
            Client& c = *static_cast<Client*>(ready[i].data.ptr);
            // One read per event, since the socket blocks and a second read could hang; epoll
            // reports leftover bytes again.
            ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got <= 0) {
                ++errors;
                finish(c);
                continue;
            }
            c.in.append(buf, static_cast<std::size_t>(got));
            if (c.want == 0 && !_parse_head(c)) continue;
            if (c.in.size() < c.want) continue;
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - c.started).count();
            if (c.ok && c.in.size() == c.want)
                latencies.push_back(ms);
            else
                ++errors;
            // The order matters: send_next runs only if the request limit and the deadline both
            // allow another request.
            if (c.sent >= o.requests || Clock::now() >= deadline || !send_next(c)) finish(c);
        }
    }
    errors += open;
    for (auto& c : clients)
        if (c->fd >= 0) ::close(c->fd);
    ::close(ep);
}

// Call it after the workers are joined: it reads their slots without a lock, and the wall time
// includes connecting.
Load _collect(std::vector<std::vector<double>>& per, long errors, Clock::time_point start) {
    Load out;
    out.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    out.errors = errors;
    for (auto& v : per) out.latencies_ms.insert(out.latencies_ms.end(), v.begin(), v.end());
    std::sort(out.latencies_ms.begin(), out.latencies_ms.end());
    return out;
}

}  // namespace

Load run_event_clients(int port, const std::string& path, const LoadOptions& o) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const int threads = std::max(1, std::min(o.threads, o.clients));
    std::vector<std::vector<double>> per(static_cast<std::size_t>(threads));
    std::vector<long> errors(static_cast<std::size_t>(threads), 0);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Spreads the remainder over the first threads: 10 clients on 4 threads give 3, 3, 2, 2.
        const int count = o.clients / threads + (t < o.clients % threads ? 1 : 0);
        pool.emplace_back([&, t, count] {
            _drive(port, request, count, o, deadline, per[static_cast<std::size_t>(t)],
                   errors[static_cast<std::size_t>(t)]);
        });
    }
    for (auto& t : pool) t.join();
    long failed = 0;
    for (long e : errors) failed += e;
    return _collect(per, failed, start);
}

// Each thread has its own httplib client and latency slot, so only the error count has to be
// atomic. A failed request is counted and the loop goes on.
Load run_thread_clients(int port, const std::string& path, const LoadOptions& o) {
    std::vector<std::vector<double>> per(static_cast<std::size_t>(o.clients));
    std::atomic<long> errors{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < o.clients; ++c)
        threads.emplace_back([&, c] {
            httplib::Client cli("127.0.0.1", port);
            cli.set_keep_alive(true);
            cli.set_read_timeout(30, 0);
            for (int n = 0; n < o.requests && Clock::now() < deadline; ++n) {
                auto t0 = Clock::now();
                auto r = cli.Get(path);
                auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!r || r->status != 200)
                    ++errors;
                else
                    per[static_cast<std::size_t>(c)].push_back(ms);
            }
        });
    for (auto& t : threads) t.join();
    return _collect(per, errors, start);
}

}  // namespace tavelo::bench
