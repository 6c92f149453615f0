// Small text helpers of the Serato reports: fixed-width columns counted in characters (UTF-8
// code points, so a name with accents lines up like one without), numbers with thousands
// separators, and local dates. Absent values are written "?".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavelo::serato::report_text {

// The first `n` characters of `s`.
std::string cut(std::string_view s, std::size_t n);
// `s` padded with spaces on the right (ljust) or left (rjust) to `width` characters.
std::string ljust(std::string_view s, std::size_t width);
std::string rjust(std::string_view s, std::size_t width);
// 1234567 -> "1,234,567".
std::string sep(std::int64_t n);
// `x` with `decimals` digits after the point.
std::string fixed(double x, int decimals);
std::string fixed(const std::optional<double>& x, int decimals);  // "?" when absent
// Unix seconds as local time with a strftime format; "?" when absent.
std::string local_time(const std::optional<double>& unix_seconds, const char* format);

inline constexpr const char* DATE_TIME = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* DATE_MINUTE = "%Y-%m-%d %H:%M";
inline constexpr const char* DATE = "%Y-%m-%d";
inline constexpr const char* TIME = "%H:%M:%S";

// The first 16 hexadecimal characters of the SHA-256 of `text`.
std::string short_sha256(std::string_view text);

}  // namespace tavelo::serato::report_text
