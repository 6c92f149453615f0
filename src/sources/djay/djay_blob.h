// Reads tagged values out of djay Pro's property blobs (the `data` column of `database2`).
//
// The blob is a serialised object whose layout we do not decode as a whole; we only look for the
// few tagged values we need and skip every other byte. What we rely on:
//
//   string          0x08 | one or more bytes, none 0x00 or 0x08 | 0x00
//   property        <value> <name as a string>        (the name follows its value)
//   string value    <string> <name string>
//   double value    0x14 | zeros | float64 LE | <name string>
//   float value     0x13 | zeros | float32 LE | <name string>
//   key index       0x10 | zeros | int16 LE | 0x08 "keySignatureIndex" 0x00
//   start time      ... | float64 LE | 0x08 "startTime" 0x00      (no tag check)
//   UUID array      0x1B | 3 bytes | uint32 LE count n | n x (0x08 | 32 bytes | 0x00) | <name>
//
//   e.g. a title:   08 'N' 'i' 'g' 'h' 't' 00  08 't' 'i' 't' 'l' 'e' 00
//
// djay aligns a number to its own size counted from the start of the blob: after the tag come
// zero bytes up to the next multiple of 8 (double), 4 (float) or 2 (int16), then the value. So a
// double's tag stands 9 to 16 bytes before the name's 0x08 (djay Pro 5 for Windows writes its
// durations so), a float's 5 to 8 (djay Pro on macOS writes durations as floats), an int16's 3
// or 4. A double whose tag stands 11 bytes before the name, with any two bytes between, is read
// too (the unaligned form older readers of these blobs expect).
//
// Strings are found by scanning from the start for the string pattern, matches not overlapping.
// A "marker" is the byte pattern 0x08 <name> 0x00 of a property name; values are found before
// the first marker. Values are read through core::ByteReader over the bytes before the marker,
// so a value can neither pass the marker nor the blob's end: a value whose bytes would lie before
// the blob's start, or a tag that is not where it should be, is absent. Nothing here throws on
// bad input; the functions are pure and safe to call from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::djay {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t STRING_TAG = 0x08;
inline constexpr std::uint8_t STRING_END = 0x00;
inline constexpr std::uint8_t FLOAT64_TAG = 20;
inline constexpr std::uint8_t FLOAT32_TAG = 19;
inline constexpr std::uint8_t INT16_TAG = 0x10;
inline constexpr std::uint8_t UUID_ARRAY_TAG = 27;
inline constexpr std::size_t UUID_ARRAY_ELEM_LEN = 34;   // 0x08, 32 characters, 0x00
inline constexpr std::size_t FLOAT64_TAG_DISTANCE = 11;  // the unaligned form: tag to marker
inline constexpr std::size_t UUID_ARRAY_HEADER_LEN = 8;  // tag, 3 bytes, uint32 count
inline constexpr int MAX_ARRAY_ELEMENTS = 10;

// The blob's strings in order, as views into the blob (which must outlive them).
std::vector<std::string_view> blob_strings(Bytes blob);

// The string just before the first string equal to `name`, decoded as UTF-8 (invalid bytes become
// U+FFFD). Absent when `name` is not among the strings or is the first of them.
std::optional<std::string> value_before(const std::vector<std::string_view>& strings,
                                        std::string_view name);

// Position of the first 0x08 <name> 0x00 in the blob, or absent.
std::optional<std::size_t> find_marker(Bytes blob, std::string_view name);

// The tagged double written before `name` (see the layout above), or absent.
std::optional<double> float64_before(Bytes blob, std::string_view name);

// The tagged 32-bit float written before `name`, widened, or absent.
std::optional<double> float32_before(Bytes blob, std::string_view name);

// The double before `name`, else the float before it; absent when neither stands there.
std::optional<double> number_before(Bytes blob, std::string_view name);

// djay's key signature index (0..23 for the 24 keys; other numbers as stored), or absent.
std::optional<int> key_signature_index(Bytes blob);

// The double just before the "startTime" marker, or absent.
std::optional<double> start_time(Bytes blob);

// The number of elements of the UUID array written before `name`: the first n in 0..max_n whose
// header and elements fit exactly between a tag and the marker; absent when none fits.
std::optional<std::size_t> array_element_count(Bytes blob, std::string_view name,
                                               int max_n = MAX_ARRAY_ELEMENTS);

// `raw` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8(std::string_view raw);

// Whether `s` is a UUID in the 8-4-4-4-12 hexadecimal form with hyphens.
bool is_uuid(std::string_view s);

// Bytes of a text, for the functions above.
inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tavelo::djay
