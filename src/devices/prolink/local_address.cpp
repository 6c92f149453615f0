/*
 * Finds the local IPv4 address and MAC that face a given peer, and lists the addresses of
 * interfaces. local_address_for lets the kernel pick the route through a connected UDP socket,
 * reads back the chosen address and hands it to mac_for_ip, which looks it up in the getifaddrs
 * list. interface_addresses filters the same kind of list.
 */
#include "local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavelo::prolink {
namespace {

// Reads errno when called, so it has to come before close() or another call that may change it.
std::system_error os_error(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

std::string text_of(const sockaddr* sa) {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
}

// Frees the list on every way out of a function. A failed getifaddrs leaves it empty, so
// mac_for_ip then returns zeros and interface_addresses an empty vector, without an error.
struct IfAddrs {
    ifaddrs* list = nullptr;
    IfAddrs() {
        if (getifaddrs(&list) != 0) list = nullptr;
    }
    ~IfAddrs() {
        if (list) freeifaddrs(list);
    }
};

}  // namespace

std::pair<std::string, Mac> local_address_for(const std::string& peer_ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw os_error("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(PORT_ANNOUNCE);
    if (inet_pton(AF_INET, peer_ip.c_str(), &to.sin_addr) != 1) {
        close(fd);
        throw std::system_error(EINVAL, std::generic_category(), "bad address " + peer_ip);
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        auto e = os_error("connect");
        close(fd);
        throw e;
    }
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
        auto e = os_error("getsockname");
        close(fd);
        throw e;
    }
    close(fd);
    std::string ip = text_of(reinterpret_cast<sockaddr*>(&me));
    return {ip, mac_for_ip(ip)};
}

Mac mac_for_ip(const std::string& own_ip) {
    IfAddrs ifs;
    std::string iface;
    for (ifaddrs* a = ifs.list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && text_of(a->ifa_addr) == own_ip)
            iface = a->ifa_name;
    // The IPv4 address and the MAC of an interface are separate entries in the list, joined by its
    // name; hence the second pass.
    std::optional<Mac> first;
    for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) continue;
        Mac m;
        std::memcpy(m.data(), ll->sll_addr, 6);
        if (iface == a->ifa_name) return m;
        // Loopback is left out because it also has a six-byte hardware address, which is all
        // zeros.
        if (!first && !(a->ifa_flags & IFF_LOOPBACK)) first = m;
    }
    return first.value_or(Mac{});
}

std::vector<InterfaceAddress> interface_addresses(const std::string& name) {
    IfAddrs ifs;
    std::vector<InterfaceAddress> out;
    for (ifaddrs* a = ifs.list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!name.empty() && name != a->ifa_name) continue;
        // The broadcast pointer shares its storage with the point-to-point peer address, so it
        // means a broadcast address only when the flag is set.
        bool bcast = (a->ifa_flags & IFF_BROADCAST) && a->ifa_broadaddr;
        if (name.empty() && (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || !bcast))
            continue;
        out.push_back({a->ifa_name, text_of(a->ifa_addr), bcast ? text_of(a->ifa_broadaddr) : ""});
    }
    return out;
}

}  // namespace tavelo::prolink
