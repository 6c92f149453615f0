#include "sources/serato/report_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavelo::serato {
namespace {

const char HEX[] = "0123456789abcdef";

void _u(std::string& out, unsigned cp) {
    out += "\\u";
    out += HEX[(cp >> 12) & 15];
    out += HEX[(cp >> 8) & 15];
    out += HEX[(cp >> 4) & 15];
    out += HEX[cp & 15];
}

// The code point starting at s[i] and its length; U+FFFD with length 1 for a bad sequence.
std::pair<unsigned, std::size_t> _decode(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    std::size_t len = c >= 0xF0 && c <= 0xF4   ? 4
                      : c >= 0xE0 && c <= 0xEF ? 3
                      : c >= 0xC2 && c <= 0xDF ? 2
                                               : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    unsigned cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
    return {cp, len};
}

// Printable ASCII other than the quote and the backslash stands for itself.
bool _plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether any of the eight bytes in `x` is not plain. Exact for the word as a whole: a control
// byte leaves its high bit set after subtracting 0x20 from every byte (a borrow only starts at
// such a byte), and a byte equal to c is a zero byte of x ^ c.
bool _any_special(std::uint64_t x) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t v) { return (v - ONES) & ~v; };
    const std::uint64_t control = x - ONES * 0x20;
    return ((control | x | has_zero(x ^ (ONES * '"')) | has_zero(x ^ (ONES * '\\'))) & HIGHS) != 0;
}

// The length of the plain run at the start of `s`, eight bytes at a time.
std::size_t _plain_run(std::string_view s) {
    std::size_t j = 0;
    for (std::uint64_t word; j + 8 <= s.size(); j += 8) {
        std::memcpy(&word, s.data() + j, 8);
        if (_any_special(word)) break;
    }
    while (j < s.size() && _plain(static_cast<unsigned char>(s[j]))) ++j;
    return j;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t j = i + _plain_run(s.substr(i));
        out.append(s.data() + i, j - i);  // most texts are one such run
        if ((i = j) == s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            auto [cp, len] = _decode(s, i);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                _u(out, 0xD800 + (cp >> 10));
                _u(out, 0xDC00 + (cp & 0x3FF));
            } else {
                _u(out, cp);
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20)
                    _u(out, c);
                else
                    out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

void JsonWriter::_newline() {
    if (_indent < 0) return;
    _out += '\n';
    _out.append(_levels.size() * static_cast<std::size_t>(_indent), ' ');
}

void JsonWriter::_before_value() {
    if (_after_key) {
        _after_key = false;
        return;
    }
    if (_levels.empty()) return;
    if (_levels.back().any) _out += ',';
    _levels.back().any = true;
    _newline();
}

JsonWriter& JsonWriter::key(std::string_view k) {
    _before_value();
    append_json_string(_out, k);
    if (_indent < 0)
        _out += ':';
    else
        _out.append(": ", 2);
    _after_key = true;
    return *this;
}

JsonWriter& JsonWriter::_open(char c) {
    _before_value();
    _out += c;
    _levels.push_back({});
    return *this;
}

JsonWriter& JsonWriter::_close(char c) {
    const bool any = _levels.back().any;
    _levels.pop_back();
    if (any) _newline();
    _out += c;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
    _before_value();
    append_json_string(_out, s);
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
    _before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    _out.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::value(double d) {
    if (!std::isfinite(d)) return null();
    _before_value();
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    _out += text;
    if (text.find_first_of(".e") == std::string_view::npos) _out += ".0";
    return *this;
}

JsonWriter& JsonWriter::value(bool b) {
    _before_value();
    _out += b ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    _before_value();
    _out += "null";
    return *this;
}

}  // namespace tavelo::serato
