// The few socket operations the StageLinQ client and the simulated unit need, over POSIX
// sockets, IPv4 only. Failures throw std::runtime_error with the system's reason; receives that
// time out return empty instead. No state of its own: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace tavelo::stagelinq::net {

// An owned socket descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : _fd(o._fd) { o._fd = -1; }
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    explicit operator bool() const { return _fd >= 0; }
    // Wakes a thread blocked on it (it sees the connection end).
    void shutdown_both() const;

  private:
    int _fd = -1;
};

Fd tcp_connect(const std::string& ip, std::uint16_t port, double timeout_s);
// A listening TCP socket on `ip` ("" for every address) and `port` (0: any free one).
Fd tcp_listen(const std::string& ip, std::uint16_t port);
std::uint16_t local_port(const Fd& fd);
// The next connection, or an empty Fd when none came within the time.
Fd tcp_accept(const Fd& listener, double timeout_s);
void send_all(const Fd& fd, core::ByteSpan bytes);
// What arrived within the time (empty: nothing yet). Throws "closed by device" when the peer
// closed the connection.
std::vector<std::uint8_t> recv_some(const Fd& fd, double timeout_s);

// A UDP socket bound to `port` on every address, with address (and port) reuse, so several
// listeners on one computer each hear the broadcasts.
Fd udp_listen(std::uint16_t port);
// A UDP socket allowed to broadcast; tied to the interface when one is named (where permitted).
Fd udp_broadcaster(const std::string& interface_name);
void udp_send(const Fd& fd, const std::string& ip, std::uint16_t port, core::ByteSpan bytes);
struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::string sender;
};
// The next datagram within the time, or empty bytes.
Datagram udp_recv(const Fd& fd, double timeout_s);

struct Interface {
    std::string name;
    std::string address;
    std::string broadcast;             // empty when the interface has none
    std::uint32_t addr = 0, mask = 0;  // host order
};
// The IPv4 interfaces that are up, loopback left out.
std::vector<Interface> ipv4_interfaces();
// Where announcements go: 255.255.255.255 and the broadcast address of each interface (only the
// chosen one's when `chosen` names one by name or address), without duplicates.
std::vector<std::string> broadcast_addresses(const std::string& chosen);
// Whether `ip` is on the chosen interface's network (always true when none is chosen).
bool on_chosen_network(const std::string& ip, const std::string& chosen);
// The interface's name when `chosen` names one by address, else `chosen` itself.
std::string interface_name(const std::string& chosen);

}  // namespace tavelo::stagelinq::net
