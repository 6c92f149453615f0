/*
 * Wraps the IPv4 sockets and interface queries that StageLinQ discovery and connections need.
 * Sockets are held by Fd, which closes them when it goes out of scope, also when a setup step
 * throws. Setup and send failures become exceptions carrying the errno text, whereas a wait that
 * runs out gives an empty result in the accept and receive functions. Received bytes come back as
 * they arrive, without regard to message boundaries on TCP. The last functions turn the user's
 * choice of interface, given as a name or an address, into broadcast targets, a network test and a
 * device name.
 */
#include "devices/stagelinq/stagelinq_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavelo::stagelinq::net {

namespace {

// Reads errno at the time of the call, so code that learns of an error some other way must store
// it in errno first.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in address(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // An empty address means all interfaces, which suits binding. Host names are not resolved.
    if (ip.empty())
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + ip);
    return a;
}

// Whether the socket becomes readable within the time.
bool readable(const Fd& fd, double timeout_s) {
    pollfd p{fd.get(), POLLIN, 0};
    // Clamped because poll takes a negative time as waiting forever. Fractions of a millisecond
    // are cut off, so 0.0005 s becomes a check without waiting.
    const int ms = static_cast<int>(std::max(0.0, timeout_s) * 1000);
    const int rc = ::poll(&p, 1, ms);
    // An interrupted wait counts as not readable, so this can return false before the time is up.
    // A hang-up or socket error counts as readable, and the read that follows reports it.
    if (rc < 0 && errno != EINTR) fail("poll");
    return rc > 0;
}

std::string text(const sockaddr* sa) {
    if (!sa || sa->sa_family != AF_INET) return {};
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
}

}  // namespace

Fd::~Fd() {
    if (_fd >= 0) ::close(_fd);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test, a self-move would close the descriptor and then lose it. Clearing the
    // source leaves one owner, so the descriptor is closed once.
    if (this != &o) {
        if (_fd >= 0) ::close(_fd);
        _fd = o._fd;
        o._fd = -1;
    }
    return *this;
}

// The descriptor stays open and owned by the Fd. A wait on a connected socket wakes up, and its
// number cannot be reused by another socket before the Fd closes it.
void Fd::shutdown_both() const {
    if (_fd >= 0) ::shutdown(_fd, SHUT_RDWR);
}

Fd tcp_connect(const std::string& ip, std::uint16_t port, double timeout_s) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    const auto a = address(ip, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        // A non-blocking connect normally reports EINPROGRESS and finishes in the background;
        // other errors are final.
        if (errno != EINPROGRESS) fail("connect to " + ip + ":" + std::to_string(port));
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) {
            // poll sets no errno when its time runs out, so one is supplied for the message.
            errno = ETIMEDOUT;
            fail("connect to " + ip + ":" + std::to_string(port));
        }
        // A socket also becomes writable when the connection attempt fails. Only SO_ERROR tells a
        // refused connection from an established one.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            errno = err;
            fail("connect to " + ip + ":" + std::to_string(port));
        }
    }
    return fd;
}

Fd tcp_listen(const std::string& ip, std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    // Lets the port be bound again while connections from an earlier run are still in TIME_WAIT;
    // it must be set before bind. With port 0 the system picks a free port, which local_port can
    // read.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto a = address(ip, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fail("bind");
    if (::listen(fd.get(), 16) != 0) fail("listen");
    return fd;
}

