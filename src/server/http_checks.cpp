/*
 * Answers the yes-or-no questions asked about a request before it is served, and turns its body
 * into a JSON object. Host and Origin are trimmed and lowercased before they are compared, while
 * keys and cookie values are compared byte for byte. The LAN key may arrive in the query, a header
 * or a cookie, and all three ways end in the same comparison. The functions keep no state and send
 * no reply; acting on the result is left to the caller.
 */
#include "server/http_checks.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>

namespace tavelo::server {
namespace {

std::string _trim_lower(std::string_view s) {
    // The parameter is unsigned char because std::isspace is undefined for negative char values.
    auto is_blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool _is_ip_literal(const std::string& name) {
    // Sixteen bytes hold an IPv6 address, the larger of the two; only whether parsing succeeds
    // matters.
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// "[::1]:7777" -> "::1"; "name:7777" -> "name"; a value with several colons (a bare IPv6
// literal) is kept whole.
std::string _host_name_part(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        // In "[::1]:7777" the bracket closes at index 4, so 3 characters are taken from index 1.
        // Without a closing bracket the rest of the value is taken.
        auto close = host.find(']');
        return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    if (std::count(host.begin(), host.end(), ':') == 1) return host.substr(0, host.find(':'));
    return host;
}

}  // namespace

// Compares the whole path exactly, so it must come without its query.
bool is_loopback_only(std::string_view path) {
    return std::find(LOOPBACK_ONLY.begin(), LOOPBACK_ONLY.end(), path) != LOOPBACK_ONLY.end();
}

bool host_ok(const std::optional<std::string>& host_header, std::string_view hostname) {
    if (!host_header) return true;
    const std::string host = _trim_lower(*host_header);
    if (host.empty()) return true;
    const std::string name = _host_name_part(host);
    if (name == "localhost" || _is_ip_literal(name)) return true;
    const std::string own = _trim_lower(hostname);
    // Without this, an unreadable host name would equal the empty name that a Host of ":7777"
    // leaves.
    if (own.empty()) return false;
    // For a host name "booth.lan" the names "booth.lan", "booth" and "booth.local" pass. A name
    // without a dot is its own label.
    const std::string label = own.substr(0, own.find('.'));
    return name == own || name == label || name == label + ".local";
}

bool origin_ok(const std::optional<std::string>& origin, const std::optional<std::string>& host) {
    if (!origin) return true;
    // The host-and-port part: what follows "scheme://" up to the first "/", "?" or "#".
    std::string value = _trim_lower(*origin);
    // Stays empty for an origin without "//", such as "null", which then matches no Host that has
    // a value.
    std::string netloc;
    if (auto scheme_end = value.find("//"); scheme_end != std::string::npos) {
        netloc = value.substr(scheme_end + 2);
        netloc = netloc.substr(0, netloc.find_first_of("/?#"));
        // Credentials never belong to the host part.
        if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
    }
    return netloc == _trim_lower(host.value_or(""));
}

bool from_this_computer(std::string_view remote_addr) {
    return remote_addr == "127.0.0.1" || remote_addr == "::1" || remote_addr == "::ffff:127.0.0.1";
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Collects the differing bits of every byte pair. Being volatile, it is really read and
    // written each round, so the loop is not cut short at the first difference.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> cookie_value(const std::optional<std::string>& header,
                                        std::string_view name) {
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        // The rest is moved on before the pair is examined, so each continue below still makes
        // progress.
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
        const auto eq = pair.find('=');
        // Splits at the first "=", so "a=b=c" yields "b=c". Names are case-sensitive, and the
        // first matching cookie wins.
        if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
        std::string_view value = pair.substr(eq + 1);
        // The length test keeps a lone quote from counting as both the opening and the closing
        // one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

bool lan_key_in_query(const RequestView& req, std::string_view key) {
    // same_secret finds two empty texts equal, so without this an empty "?key=" would match when
    // no key is set.
    if (key.empty()) return false;
    auto given = query_value(req, "key");
    return given && same_secret(*given, key);
}

bool carries_lan_key(const RequestView& req, std::string_view key) {
    // An empty key is ruled out here as well, because the header and cookie comparisons below do
    // not go through lan_key_in_query.
    if (key.empty()) return false;
    if (lan_key_in_query(req, key)) return true;
    if (req.key_header && same_secret(*req.key_header, key)) return true;
    auto cookie = cookie_value(req.cookie, LAN_KEY_COOKIE);
    return cookie && same_secret(*cookie, key);
}

std::optional<nlohmann::json> parse_body(const std::optional<std::string>& content_length,
                                         std::string_view body) {
    std::size_t length = 0;
    const std::string text = content_length ? _trim_lower(*content_length) : std::string{};
    if (!text.empty()) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        // from_chars stops at the first non-digit, so "12x" parses as 12; only the end check
        // refuses it.
        if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    }
    // An absent length counts as 0, so a body without one is refused. For a chunked body,
    // parse_chunks fills in the decoded size beforehand, so it passes.
    if (length != body.size()) return std::nullopt;
    if (length == 0) return nlohmann::json::object();
    if (!core::json_depth_ok(body)) return std::nullopt;
    // With exceptions off, invalid text comes back as a discarded value, which the next line
    // tests.
    auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::string this_hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    // gethostname need not terminate a name it cuts short; the zeroed buffer keeps one byte out of
    // its reach, so the text always ends.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace tavelo::server
