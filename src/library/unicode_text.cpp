/*
 * Wraps ICU for trimming, lower-casing and converting UTF-8. Trimming works on byte offsets in
 * place, while non-ASCII lower-casing goes through a UTF-16 string and back.
 */
#include "library/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavelo::library::detail {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool is_space(int c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view trim(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    int32_t b = 0;
    while (b < n) {
        int32_t next = b;
        UChar32 c;
        // Moves next past one whole code point and sets c negative on malformed bytes, so trimming
        // stops there and keeps them.
        U8_NEXT(p, next, n, c);
        if (!is_space(c)) break;
        b = next;
    }
    int32_t e = n;
    while (e > b) {
        int32_t prev = e;
        UChar32 c;
        // Stepping back stops at b, so all-space text ends with e == b and gives an empty view.
        U8_PREV(p, b, prev, c);
        if (!is_space(c)) break;
        e = prev;
    }
    return s.substr(static_cast<size_t>(b), static_cast<size_t>(e - b));
}

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = to_icu(s);
    u.toLower(icu::Locale::getRoot());
    return to_utf8(u);
}

icu::UnicodeString to_icu(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace tavelo::library::detail
