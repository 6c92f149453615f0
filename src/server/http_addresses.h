// The addresses the service hands out (the phone address and its QR code, the overlay address)
// and the LAN address they are built on. Thread-safe.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::server {

// This computer's address on the local network: the source address the system would choose for
// a route to 8.8.8.8 (a connected datagram socket sends nothing); else the first, sorted as text,
// of the host name's IPv4 addresses that are not 127.x or 169.254.x; else "127.0.0.1".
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
