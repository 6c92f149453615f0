/*
 * Formats values for report columns, measuring width in UTF-8 code points by counting the bytes
 * that are not continuation bytes. The functions keep no state, and the number and date helpers
 * answer "?" for values they cannot show.
 */
#include "sources/serato/report_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "library/bridge_common.h"
#include "library/normalize.h"

namespace tavelo::serato::report_text {
namespace {

// Characters in `s`: every byte that does not continue a UTF-8 sequence starts one.
std::size_t _chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string cut(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Stopping at the start of character n + 1 keeps the last character's continuation
            // bytes: cutting "éa" to 1 returns both bytes of "é".
            if (seen == n) return std::string(s.substr(0, i));
            ++seen;
        }
    }
    return std::string(s);
}

std::string ljust(std::string_view s, std::size_t width) {
    std::string out(s);
    for (std::size_t n = _chars(s); n < width; ++n) out += ' ';
    return out;
}

std::string rjust(std::string_view s, std::size_t width) {
    std::size_t n = _chars(s);
    // The test keeps the unsigned subtraction from wrapping when the text is wider than the
    // column.
    return std::string(n < width ? width - n : 0, ' ') + std::string(s);
}

std::string sep(std::int64_t n) { return library::with_separators(n); }

std::string fixed(double x, int decimals) {
    if (!std::isfinite(x)) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
}

std::string fixed(const std::optional<double>& x, int decimals) {
    return x ? fixed(*x, decimals) : "?";
}

std::string local_time(const std::optional<double>& unix_seconds, const char* format) {
    // The bound, like the finite test, keeps the cast to an integer time defined.
    if (!unix_seconds || !std::isfinite(*unix_seconds) || std::fabs(*unix_seconds) > 1e13)
        return "?";
    // Floor rather than truncation, so -0.5 falls in second -1, not 0.
    std::time_t t = static_cast<std::time_t>(std::floor(*unix_seconds));
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return "?";
    char buf[64];
    if (std::strftime(buf, sizeof buf, format, &tm) == 0) return "?";
    return buf;
}

std::string short_sha256(std::string_view text) {
    const auto digest = library::sha256(text);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Eight digest bytes at two digits each, high half first, give 16 characters.
    for (int i = 0; i < 8; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace tavelo::serato::report_text
