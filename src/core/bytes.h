// Bounds-checked reading of binary formats (database pages, log frames, blobs, packets) and the
// matching writer for tests and simulators.
//
// A ByteReader walks a span it does not own (the bytes must outlive it). Every read either takes
// its bytes and moves past them, or, when fewer bytes remain than it needs, takes nothing: it
// returns absent, leaves the position where it was and marks the reader failed. The position
// can never pass the end. A parser reads a whole record and checks once (`failed()`), or checks
// each value as it goes. Nothing here throws, allocates only for the texts it returns, and a
// reader or writer belongs to one thread at a time.
//
// Integers are unsigned and signed, 8 to 64 bits, big-endian (`_be`, network order) or
// little-endian (`_le`); doubles are IEEE-754 binary64 in either order. Alignment is counted
// from the start of the span.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::core {

using ByteSpan = std::span<const std::uint8_t>;

// The width and byte order of a length written before a field.
enum class LengthPrefix { u8, u16_be, u16_le, u32_be, u32_le };

class ByteReader {
  public:
    explicit ByteReader(ByteSpan bytes) : _bytes(bytes) {}

    std::size_t position() const { return _pos; }
    std::size_t size() const { return _bytes.size(); }
    std::size_t remaining() const { return _bytes.size() - _pos; }
    bool at_end() const { return _pos == _bytes.size(); }
    // Whether any read, skip, seek or alignment so far asked for more than there was.
    bool failed() const { return _failed; }
    ByteSpan bytes() const { return _bytes; }

    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16_be();
    std::optional<std::uint16_t> u16_le();
    std::optional<std::uint32_t> u32_be();
    std::optional<std::uint32_t> u32_le();
    std::optional<std::uint64_t> u64_be();
    std::optional<std::uint64_t> u64_le();
    std::optional<std::int8_t> i8();
    std::optional<std::int16_t> i16_be();
    std::optional<std::int16_t> i16_le();
    std::optional<std::int32_t> i32_be();
    std::optional<std::int32_t> i32_le();
    std::optional<std::int64_t> i64_be();
    std::optional<std::int64_t> i64_le();
    std::optional<float> f32_be();
    std::optional<float> f32_le();
    std::optional<double> f64_be();
    std::optional<double> f64_le();

    // The next `n` bytes, as a view into the span.
    std::optional<ByteSpan> take(std::size_t n);
    // The next N bytes, copied.
    template <std::size_t N>
    std::optional<std::array<std::uint8_t, N>> array() {
        auto s = take(N);
        if (!s) return std::nullopt;
        std::array<std::uint8_t, N> out;
        for (std::size_t i = 0; i < N; ++i) out[i] = (*s)[i];
        return out;
    }
    // A length in the given form, then that many bytes. When the length passes the end, nothing
    // is taken (not even the length).
    std::optional<ByteSpan> prefixed(LengthPrefix prefix);
    // A reader over the next `n` bytes, which this one moves past; its positions count from
    // its own start.
    std::optional<ByteReader> sub(std::size_t n);

    // `units` UTF-16 code units, as UTF-8; an unpaired surrogate becomes U+FFFD.
    std::optional<std::string> utf16_be(std::size_t units);
    std::optional<std::string> utf16_le(std::size_t units);

    // Each returns false (and moves nothing) when it would pass the end.
    bool skip(std::size_t n);
    bool seek(std::size_t position);
    // Moves to the next multiple of `boundary` (1 or more) from the start of the span.
    bool align(std::size_t boundary);

  private:
    // The next n bytes and moves past them, or absent (and failed) when fewer remain.
    std::optional<ByteSpan> _advance(std::size_t n);
    template <class T, bool BigEndian>
    std::optional<T> _int();

    ByteSpan _bytes;
    std::size_t _pos = 0;
    bool _failed = false;
};

// Builds bytes in the same layouts, for tests and simulators. Growing is its only failure
// (std::bad_alloc); `patch_*` write over bytes already written and throw std::out_of_range
// outside them, since that is a fault of the caller, not of any input.
class ByteWriter {
  public:
    ByteWriter& u8(std::uint8_t v);
    ByteWriter& u16_be(std::uint16_t v);
    ByteWriter& u16_le(std::uint16_t v);
    ByteWriter& u32_be(std::uint32_t v);
    ByteWriter& u32_le(std::uint32_t v);
    ByteWriter& u64_be(std::uint64_t v);
    ByteWriter& u64_le(std::uint64_t v);
    ByteWriter& f32_be(float v);
    ByteWriter& f32_le(float v);
    ByteWriter& f64_be(double v);
    ByteWriter& f64_le(double v);
    ByteWriter& bytes(ByteSpan b);
    ByteWriter& text(std::string_view s);  // the bytes of `s`, no terminator
    ByteWriter& zeros(std::size_t n);
    // A length in the given form (which must hold it: std::length_error otherwise), then `b`.
    ByteWriter& prefixed(LengthPrefix prefix, ByteSpan b);
    // UTF-8 text as UTF-16 code units; returns how many were written through `units`.
    ByteWriter& utf16_be(std::string_view utf8, std::size_t* units = nullptr);
    ByteWriter& utf16_le(std::string_view utf8, std::size_t* units = nullptr);
    // Zero bytes up to the next multiple of `boundary`.
    ByteWriter& align(std::size_t boundary);

    void patch_u32_be(std::size_t at, std::uint32_t v);
    void patch_u32_le(std::size_t at, std::uint32_t v);

    std::size_t size() const { return _out.size(); }
    const std::vector<std::uint8_t>& data() const { return _out; }
    std::vector<std::uint8_t> take() { return std::move(_out); }

  private:
    template <class T, bool BigEndian>
    ByteWriter& _int(T v);
    ByteWriter& _utf16(std::string_view utf8, bool big_endian, std::size_t* units);

    std::vector<std::uint8_t> _out;
};

// The bytes of a text, for readers handed a std::string.
inline ByteSpan as_byte_span(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tavelo::core
