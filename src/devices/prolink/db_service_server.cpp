/*
 * Listens on two TCP ports of one address and serves both from a single background thread. A
 * client first connects to the query port and gets the service port back as two bytes; it then
 * connects to the service port, where a fresh DbServiceSession turns its bytes into answers. The
 * constructor opens both sockets before it starts the thread, and the destructor joins the thread
 * before it closes them, so run() does not touch a closed descriptor.
 */
#include "db_service_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavelo::prolink {
namespace {

int listen_on(const std::string& ip, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        // close() may overwrite errno, so the cause of the failure is kept first.
        int e = errno;
        close(fd);
        throw std::system_error(e, std::generic_category(),
                                "listen on " + ip + ":" + std::to_string(port));
    }
    return fd;
}

// With port 0 the kernel picks the number at bind, so the real one is read back from the socket.
int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void send_all(int fd, const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process. The rest of the answer is then dropped.
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

}  // namespace

DbServiceServer::DbServiceServer(const std::string& ip, MetadataLookup lookup,
                                 DbServiceFaults faults, int query_port)
    : _lookup(std::move(lookup)), _faults(faults) {
    _query_fd = listen_on(ip, query_port);
    try {
        _service_fd = listen_on(ip, 0);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the first socket has to be
        // closed here.
        close(_query_fd);
        throw;
    }
    _query_port = port_of(_query_fd);
    _service_port = port_of(_service_fd);
    _thread = std::thread([this] { run(); });
}

DbServiceServer::~DbServiceServer() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    close(_query_fd);
    close(_service_fd);
}

int DbServiceServer::requests_of(std::uint16_t kind) const {
    if (kind == MSG_METADATA) return _metadata_requests;
    if (kind == MSG_RENDER) return _render_requests;
    return 0;
}

void DbServiceServer::run() {
    while (!_stop) {
        pollfd p[2] = {{_query_fd, POLLIN, 0}, {_service_fd, POLLIN, 0}};
        // The 50 ms limit bounds how long an idle thread takes to notice _stop.
        if (poll(p, 2, 50) <= 0) continue;
        if (p[0].revents & POLLIN) {
            int c = accept4(_query_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::uint8_t q[19];
                // One second at most for the question, since a silent client would otherwise hold
                // up the only thread.
                timeval tv{1, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                // The 19 bytes only have to arrive; their content is not looked at. The port goes
                // out high byte first.
                if (recv(c, q, sizeof q, MSG_WAITALL) == ssize_t(sizeof q))
                    send_all(c, {std::uint8_t(_service_port >> 8), std::uint8_t(_service_port)});
                close(c);
            }
        }
        if (p[1].revents & POLLIN) {
            int c = accept4(_service_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                serve(c);
                close(c);
            }
        }
    }
}

// Until the client closes, goes quiet for a while, or sends what cannot be read.
void DbServiceServer::serve(int fd) {
    DbServiceSession session(_lookup, _faults);
    // The session keeps its whole request list, so this marks how many are already in the totals;
    // one feed() may add several.
    std::size_t counted = 0;
    while (!_stop) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 50);
        if (n == 0) continue;
        std::uint8_t buf[4096];
        ssize_t got = n > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (got <= 0) return;
        Bytes answer;
        try {
            answer = session.feed(ByteSpan(buf, std::size_t(got)));
        } catch (const DbProtocolError&) {
            return;
        }
        // Counted before the answer goes out, so a client that has its answer sees the count.
        for (; counted < session.requests().size(); ++counted) {
            if (session.requests()[counted] == MSG_METADATA) ++_metadata_requests;
            if (session.requests()[counted] == MSG_RENDER) ++_render_requests;
        }
        send_all(fd, answer);
    }
}

}  // namespace tavelo::prolink