std::uint16_t local_port(const Fd& fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

Fd tcp_accept(const Fd& listener, double timeout_s) {
    if (!readable(listener, timeout_s)) return Fd{};
    // Non-blocking mode is asked for here because Linux does not pass it on from the listener. If
    // accept fails, the Fd holds -1, which looks the same to the caller as a timeout.
    Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    return fd;
}

void send_all(const Fd& fd, core::ByteSpan bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The kernel may take only part of the data: if it accepts 4096 of 10000 bytes, the next
        // round starts at offset 4096. MSG_NOSIGNAL turns a closed peer into an error instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd.get(), POLLOUT, 0};
            // The five seconds apply to each stall, not to the whole transfer, so a slow peer that
            // keeps reading is not cut off.
            if (::poll(&p, 1, 5000) <= 0) {
                errno = ETIMEDOUT;
                fail("send");
            }
            continue;
        }
        if (n < 0) fail("send");
        at += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> recv_some(const Fd& fd, double timeout_s) {
    if (!readable(fd, timeout_s)) return {};
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    // Zero bytes after readiness means the peer has closed its side. This throws so that an empty
    // vector can mean only that nothing has arrived yet.
    if (n == 0) throw std::runtime_error("closed by device");
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
        fail("receive");
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Fd udp_listen(std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    // Both options must come before bind. They let this socket share the discovery port with other
    // programs that set them too.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    const auto a = address("", port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        fail("bind to port " + std::to_string(port));
    return fd;
}

Fd udp_broadcaster(const std::string& interface_name) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail("socket");
    // Without SO_BROADCAST the system refuses to send to a broadcast address.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (!interface_name.empty())  // needs privileges on older kernels; sends still name addresses
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface_name.c_str(),
                     static_cast<socklen_t>(interface_name.size()));
    return fd;
}

void udp_send(const Fd& fd, const std::string& ip, std::uint16_t port, core::ByteSpan bytes) {
    const auto a = address(ip, port);
    if (::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a),
                 sizeof a) < 0)
        fail("send");
}

Datagram udp_recv(const Fd& fd, double timeout_s) {
    Datagram d;
    if (!readable(fd, timeout_s)) return d;
    // A datagram longer than 4096 bytes is cut to that size and the rest is lost. Errors and empty
    // datagrams both return the same empty Datagram as a timeout.
    d.bytes.resize(4096);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return Datagram{};
    d.bytes.resize(static_cast<std::size_t>(n));
    d.sender = text(reinterpret_cast<const sockaddr*>(&from));
    return d;
}

std::vector<Interface> ipv4_interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        Interface f{i->ifa_name, text(i->ifa_addr), {}, 0, 0};
        // The flag has to be tested first, because on point-to-point links the same field holds
        // the peer's address.
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
            f.broadcast = text(i->ifa_broadaddr);
        // Address and mask are kept in host byte order, matching the host value in
        // on_chosen_network.
        f.addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        if (i->ifa_netmask)
            f.mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        out.push_back(std::move(f));
    }
    ::freeifaddrs(list);
    return out;
}

namespace {

bool chosen_is(const Interface& f, const std::string& chosen) {
    return chosen.empty() || f.name == chosen || f.address == chosen;
}

}  // namespace

std::vector<std::string> broadcast_addresses(const std::string& chosen) {
    // The general broadcast address comes first and is present even when no interface matches. Two
    // interfaces on the same subnet share one broadcast address, which is listed once.
    std::vector<std::string> out = {"255.255.255.255"};
    for (const auto& f : ipv4_interfaces())
        if (chosen_is(f, chosen) && !f.broadcast.empty() &&
            std::find(out.begin(), out.end(), f.broadcast) == out.end())
            out.push_back(f.broadcast);
    return out;
}

bool on_chosen_network(const std::string& ip, const std::string& chosen) {
    if (chosen.empty()) return true;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    const std::uint32_t host = ntohl(a.s_addr);
    for (const auto& f : ipv4_interfaces())
        if (chosen_is(f, chosen) && (host & f.mask) == (f.addr & f.mask)) return true;
    return false;
}

// Only an address needs translating; a name, an empty choice or an address no interface has is
// returned unchanged. Empty then makes udp_broadcaster skip binding to a device.
std::string interface_name(const std::string& chosen) {
    for (const auto& f : ipv4_interfaces())
        if (f.address == chosen) return f.name;
    return chosen;
}

}  // namespace tavelo::stagelinq::net
