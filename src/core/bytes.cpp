/*
 * Reads and writes integers, floats, length-prefixed fields and UTF-16 text in either byte order.
 * On the reading side every move forward goes through _advance, which either takes all the bytes
 * asked for or takes none, sets the failed flag and answers absent; the typed reads are built on
 * it. The writing side appends to one growing buffer and returns itself so that calls can be
 * chained, and it throws where a length or a patch position does not fit. Text is UTF-8 on the
 * caller's side, and malformed text becomes U+FFFD in both directions instead of stopping the
 * conversion.
 */
#include "core/bytes.h"

#include <bit>
#include <stdexcept>
#include <type_traits>

namespace tavelo::core {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Picks the shortest encoding by the size of the code point: U+00E9 is below 0x800 and becomes C3
// A9. It does not reject surrogates, so callers must have replaced them first.
void _append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool _is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool _is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Works on whole two-byte units; an odd last byte would be ignored. The reserve is exact for
// ASCII, and other text may make the string grow.
std::string _utf16_to_utf8(ByteSpan b, bool big_endian) {
    std::string out;
    out.reserve(b.size() / 2);
    const std::size_t n = b.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t {
        const std::uint8_t hi = b[2 * i + (big_endian ? 0 : 1)];
        const std::uint8_t lo = b[2 * i + (big_endian ? 1 : 0)];
        return static_cast<char16_t>((hi << 8) | lo);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = unit(i);
        // The bound is tested before the next unit is read, so a high half at the very end counts
        // as unpaired.
        if (_is_high(u) && i + 1 < n && _is_low(unit(i + 1))) {
            const char16_t l = unit(++i);
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            _append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{l} - 0xDC00));
        } else if (_is_high(u) || _is_low(u)) {
            // Only the lone half is consumed; the unit after it is judged on its own.
            _append_utf8(out, REPLACEMENT);
        } else {
            _append_utf8(out, u);
        }
    }
    return out;
}

