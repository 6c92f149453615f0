/*
 * Talks to a player over two TCP connections in turn: the first only learns the service's port,
 * the second carries the greeting, the setup and the queries. open must succeed before metadata is
 * called. Requests go out whole through send_all; replies come back through read_one, which
 * gathers bytes in _buffer and parsed messages in _queue. Replies are taken in order of arrival,
 * so the answer to one request must be read to its end before the next is sent.
 */
#include "db_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace tavelo::prolink {
namespace {

constexpr std::uint8_t GREETING[] = {0x11, 0, 0, 0, 1};

std::system_error os_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

timeval as_timeval(double s) {
    timeval tv{};
    tv.tv_sec = time_t(s);
    tv.tv_usec = suseconds_t((s - double(tv.tv_sec)) * 1e6);
    // A zero timeval would switch the socket's time-out off, so the shortest limit is one
    // microsecond.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

// A TCP connection within the time-out, whose later sends and receives keep that limit.
int tcp_connect(const std::string& ip, int port, double timeout_s) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::uint16_t(port));
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1)
        throw os_error(EINVAL, "bad address " + ip);
    // Non-blocking, so that connect returns at once and the poll below can limit the wait.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw os_error(errno, "socket");
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc != 0 && errno != EINPROGRESS) {
        // Saved first, as close may overwrite errno.
        int e = errno;
        ::close(fd);
        throw os_error(e, "connect to " + ip + ":" + std::to_string(port));
    }
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        // Rounded up, or a limit of 0.0004 s would become 0 ms and not wait at all.
        int n = ::poll(&p, 1, int(std::ceil(timeout_s * 1000)));
        // A socket turns writable when the connection fails as well as when it succeeds; SO_ERROR
        // tells which.
        int err = 0;
        socklen_t len = sizeof err;
        if (n == 0)
            err = ETIMEDOUT;
        else if (n < 0)
            err = errno;
        else
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            throw os_error(err, "connect to " + ip + ":" + std::to_string(port));
        }
    }
    // Back to blocking: SO_RCVTIMEO and SO_SNDTIMEO have an effect only on calls that may block.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv = as_timeval(timeout_s);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A receive that ran into SO_RCVTIMEO reports EAGAIN; say what it was.
[[noreturn]] void throw_io(const char* what) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) e = ETIMEDOUT;
    throw os_error(e, what);
}

void send_all(int fd, const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an EPIPE error instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io("send");
        }
        done += std::size_t(n);
    }
}

// Takes not one byte more than n, so whatever follows the greeting stays in the socket for
// read_one, which has its own buffer.
Bytes recv_exact(int fd, std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_io("receive");
        }
        if (got == 0) throw DbConnectionError("closed by device");
        done += std::size_t(got);
    }
    return out;
}

std::string hex_kind(std::uint16_t kind) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%x", unsigned(kind));
    return buf;
}

}  // namespace

DBServer::DBServer(std::string player_ip, int own_number, double timeout_s, int query_port)
    : _ip(std::move(player_ip)), _own(own_number), _timeout_s(timeout_s), _query_port(query_port) {}

DBServer::~DBServer() { close(); }

void DBServer::close() {
    if (_fd >= 0) ::close(_fd);
    // Makes a second close, such as the destructor's after an explicit one, do nothing; the number
    // may belong to another file by then.
    _fd = -1;
}

void DBServer::send(const Bytes& b) { send_all(_fd, b); }

void DBServer::open() {
    // This socket is not in _fd, so the destructor does not know it and both ways out of the
    // exchange close it here.
    int q = tcp_connect(_ip, _query_port, _timeout_s);
    Bytes port_bytes;
    try {
        send_all(q, db_port_query());
        port_bytes = recv_exact(q, 2);
    } catch (...) {
        ::close(q);
        throw;
    }
    ::close(q);
    // High byte first: 04 1B is port 1051.
    int port = (port_bytes[0] << 8) | port_bytes[1];
    // Stored before the greeting, so that if a later step throws, close or the destructor still
    // releases it.
    _fd = tcp_connect(_ip, port, _timeout_s);
    send(Bytes(std::begin(GREETING), std::end(GREETING)));
    if (recv_exact(_fd, sizeof GREETING) != Bytes(std::begin(GREETING), std::end(GREETING)))
        throw DbConnectionError("unexpected dbserver greeting");
    send(db_message(DB_SETUP_TX, MSG_SETUP, {{TAG_NUMBER, db_number(std::uint32_t(_own))}}));
    DbMessage answer = read_one();
    if (answer.kind != MSG_AVAILABLE)
        throw DbConnectionError("dbserver refused our player number (" + hex_kind(answer.kind) +
                                ")");
}

std::optional<TrackMetadata> DBServer::metadata(int slot, std::uint32_t rekordbox_id,
                                                int track_type) {
    const std::uint32_t menu = dmst(_own, 1, slot, track_type);
    ++_transaction;
    send(db_message(_transaction, MSG_METADATA,
                    {{TAG_NUMBER, db_number(menu)}, {TAG_NUMBER, db_number(rekordbox_id)}}));
    DbMessage answer = read_one();
    if (answer.kind != MSG_AVAILABLE || answer.args.size() < 2) return std::nullopt;
    const auto* count = std::get_if<std::uint32_t>(&answer.args[1]);
    // The second argument is the item count the render request must repeat; all ones means there
    // is no such track.
    if (!count || *count == 0xFFFFFFFF) return std::nullopt;
    ++_transaction;
    std::vector<std::pair<std::uint8_t, Bytes>> render = {
        {TAG_NUMBER, db_number(menu)},   {TAG_NUMBER, db_number(0)},
        {TAG_NUMBER, db_number(*count)}, {TAG_NUMBER, db_number(0)},
        {TAG_NUMBER, db_number(*count)}, {TAG_NUMBER, db_number(0)}};
    send(db_message(_transaction, MSG_RENDER, render));
    std::vector<std::vector<DbValue>> items;
    // A metadata menu has about a dozen items; a peer that never ends its menu is cut off.
    for (int read = 0;; ++read) {
        if (read > DB_MAX_MENU_MESSAGES) throw DbProtocolError("dbserver menu without an end");
        DbMessage m = read_one();
        // Other kinds, such as the menu header, are passed over. The footer is consumed before
        // returning, which leaves the stream at the next reply.
        if (m.kind == MSG_MENU_ITEM) items.push_back(std::move(m.args));
        if (m.kind == MSG_MENU_FOOTER) return metadata_from_items(items);
    }
}

DbMessage DBServer::read_one() {
    while (_queue.empty()) {
        std::uint8_t chunk[65536];
        ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_io("receive");
        }
        if (n == 0) throw DbConnectionError("dbserver closed the connection");
        _buffer.insert(_buffer.end(), chunk, chunk + n);
        // One chunk may hold several messages or only a piece of one. The parsed messages own
        // their values, so the bytes they came from can be erased right after.
        DbParse p = parse_db_messages(_buffer);
        _buffer.erase(_buffer.begin(), _buffer.begin() + std::ptrdiff_t(p.consumed));
        for (auto& m : p.messages) _queue.push_back(std::move(m));
        // Checked after the erase, so only the unfinished message counts towards the limit, not
        // complete ones that arrived with it.
        if (_buffer.size() > DB_MAX_BUFFER)
            throw DbProtocolError("dbserver message longer than " + std::to_string(DB_MAX_BUFFER) +
                                  " bytes");
    }
    DbMessage m = std::move(_queue.front());
    _queue.pop_front();
    return m;
}

}  // namespace tavelo::prolink
