// The addresses the service hands out (the phone address and its QR code, the overlay address)
// and the LAN address they are built on. Thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::server {

// One IPv4 address of a network interface, as getifaddrs lists it.
struct InterfaceAddress {
    std::string name;  // "wlan0", "enp3s0", "docker0"
    std::string ipv4;  // dotted
    bool up = false;
    bool loopback = false;
};

// The addresses a phone on the same network may reach, best first: up, not loopback, in a
// private range (10/8, 172.16/12, 192.168/16), not on a container or bridge network (docker*,
// veth*, br-*, virbr*, lxcbr*, cni*); wireless (wl*) before wired (en*, eth*) before the rest,
// in the interfaces' own order within each.
std::vector<std::string> phone_addresses(const std::vector<InterfaceAddress>& interfaces);
// This computer's interfaces (getifaddrs), IPv4 only.
std::vector<InterfaceAddress> interface_addresses();

// This computer's addresses on the local network, best first, never empty: the source address
// the system would choose for a route to 8.8.8.8 (a connected datagram socket sends nothing);
// without a route (a booth router without internet), phone_addresses of the interfaces; else the
// first, sorted as text, of the host name's IPv4 addresses that are not 127.x or 169.254.x; else
// "127.0.0.1".
std::vector<std::string> lan_ips();
// The first of lan_ips.
std::string lan_ip();

// "http://" + ip + ":" + port, then "/?key=" + key when a LAN key is given.
std::string phone_url(std::string_view ip, int port, std::string_view key = {});

// "http://localhost:{port}/overlay" when `device` is "computer" (this computer needs no key),
// else the LAN address in place of "localhost" and "?key=" + key when a key is given.
std::string overlay_url(std::string_view device, std::string_view ip, int port,
                        std::string_view key = {});

// The QR code of `text` as an SVG image made of one path, 10 units per module, with a quiet
// border of 2 modules. Absent when the text cannot be encoded (too long for any QR version).
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace tavelo::server
