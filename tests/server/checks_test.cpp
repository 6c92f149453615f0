// The request checks, body parsing and the QR code, as pure functions.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <qrcodegen.hpp>
#include <regex>

#include "server/http_addresses.h"
#include "server/http_checks.h"

namespace tavelo::server {
namespace {

using OptText = std::optional<std::string>;

// A missing or blank Host passes. Otherwise the port is dropped and case is ignored, and what is
// left must be localhost, a literal address or this computer's own name.
TEST(HostCheck, NamesThisComputerOrAnAddress) {
    // The mixed case shows that both sides are folded before comparing. The full name, its first
    // label "djbox" and "djbox.local" all match, while "djbox.lan" fails because a shortened
    // domain is not one of those forms.
    const std::string own = "DJBox.home.lan";
    struct Case {
        OptText host;
        bool ok;
    };
    // The refused rows mostly start with or contain something acceptable, so a prefix match would
    // wrongly pass "127.0.0.1.nip.io". Several colons are fine in a bare IPv6 address such as
    // "::1", but not after a name.
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"", true},
        {"  ", true},
        {"localhost", true},
        {"LocalHost:7777", true},
        {"192.168.1.20:7777", true},
        {"10.0.0.5", true},
        {"[::1]:7777", true},
        {"[fe80::1]", true},
        {"::1", true},
        {"djbox.home.lan:7777", true},
        {"djbox", true},
        {"DJBOX.local:7777", true},
        {"evil.example", false},
        {"djbox.evil.example", false},
        {"djbox.lan", false},
        {"localhost.evil.example", false},
        {"[evil.example]:80", false},
        {"127.0.0.1.nip.io", false},
        {"djbox:7777:1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_ok(c.host, own), c.ok) << (c.host ? *c.host : "(absent)");
    // Without a host name of our own only localhost and literal addresses pass.
    EXPECT_FALSE(host_ok(OptText("djbox"), ""));
    EXPECT_TRUE(host_ok(OptText("127.0.0.1:7777"), ""));
}

TEST(OriginCheck, MustMatchTheWholeHostHeader) {
    struct Case {
        OptText origin;
        OptText host;
        bool ok;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "localhost:7777", true},
        {"http://localhost:7777", "localhost:7777", true},
        {"http://LOCALHOST:7777", "localhost:7777", true},
        {"http://192.168.1.20:7777", "192.168.1.20:7777", true},
        {"http://localhost:7777/status", "localhost:7777", true},
        {"http://localhost", "localhost:7777", false},
        {"http://evil.example", "localhost:7777", false},
        {"http://localhost:7777.evil.example", "localhost:7777", false},
        {"null", "localhost:7777", false},
        {"http://localhost:7777", std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(origin_ok(c.origin, c.host), c.ok)
            << (c.origin ? *c.origin : "(absent)") << " / " << (c.host ? *c.host : "(absent)");
}

TEST(LoopbackCheck, OnlyThisComputersAddresses) {
    EXPECT_TRUE(from_this_computer("127.0.0.1"));
    EXPECT_TRUE(from_this_computer("::1"));
    EXPECT_FALSE(from_this_computer("192.168.1.20"));
    EXPECT_FALSE(from_this_computer("127.0.0.2"));
    EXPECT_FALSE(from_this_computer(""));
    // Walking the list itself covers a path added to it later without a change here.
    for (auto path : LOOPBACK_ONLY) EXPECT_TRUE(is_loopback_only(path)) << path;
    EXPECT_FALSE(is_loopback_only("/api/pick"));
    EXPECT_FALSE(is_loopback_only("/api/quit/"));
}

TEST(BodyParsing, EmptyIsTheEmptyObjectAndAnythingElseMustBeAnObject) {
    struct Case {
        OptText length;
        std::string body;
        bool ok;
    };
    // In the rows refused for their content the length fits the body, as with "5" for [1,2], so
    // only the JSON can be the reason. The accepted 12 counts the trailing space.
    const std::vector<Case> cases = {
        {std::nullopt, "", true},
        {"", "", true},
        {"0", "", true},
        {"2", "{}", true},
        {"12", "{\"id\": \"x\"} ", true},
        {"abc", "{}", false},
        {"-2", "{}", false},
        {"2x", "{}", false},
        {"3", "{}", false},  // shorter than announced
        {"5", "[1,2]", false},
        {"4", "null", false},
        {"3", "abc", false},
        {"1", "{", false},
        {"2", "\"\"", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_body(c.length, c.body);
        EXPECT_EQ(parsed.has_value(), c.ok) << (c.length ? *c.length : "(absent)") << " " << c.body;
        // EXPECT_EQ lets the test go on after a failure, so the optional is checked before it is
        // dereferenced.
        if (parsed) {
            EXPECT_TRUE(parsed->is_object());
        }
    }
}

// The SVG's rectangles cover exactly the dark modules of the code, inside the quiet border.
TEST(QrCode, OnePathTenUnitsPerModuleWithABorderOfTwo) {
    const std::string text = "http://192.168.1.20:7777";
    auto svg = qr_svg(text);
    ASSERT_TRUE(svg);
    // The reference code needs the same text and error correction level as qr_svg uses, or the
    // modules would differ.
    auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int n = qr.getSize();
    // Two border modules on each side add four: a 25-module code gives (25 + 4) * 10 = 290.
    const int full = (n + 4) * 10;
    EXPECT_NE(
        svg->find("viewBox=\"0 0 " + std::to_string(full) + " " + std::to_string(full) + "\""),
        std::string::npos);
    std::size_t paths = 0;
    for (auto at = svg->find("<path"); at != std::string::npos; at = svg->find("<path", at + 1))
        ++paths;
    EXPECT_EQ(paths, 1u);

    // Indexed row first, as [y][x], whereas getModule takes x first.
    std::vector<std::vector<bool>> drawn(n, std::vector<bool>(n, false));
    // Each match is a horizontal run one module high: x, y, the width out and the width back.
    const std::regex rect(R"(M(\d+),(\d+)h(\d+)v10h-(\d+)z)");
    for (std::sregex_iterator it(svg->begin(), svg->end(), rect), end; it != end; ++it) {
        int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]);
        ASSERT_EQ(w, std::stoi((*it)[4]));
        ASSERT_EQ(x % 10, 0);
        ASSERT_EQ(w % 10, 0);
        // Subtracting 2 removes the border: x = 20 and w = 70 mark columns 0 to 6.
        for (int mx = x / 10 - 2; mx < (x + w) / 10 - 2; ++mx) {
            // These bounds must hold before the write below, since vector indexing is unchecked. A
            // run starting in the border, at x = 10, would give -1.
            ASSERT_GE(mx, 0);
            ASSERT_LT(mx, n);
            ASSERT_GE(y / 10 - 2, 0);
            ASSERT_LT(y / 10 - 2, n);
            drawn[y / 10 - 2][mx] = true;
        }
    }
    // Comparing every module catches both a dark one left out and a light one painted over.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) ASSERT_EQ(drawn[y][x], qr.getModule(x, y)) << x << "," << y;
}

// Even the largest QR code holds under 3000 bytes, and the failure must arrive as an empty
// optional, not an exception.
TEST(QrCode, TextTooLongForAnyVersionIsAbsent) { EXPECT_FALSE(qr_svg(std::string(8000, 'x'))); }

// Without a route, the interfaces a phone could be on, best first.
TEST(Addresses, PhoneAddressesSkipVirtualNetworksAndPreferWireless) {
    using I = InterfaceAddress;
    struct Case {
        const char* what;
        std::vector<I> interfaces;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"wireless before wired before the rest, each in the system's order",
         {{"lo", "127.0.0.1", true, true},
          {"usb0", "10.1.0.4", true, false},
          {"eth0", "192.168.1.20", true, false},
          {"enp3s0", "10.0.0.7", true, false},
          {"wlp2s0", "192.168.8.5", true, false},
          {"wlan1", "172.20.0.3", true, false}},
         {"192.168.8.5", "172.20.0.3", "192.168.1.20", "10.0.0.7", "10.1.0.4"}},
        {"containers, bridges and virtual machines' networks are skipped",
         {{"docker0", "172.17.0.1", true, false},
          {"veth12ab", "172.17.0.2", true, false},
          {"br-5e1f", "172.18.0.1", true, false},
          {"virbr0", "192.168.122.1", true, false},
          {"lxcbr0", "10.0.3.1", true, false},
          {"cni0", "10.88.0.1", true, false},
          {"wlan0", "192.168.77.2", true, false}},
         {"192.168.77.2"}},
        {"down, loopback, public and link-local addresses are no phone's",
         {{"wlan0", "192.168.1.9", false, false},
          {"eth0", "8.8.4.4", true, false},
          {"eth1", "169.254.3.3", true, false},
          {"eth2", "172.32.0.1", true, false},
          {"eth3", "172.15.255.1", true, false},
          {"lo", "10.0.0.1", true, true}},
         {}},
        {"an address on two interfaces is listed once",
         {{"wlan0", "10.0.0.2", true, false}, {"eth0", "10.0.0.2", true, false}},
         {"10.0.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(phone_addresses(c.interfaces), c.expected);
    }
    // This reads the real machine, so it checks only what holds on any: the list has an entry, and
    // lan_ip is its first.
    const auto ips = lan_ips();
    ASSERT_FALSE(ips.empty());
    EXPECT_EQ(lan_ip(), ips.front());
}

TEST(Addresses, LanAddressAndTheAddressesBuiltOnIt) {
    const std::string ip = lan_ip();
    unsigned char buf[4];
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), buf), 1) << ip;
    EXPECT_EQ(phone_url("10.0.0.5", 7777), "http://10.0.0.5:7777");
    // The computer's own overlay uses localhost and ignores the address passed in; the tablet
    // needs that address to reach the server.
    EXPECT_EQ(overlay_url("computer", "10.0.0.5", 7777), "http://localhost:7777/overlay");
    EXPECT_EQ(overlay_url("tablet", "10.0.0.5", 7777), "http://10.0.0.5:7777/overlay");
}

}  // namespace
}  // namespace tavelo::server
