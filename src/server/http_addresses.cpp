/*
 * Finds the addresses at which other devices can reach this computer, builds links from an
 * address, and draws a text as a QR code. The address search asks one source after another and
 * stops at the first that answers: the routing table, the network interfaces after filtering and
 * ranking, the host name, and finally loopback. The link builders take the address as an argument
 * and the QR drawing takes plain text, so the caller joins these steps. Nothing is remembered
 * between calls, so a change of network shows at the next one.
 */
#include "server/http_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <qrcodegen.hpp>
#include <vector>

#include "server/http_checks.h"

namespace tavelo::server {
namespace {

constexpr int QR_UNIT = 10;   // SVG units per module
constexpr int QR_BORDER = 2;  // quiet border, in modules

// Connecting a datagram socket only asks the routing table which source address it would use;
// no packet leaves the computer.
std::optional<std::string> _route_source_address() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(80);
    inet_pton(AF_INET, "8.8.8.8", &peer.sin_addr);
    std::optional<std::string> result;
    // Without a route connect fails and result stays absent, which sends lan_ips on to the
    // interfaces.
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        sockaddr_in own{};
        socklen_t len = sizeof own;
        char text[INET_ADDRSTRLEN] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 &&
            inet_ntop(AF_INET, &own.sin_addr, text, sizeof text) && own.sin_addr.s_addr != 0)
            result = text;
    }
    close(fd);
    return result;
}

// Resolves this computer's own name and returns the smallest address as text, so the choice does
// not depend on the resolver's order. Text order puts an address ending in .10 before one ending
// in .9.
std::optional<std::string> _host_name_address() {
    const std::string name = this_hostname();
    if (name.empty()) return std::nullopt;
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::vector<std::string> addresses;
    for (addrinfo* a = found; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        std::string_view t(text);
        // A computer's own name often resolves to loopback, and link-local addresses are
        // self-assigned; neither is a useful answer for a phone.
        if (t.starts_with("127.") || t.starts_with("169.254.")) continue;
        addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    if (addresses.empty()) return std::nullopt;
    return *std::min_element(addresses.begin(), addresses.end());
}

bool _private_ipv4(const std::string& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
    // In host byte order the first octet is in the top bits on any CPU, which the shifts below
    // rely on.
    const std::uint32_t v = ntohl(a.s_addr);
    // The middle test compares the top 12 bits: 172.16 to 172.31 all give 172 * 16 + 1 = 2753,
    // while 172.32 gives 2754.
    return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

// Interfaces that carry containers' or virtual machines' networks, which no phone is on.
bool _virtual_network(std::string_view name) {
    // The hyphen in "br-" matters: a bridge named "br0" is not filtered out.
    for (std::string_view prefix : {"docker", "veth", "br-", "virbr", "lxcbr", "cni"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// Lower is better: "wlp3s0" gives 0, "eth0" gives 1, "tun0" gives 2.
int _rank(std::string_view name) {
    if (name.starts_with("wl")) return 0;
    if (name.starts_with("en") || name.starts_with("eth")) return 1;
    return 2;
}

}  // namespace

std::vector<std::string> phone_addresses(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<const InterfaceAddress*> kept;
    for (const auto& i : interfaces)
        if (i.up && !i.loopback && _private_ipv4(i.ipv4) && !_virtual_network(i.name))
            kept.push_back(&i);
    // The sort must be stable to keep the interfaces' own order within a rank.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto* a, const auto* b) { return _rank(a->name) < _rank(b->name); });
    std::vector<std::string> out;
    // Duplicates go after sorting, so an address held by two interfaces keeps its better place.
    for (const auto* i : kept)
        if (std::find(out.begin(), out.end(), i->ipv4) == out.end()) out.push_back(i->ipv4);
    return out;
}

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs can list an interface with no address, so the pointer is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        // Down and loopback interfaces are listed too; phone_addresses filters them by these
        // flags.
        out.push_back(
            {i->ifa_name, text, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
    }
    freeifaddrs(list);
    return out;
}

std::vector<std::string> lan_ips() {
    if (auto ip = _route_source_address()) return {*ip};
    if (auto found = phone_addresses(interface_addresses()); !found.empty()) return found;
    if (auto ip = _host_name_address()) return {*ip};
    // This last resort keeps the list from being empty, which the front() in lan_ip needs.
    return {"127.0.0.1"};
}

std::string lan_ip() { return lan_ips().front(); }

std::string phone_url(std::string_view ip, int port, std::string_view key) {
    std::string url = "http://" + std::string(ip) + ":" + std::to_string(port);
    if (!key.empty()) url += "/?key=" + std::string(key);
    return url;
}

std::string overlay_url(std::string_view device, std::string_view ip, int port,
                        std::string_view key) {
    // The loopback link uses neither ip nor key.
    if (device == "computer") return "http://localhost:" + std::to_string(port) + "/overlay";
    std::string url = "http://" + std::string(ip) + ":" + std::to_string(port) + "/overlay";
    if (!key.empty()) url += "?key=" + std::string(key);
    return url;
}

std::optional<std::string> qr_svg(std::string_view text) {
    using qrcodegen::QrCode;
    // QrCode has no default constructor, so the optional lets it be built inside the try and used
    // after it.
    std::optional<QrCode> qr;
    try {
        qr.emplace(QrCode::encodeText(std::string(text).c_str(), QrCode::Ecc::MEDIUM));
    } catch (const std::exception&) {
        return std::nullopt;  // longer than the largest QR version holds
    }
    const int size = qr->getSize();
    // The border counts on both sides: a code of 21 modules gives (21 + 4) * 10 = 250 units.
    const int full = (size + 2 * QR_BORDER) * QR_UNIT;
    std::string path;
    // Runs of dark modules on a row become one rectangle each.
    for (int y = 0; y < size; ++y) {
        // The body moves x on, by one for a light module or by the whole run for dark ones.
        for (int x = 0; x < size;) {
            if (!qr->getModule(x, y)) {
                ++x;
                continue;
            }
            int run = 0;
            while (x + run < size && qr->getModule(x + run, y)) ++run;
            // Seven dark modules from x = 0 on row 0 give px = py = 20 and the rectangle
            // "M20,20h70v10h-70z".
            const int px = (x + QR_BORDER) * QR_UNIT, py = (y + QR_BORDER) * QR_UNIT;
            path += "M" + std::to_string(px) + "," + std::to_string(py) + "h" +
                    std::to_string(run * QR_UNIT) + "v" + std::to_string(QR_UNIT) + "h-" +
                    std::to_string(run * QR_UNIT) + "z";
            x += run;
        }
    }
    const std::string dim = std::to_string(full);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + dim + " " + dim +
           "\" width=\"" + dim + "\" height=\"" + dim +
           "\" shape-rendering=\"crispEdges\" style=\"background:#fff\">" + "<path d=\"" + path +
           "\" fill=\"#000\"/></svg>";
}

}  // namespace tavelo::server
