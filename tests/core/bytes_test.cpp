/*
 * Checks that ByteReader decodes integers, floating point numbers, UTF-16 text, length-prefixed
 * fields and aligned parts, and that ByteWriter lays out bytes which the reader takes back. Most
 * round trips fill one writer, open a reader on its buffer and read in exactly the order of
 * writing, since nothing in the bytes marks where a value starts. Fixed byte arrays pin down the
 * byte order itself, which a round trip alone would not. Reads report failure through an empty
 * result, while the writer throws.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace tavelo::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteReader, ReadsIntegersAndDoublesInBothOrders) {
    const Bytes b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // Each case gets a fresh reader at position 0, so `width` is also the position expected after
    // the read.
    struct Case {
        std::function<std::optional<std::uint64_t>(ByteReader&)> read;
        std::uint64_t want;
        std::size_t width;
    };
    const std::vector<Case> cases = {
        {[](ByteReader& r) { return r.u8(); }, 0x01, 1},
        {[](ByteReader& r) { return r.u16_be(); }, 0x0102, 2},
        {[](ByteReader& r) { return r.u16_le(); }, 0x0201, 2},
        {[](ByteReader& r) { return r.u32_be(); }, 0x01020304, 4},
        {[](ByteReader& r) { return r.u32_le(); }, 0x04030201, 4},
        {[](ByteReader& r) { return r.u64_be(); }, 0x0102030405060708, 8},
        {[](ByteReader& r) { return r.u64_le(); }, 0x0807060504030201, 8},
    };
    for (const auto& c : cases) {
        ByteReader r(b);
        EXPECT_EQ(c.read(r), c.want);
        EXPECT_EQ(r.position(), c.width);
    }
    // Sign extension in both orders: FF FE is 0xFFFE, or -2, in big-endian and 0xFEFF, or -257, in
    // little-endian. The remaining FF bytes keep the 64-bit little-endian value at -257 too.
    const Bytes neg = {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ByteReader r(neg);
    EXPECT_EQ(r.i16_be(), -2);
    r.seek(0);
    EXPECT_EQ(r.i16_le(), -257);
    r.seek(0);
    EXPECT_EQ(r.i64_le(), -257);

    ByteWriter w;
    // These values have exact binary forms, so plain equality holds after the round trip.
    w.f64_be(1.5).f64_le(-0.25).f32_le(3.0f).f32_be(-2.0f);
    ByteReader d(w.data());
    EXPECT_EQ(d.f64_be(), 1.5);
    EXPECT_EQ(d.f64_le(), -0.25);
    EXPECT_EQ(d.f32_le(), 3.0f);
    EXPECT_EQ(d.f32_be(), -2.0f);
    EXPECT_TRUE(d.at_end());
    EXPECT_FALSE(d.failed());
}

// A read that would pass the end takes nothing, and says so once the record is read.
TEST(ByteReader, AShortReadTakesNothingAndMarksTheReader) {
    const Bytes b = {0xAA, 0xBB, 0xCC};
    struct Case {
        const char* what;
        std::function<bool(ByteReader&)> read;  // true when it gave a value
    };
    // With two bytes left at position 1, every case asks for more. The huge ones guard against
    // wrapping: SIZE_MAX / 2 + 1 units doubled into bytes gives 0, and 1 + SIZE_MAX gives 0 as
    // well, so a check on the computed end would let them through. The prefixed read finds 0xBB, a
    // length of 187, with one byte behind it; align(4) needs three bytes.
    const std::vector<Case> cases = {
        {"u32", [](ByteReader& r) { return r.u32_be().has_value(); }},
        {"u64", [](ByteReader& r) { return r.u64_le().has_value(); }},
        {"f64", [](ByteReader& r) { return r.f64_le().has_value(); }},
        {"take", [](ByteReader& r) { return r.take(3).has_value(); }},
        {"array", [](ByteReader& r) { return r.array<4>().has_value(); }},
        {"skip", [](ByteReader& r) { return r.skip(3); }},
        {"sub", [](ByteReader& r) { return r.sub(3).has_value(); }},
        {"utf16", [](ByteReader& r) { return r.utf16_le(2).has_value(); }},
        {"huge utf16", [](ByteReader& r) { return r.utf16_be(SIZE_MAX / 2 + 1).has_value(); }},
        {"huge take", [](ByteReader& r) { return r.take(SIZE_MAX).has_value(); }},
        {"prefixed", [](ByteReader& r) { return r.prefixed(LengthPrefix::u8).has_value(); }},
        {"align", [](ByteReader& r) { return r.align(4); }},
        {"seek", [](ByteReader& r) { return r.seek(4); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ByteReader r(b);
        ASSERT_EQ(r.u8(), 0xAA);  // one byte in: two remain, at position 1
        EXPECT_FALSE(c.read(r));
        EXPECT_TRUE(r.failed());
        EXPECT_EQ(r.position(), 1u);
        // A failed read marks the reader but does not block later reads that fit.
        EXPECT_EQ(r.u16_be(), 0xBBCC);  // what was there is still there
    }
    ByteReader empty(ByteSpan{});
    EXPECT_EQ(empty.u8(), std::nullopt);
    EXPECT_TRUE(empty.at_end());
}

TEST(ByteReader, ReadsFieldsPrefixedSubReadersAndAlignment) {
    ByteWriter w;
    // Offsets: the 7 pads to 4, the "abc" field ends at 9, the empty one at 13, 0xEE at 14,
    // padding reaches 16 and the last integer ends at 20.
    w.u8(7).align(4).prefixed(LengthPrefix::u16_be, as_byte_span("abc"));
    w.prefixed(LengthPrefix::u32_le, as_byte_span("")).u8(0xEE).align(8).u32_be(42);
    EXPECT_EQ(w.size(), 20u);
    ByteReader r(w.data());
    EXPECT_EQ(r.u8(), 7);
    EXPECT_TRUE(r.align(4));
    EXPECT_EQ(r.position(), 4u);
    auto abc = r.prefixed(LengthPrefix::u16_be);
    ASSERT_TRUE(abc);
    EXPECT_EQ(std::string(abc->begin(), abc->end()), "abc");
    auto none = r.prefixed(LengthPrefix::u32_le);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // The parent moves past the part at once, and the failed read inside the part does not mark
    // the parent.
    auto inner = r.sub(1);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->u8(), 0xEE);
    EXPECT_EQ(inner->u8(), std::nullopt);  // the sub-reader ends where its part ends
    EXPECT_TRUE(r.align(8));
    EXPECT_TRUE(r.align(8));  // already aligned: stays
    EXPECT_EQ(r.u32_be(), 42u);
    EXPECT_FALSE(r.failed());

    // A length that passes the end takes nothing, not even the length.
    const Bytes lying = {0x00, 0x09, 'x'};
    ByteReader l(lying);
    EXPECT_EQ(l.prefixed(LengthPrefix::u16_be), std::nullopt);
    EXPECT_EQ(l.position(), 0u);
    // A one-byte prefix can state at most 255, so 256 bytes are refused rather than given a
    // truncated length.
    EXPECT_THROW(ByteWriter().prefixed(LengthPrefix::u8, Bytes(256)), std::length_error);
}

TEST(ByteReader, ReadsUtf16TextAsUtf8) {
    struct Case {
        std::string utf8;
        std::size_t units;
    };
    // Units are UTF-16 code units, not characters or UTF-8 bytes: the clef sign lies outside the
    // basic plane and takes two, so with the space and four letters it makes 7.
    const std::vector<Case> cases = {
        {"", 0}, {"Daft Punk", 9}, {"Beyoncé", 7}, {"ノイズ", 3}, {"𝄞 clef", 7}};
    for (const auto& c : cases) {
        std::size_t be_units = 0, le_units = 0;
        ByteWriter w;
        w.utf16_be(c.utf8, &be_units).utf16_le(c.utf8, &le_units);
        EXPECT_EQ(be_units, c.units);
        EXPECT_EQ(le_units, c.units);
        ByteReader r(w.data());
        EXPECT_EQ(r.utf16_be(c.units), c.utf8);
        EXPECT_EQ(r.utf16_le(c.units), c.utf8);
        EXPECT_TRUE(r.at_end());
    }
    // Unpaired surrogates (a high one at the end, a low one alone) become U+FFFD.
    const Bytes broken = {0xDC, 0x00, 0x00, 'a', 0xD8, 0x3D};
    ByteReader r(broken);
    // The literal is split because a hex escape swallows every hex digit after it, and 'a' is one.
    EXPECT_EQ(r.utf16_be(3),
              "\xEF\xBF\xBD"
              "a\xEF\xBF\xBD");
    // Ill-formed UTF-8 handed to the writer becomes U+FFFD too.
    ByteWriter w;
    w.utf16_be(
        "a\xFF"
        "b");
    EXPECT_EQ(w.data(), (Bytes{0x00, 'a', 0xFF, 0xFD, 0x00, 'b'}));
}

// The two patches overlap on purpose: the second, at offset 2, overwrites 03 04 and fills the last
// two bytes. A patch needs all four bytes inside the buffer, so offset 3 of 6 fails, as does
// SIZE_MAX, where adding 4 would wrap to 3.
TEST(ByteWriter, PatchesOnlyWhatItWrote) {
    ByteWriter w;
    w.zeros(6);
    w.patch_u32_be(0, 0x01020304);
    w.patch_u32_le(2, 0x0A0B0C0D);
    EXPECT_EQ(w.data(), (Bytes{0x01, 0x02, 0x0D, 0x0C, 0x0B, 0x0A}));
    EXPECT_THROW(w.patch_u32_be(3, 0), std::out_of_range);
    EXPECT_THROW(w.patch_u32_le(SIZE_MAX, 0), std::out_of_range);
}

}  // namespace
}  // namespace tavelo::core