// The next code point of UTF-8 text at `i`, moving `i` past it; an ill-formed sequence gives
// U+FFFD and moves past its first byte.
char32_t _next_code_point(std::string_view s, std::size_t& i) {
    // Needs i < s.size(), which the loop in _utf16 ensures.
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length; 0 marks a byte that cannot start one, such as a
    // continuation byte.
    std::size_t len = b0 < 0x80         ? 1
                      : (b0 >> 5) == 6  ? 2
                      : (b0 >> 4) == 14 ? 3
                      : (b0 >> 3) == 30 ? 4
                                        : 0;
    if (len == 1) return s[i++];
    if (len == 0 || i + len > s.size()) {
        ++i;
        return REPLACEMENT;
    }
    // Keeps the payload bits of the first byte: 5 for a length of 2, 4 for 3, 3 for 4.
    char32_t c = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Stepping over just the first byte lets the byte that broke the sequence start its own:
        // C3 41 gives U+FFFD and then "A".
        if ((b & 0xC0) != 0x80) {
            ++i;
            return REPLACEMENT;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len. It turns away overlong forms:
    // C0 80 decodes to 0, which is below 0x80. Surrogates and values above U+10FFFF are refused as
    // well.
    static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < MIN[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += len;
    return c;
}

}  // namespace

// ---- ByteReader ----

std::optional<ByteSpan> ByteReader::_advance(std::size_t n) {
    // Compares with what is left instead of adding n to _pos, so a huge length from the input
    // cannot wrap around and pass.
    if (n > remaining()) {
        _failed = true;
        return std::nullopt;
    }
    const ByteSpan s = _bytes.subspan(_pos, n);
    _pos += n;
    return s;
}

// Builds the value in the unsigned type, most significant byte first, and converts to T only at
// the end. Bytes 01 02 give 0x0102 big-endian; little-endian walks them backwards and gives
// 0x0201.
template <class T, bool BigEndian>
std::optional<T> ByteReader::_int() {
    using U = std::make_unsigned_t<T>;
    const auto p = _advance(sizeof(T));
    if (!p) return std::nullopt;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<U>((v << 8) | (*p)[BigEndian ? i : sizeof(T) - 1 - i]);
    return static_cast<T>(v);
}

std::optional<std::uint8_t> ByteReader::u8() { return _int<std::uint8_t, true>(); }
std::optional<std::uint16_t> ByteReader::u16_be() { return _int<std::uint16_t, true>(); }
std::optional<std::uint16_t> ByteReader::u16_le() { return _int<std::uint16_t, false>(); }
std::optional<std::uint32_t> ByteReader::u32_be() { return _int<std::uint32_t, true>(); }
std::optional<std::uint32_t> ByteReader::u32_le() { return _int<std::uint32_t, false>(); }
std::optional<std::uint64_t> ByteReader::u64_be() { return _int<std::uint64_t, true>(); }
std::optional<std::uint64_t> ByteReader::u64_le() { return _int<std::uint64_t, false>(); }
std::optional<std::int8_t> ByteReader::i8() { return _int<std::int8_t, true>(); }
std::optional<std::int16_t> ByteReader::i16_be() { return _int<std::int16_t, true>(); }
std::optional<std::int16_t> ByteReader::i16_le() { return _int<std::int16_t, false>(); }
std::optional<std::int32_t> ByteReader::i32_be() { return _int<std::int32_t, true>(); }
std::optional<std::int32_t> ByteReader::i32_le() { return _int<std::int32_t, false>(); }
std::optional<std::int64_t> ByteReader::i64_be() { return _int<std::int64_t, true>(); }
std::optional<std::int64_t> ByteReader::i64_le() { return _int<std::int64_t, false>(); }

std::optional<float> ByteReader::f32_be() {
    auto v = u32_be();
    return v ? std::optional<float>(std::bit_cast<float>(*v)) : std::nullopt;
}
std::optional<float> ByteReader::f32_le() {
    auto v = u32_le();
    return v ? std::optional<float>(std::bit_cast<float>(*v)) : std::nullopt;
}
std::optional<double> ByteReader::f64_be() {
    auto v = u64_be();
    return v ? std::optional<double>(std::bit_cast<double>(*v)) : std::nullopt;
}
std::optional<double> ByteReader::f64_le() {
    auto v = u64_le();
    return v ? std::optional<double>(std::bit_cast<double>(*v)) : std::nullopt;
}

std::optional<ByteSpan> ByteReader::take(std::size_t n) { return _advance(n); }

// Takes the prefix and its field together or not at all. If the prefix says 5 and only 3 bytes
// follow, the position returns to before the prefix, though the failed flag stays set.
std::optional<ByteSpan> ByteReader::prefixed(LengthPrefix prefix) {
    const std::size_t start = _pos;
    std::optional<std::uint64_t> n;
    switch (prefix) {
        case LengthPrefix::u8:
            n = u8();
            break;
        case LengthPrefix::u16_be:
            n = u16_be();
            break;
        case LengthPrefix::u16_le:
            n = u16_le();
            break;
        case LengthPrefix::u32_be:
            n = u32_be();
            break;
        case LengthPrefix::u32_le:
            n = u32_le();
            break;
    }
    if (n) {
        if (auto s = take(static_cast<std::size_t>(*n))) return s;
    }
    _pos = start;
    return std::nullopt;
}

// The inner reader is confined to these n bytes and counts positions from their start. This reader
// has already moved past them, however many the inner one uses.
std::optional<ByteReader> ByteReader::sub(std::size_t n) {
    auto s = take(n);
    if (!s) return std::nullopt;
    return ByteReader(*s);
}

std::optional<std::string> ByteReader::utf16_be(std::size_t units) {
    // Halving what remains avoids the overflow that doubling units could cause. Once this passes,
    // the take below cannot fail, so its result is dereferenced unchecked.
    if (units > remaining() / 2) {
        _failed = true;
        return std::nullopt;
    }
    return _utf16_to_utf8(*take(units * 2), true);
}

std::optional<std::string> ByteReader::utf16_le(std::size_t units) {
    if (units > remaining() / 2) {
        _failed = true;
        return std::nullopt;
    }
    return _utf16_to_utf8(*take(units * 2), false);
}

bool ByteReader::skip(std::size_t n) { return _advance(n).has_value(); }

bool ByteReader::seek(std::size_t position) {
    // The position just past the last byte is allowed; a refused seek leaves the position as it
    // was.
    if (position > _bytes.size()) {
        _failed = true;
        return false;
    }
    _pos = position;
    return true;
}

// Counts from the start of this reader's own bytes. At position 6 a boundary of 4 skips 2; if the
// padding is cut short, it fails without moving.
bool ByteReader::align(std::size_t boundary) {
    if (boundary <= 1) return true;
    const std::size_t over = _pos % boundary;
    return over == 0 || skip(boundary - over);
}

// ---- ByteWriter ----

template <class T, bool BigEndian>
ByteWriter& ByteWriter::_int(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // For the 16-bit value 0x1234 big-endian shifts by 8 and then 0, writing 12 34;
        // little-endian writes 34 12.
        const std::size_t shift = 8 * (BigEndian ? sizeof(T) - 1 - i : i);
        _out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
}

ByteWriter& ByteWriter::u8(std::uint8_t v) { return _int<std::uint8_t, true>(v); }
ByteWriter& ByteWriter::u16_be(std::uint16_t v) { return _int<std::uint16_t, true>(v); }
ByteWriter& ByteWriter::u16_le(std::uint16_t v) { return _int<std::uint16_t, false>(v); }
ByteWriter& ByteWriter::u32_be(std::uint32_t v) { return _int<std::uint32_t, true>(v); }
ByteWriter& ByteWriter::u32_le(std::uint32_t v) { return _int<std::uint32_t, false>(v); }
ByteWriter& ByteWriter::u64_be(std::uint64_t v) { return _int<std::uint64_t, true>(v); }
ByteWriter& ByteWriter::u64_le(std::uint64_t v) { return _int<std::uint64_t, false>(v); }
ByteWriter& ByteWriter::f32_be(float v) { return u32_be(std::bit_cast<std::uint32_t>(v)); }
ByteWriter& ByteWriter::f32_le(float v) { return u32_le(std::bit_cast<std::uint32_t>(v)); }
ByteWriter& ByteWriter::f64_be(double v) { return u64_be(std::bit_cast<std::uint64_t>(v)); }
ByteWriter& ByteWriter::f64_le(double v) { return u64_le(std::bit_cast<std::uint64_t>(v)); }

// The span must not point into this writer's own buffer, which may be reallocated while it grows.
ByteWriter& ByteWriter::bytes(ByteSpan b) {
    _out.insert(_out.end(), b.begin(), b.end());
    return *this;
}

// Writes the bytes alone, with neither a length nor a terminator.
ByteWriter& ByteWriter::text(std::string_view s) { return bytes(as_byte_span(s)); }

ByteWriter& ByteWriter::zeros(std::size_t n) {
    _out.insert(_out.end(), n, 0);
    return *this;
}

ByteWriter& ByteWriter::prefixed(LengthPrefix prefix, ByteSpan b) {
    const std::uint64_t max = prefix == LengthPrefix::u8 ? 0xFF
                              : prefix == LengthPrefix::u16_be || prefix == LengthPrefix::u16_le
                                  ? 0xFFFF
                                  : 0xFFFFFFFF;
    // Checked before anything is written, so a throw leaves the buffer unchanged. With a u8 prefix
    // 255 bytes fit and 256 throw.
    if (b.size() > max) throw std::length_error("field too long for its length prefix");
    switch (prefix) {
        case LengthPrefix::u8:
            u8(static_cast<std::uint8_t>(b.size()));
            break;
        case LengthPrefix::u16_be:
            u16_be(static_cast<std::uint16_t>(b.size()));
            break;
        case LengthPrefix::u16_le:
            u16_le(static_cast<std::uint16_t>(b.size()));
            break;
        case LengthPrefix::u32_be:
            u32_be(static_cast<std::uint32_t>(b.size()));
            break;
        case LengthPrefix::u32_le:
            u32_le(static_cast<std::uint32_t>(b.size()));
            break;
    }
    return bytes(b);
}

// Reports through units, when given, how many 16-bit units this call wrote. That is not the number
// of characters: a code point from U+10000 up counts as two.
ByteWriter& ByteWriter::_utf16(std::string_view utf8, bool big_endian, std::size_t* units) {
    std::size_t written = 0;
    auto unit = [&](char16_t u) {
        big_endian ? u16_be(u) : u16_le(u);
        ++written;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = _next_code_point(utf8, i);
        if (c >= 0x10000) {
            // The reverse of the pairing on reading: U+1F600 less 0x10000 is 0xF600, which splits
            // into D83D and DE00.
            unit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            unit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            unit(static_cast<char16_t>(c));
        }
    }
    if (units) *units = written;
    return *this;
}

ByteWriter& ByteWriter::utf16_be(std::string_view utf8, std::size_t* units) {
    return _utf16(utf8, true, units);
}
ByteWriter& ByteWriter::utf16_le(std::string_view utf8, std::size_t* units) {
    return _utf16(utf8, false, units);
}

ByteWriter& ByteWriter::align(std::size_t boundary) {
    // Pads with zeros, counting from the start of the buffer: size 6 with boundary 4 gains 2. A
    // boundary of 0 or 1 adds nothing.
    if (boundary > 1 && _out.size() % boundary) zeros(boundary - _out.size() % boundary);
    return *this;
}

// Overwrites four bytes that are already written and never extends the buffer, so a caller must
// reserve the place first, for example with zeros(4).
void ByteWriter::patch_u32_be(std::size_t at, std::uint32_t v) {
    if (at > _out.size() || _out.size() - at < 4) throw std::out_of_range("patch past the end");
    for (int i = 0; i < 4; ++i) _out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void ByteWriter::patch_u32_le(std::size_t at, std::uint32_t v) {
    // Testing at against the size first keeps the subtraction from wrapping below zero.
    if (at > _out.size() || _out.size() - at < 4) throw std::out_of_range("patch past the end");
    for (int i = 0; i < 4; ++i) _out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tavelo::core
