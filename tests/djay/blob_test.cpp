// The blob scanner against hand-laid bytes: where each value must stand, and what a value that
// is not there, or bytes cut short, give. Also replays the fuzzer's seeds and saved inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "djay/sample_library.h"
#include "fixtures/djay_fixture.h"
#include "fixtures/testdata.h"
#include "sources/djay/djay_blob.h"
#include "sources/djay/djay_records.h"

using namespace tavelo::djay;
using tavelo::fixtures::DjayBlob;
using Raw = std::vector<std::uint8_t>;

namespace {

// Builds blobs byte by byte and compares what the scanner reads with the expected values. In these
// blobs a value stands before its name, so a case is laid out as value bytes followed by
// str(name), and the distance back from the name decides whether the value counts. Tables drive
// most tests, with absent optionals meaning that nothing may be found. The last tests feed whole
// files through the same readers: for blobs with known contents they compare values, for fuzz
// inputs they check bounds and that each reader returns.
Raw bytes(std::string_view s) { return Raw(s.begin(), s.end()); }
// The left side is taken by value and extended, so a chain of pieces grows one copy and leaves the
// named parts unchanged.
Raw operator+(Raw a, const Raw& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A framed string is the tag byte 0x08, the characters and a closing zero, two bytes longer than
// its text: "T" becomes 08 54 00.
Raw str(std::string_view s) { return Raw{0x08} + bytes(s) + Raw{0x00}; }
// Copies the eight bytes in the machine's own order, without a tag; each case adds the tag and any
// filler itself, since their positions are what is tested.
Raw f64(double v) {
    Raw out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}
Raw f32(float v) {
    Raw out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}
// The filler byte 0x01 is neither a string tag nor a zero, so it cannot pass for a frame or for
// alignment padding.
Raw pad(std::size_t n) { return Raw(n, 0x01); }
Raw zeros(std::size_t n) { return Raw(n, 0x00); }

// A field left out of a table row expects no value, so each row also checks that nothing else is
// read from its blob.
struct Case {
    const char* what;
    Raw blob;
    std::optional<std::string> title, artist;
    std::optional<double> duration;
    std::size_t genres = 0;
};

TEST(BlobScanner, TableOfBlobs) {
    const Raw three_genres =
        DjayBlob().uuid_array("genreUUIDs", {"g1", "g2", "g3"}).string("artist", "Kim").bytes();
    Raw wrong_count = three_genres;  // the count says 2 while three elements follow
    wrong_count[2 + 14 + 4] = 2;
    // Distances count back from the 0x08 in front of the name. A double needs tag 20 between 9 and
    // 16 bytes back with only zeros between tag and value: 1 + 8 = 9 and 1 + 7 + 8 = 16 are read,
    // 17 is not. At exactly 11 the two bytes in between may be anything. A float needs tag 19
    // between 5 and 8 bytes back, so 1 + 4 = 5 and 4 + 4 = 8 are read and 9 is not.
    const std::vector<Case> cases = {
        {"value before its name", str("Night Drive") + str("title") + str("Kim") + str("artist"),
         "Night Drive", "Kim"},
        {"name first: no value", str("title") + str("Kim") + str("artist"), std::nullopt, "Kim"},
        {"first of two equal names counts", str("A") + str("title") + str("B") + str("title"), "A"},
        {"a tag byte inside restarts the string",
         bytes("\x08"
               "ab") +
             str("Night") + str("title"),
         "Night"},
        {"empty strings are no strings", Raw{0x08, 0x00} + str("T") + str("title"), "T"},
        {"cut inside the name", str("T") + bytes("\x08tit"), std::nullopt},
        {"cut inside the value", bytes("\x08Nig") + str("title"), std::nullopt},
        {"invalid UTF-8 is replaced",
         str("a\xff"
             "b") +
             str("title"),
         "a\xEF\xBF\xBD"
         "b"},
        {"duration with its tag", Raw{20, 0, 0} + f64(241.5) + str("duration"), std::nullopt,
         std::nullopt, 241.5},
        {"duration with another tag", Raw{21, 0, 0} + f64(241.5) + str("duration")},
        {"any two bytes between tag and value at 11", Raw{20, 0, 8} + f64(241.5) + str("duration"),
         std::nullopt, std::nullopt, 241.5},
        {"aligned double: tag 9 before the name", Raw{20} + f64(241.5) + str("duration"),
         std::nullopt, std::nullopt, 241.5},
        {"aligned double: tag 16 before the name",
         Raw{20} + zeros(7) + f64(241.5) + str("duration"), std::nullopt, std::nullopt, 241.5},
        {"tag 17 before the name", Raw{20} + zeros(8) + f64(241.5) + str("duration")},
        {"a non-zero byte between tag and value", Raw{20, 0, 1, 0} + f64(241.5) + str("duration")},
        {"duration marker at 8: no room for a tag", f64(241.5) + str("duration")},
        {"aligned float: tag 5 before the name", Raw{19} + f32(349.5f) + str("duration"),
         std::nullopt, std::nullopt, 349.5},
        {"aligned float: tag 8 before the name", Raw{19, 0, 0, 0} + f32(349.5f) + str("duration"),
         std::nullopt, std::nullopt, 349.5},
        {"float tag 9 before the name", Raw{19, 0, 0, 0, 0} + f32(349.5f) + str("duration")},
        {"a non-zero byte after the float tag", Raw{19, 1} + f32(349.5f) + str("duration")},
        {"duration marker at 0", str("duration")},
        {"an unframed name before the marker",
         bytes("xduration") + Raw{0x01, 20, 0, 0} + f64(99.5) + str("duration"), std::nullopt,
         std::nullopt, 99.5},
        {"duration 0 is none", Raw{20, 0, 0} + f64(0.0) + str("duration")},
        {"NaN duration is none", Raw{20, 0, 0} + f64(std::nan("")) + str("duration")},
        {"three genres", three_genres, std::nullopt, "Kim", std::nullopt, 3},
        {"array count that does not match", wrong_count, std::nullopt, "Kim"},
        {"array header before the start", pad(4) + str("genreUUIDs")},
        {"empty array", Raw{27, 0, 0, 0, 0, 0, 0, 0} + str("genreUUIDs")},
        {"random bytes", Raw{0x1b, 0x08, 0x14, 0x10, 0x00, 0x08, 0xff, 0x08}},
        {"nothing", Raw{}},
    };
    for (const auto& c : cases) {
        // Adds the row's description to any failure, as the checks below are the same for all
        // rows.
        SCOPED_TRACE(c.what);
        const auto v = read_media_item(c.blob);
        EXPECT_EQ(v.title, c.title);
        EXPECT_EQ(v.artist, c.artist);
        // The values 241.5, 349.5 and 99.5 are exact in binary, the float ones included, so no
        // tolerance is needed.
        EXPECT_EQ(v.duration, c.duration);
        EXPECT_EQ(v.genre_count, c.genres);
    }
    // The empty array counts zero elements; the genre is whatever string came before, if any.
    EXPECT_EQ(array_element_count(Raw{27, 0, 0, 0, 0, 0, 0, 0} + str("genreUUIDs"), "genreUUIDs"),
              0u);
}

TEST(BlobScanner, GenreIsTheLastElementOfTheArray) {
    const auto v = read_media_item(DjayBlob().uuid_array("genreUUIDs", {"g1", "g2", "g3"}).bytes());
    // The short id comes back as "g3" and 30 zeros, 32 characters in all; g1 and g2 only add to
    // the count.
    EXPECT_EQ(v.genre_uuid, "g3" + std::string(30, '0'));
}

TEST(BlobScanner, KeyIndexAndStartTime) {
    struct K {
        Raw blob;
        std::optional<int> index;
    };
    // The index is a signed 16-bit number, low byte first, behind tag 0x10: bytes 9, 0 give 9 and
    // ff, ff give -1. One byte may stand between tag and value, but only a zero. Tag and value
    // need three bytes before the name, so a name at 2 has no room for them.
    const std::vector<K> keys = {
        {pad(5) + Raw{0x10, 9, 0} + str("keySignatureIndex"), 9},
        {Raw{0x10, 0xff, 0xff} + str("keySignatureIndex"), -1},  // marker at 3, signed
        {Raw{0x10, 0, 9, 0} + str("keySignatureIndex"), 9},      // aligned: one zero after the tag
        {Raw{0x10, 1, 9, 0} + str("keySignatureIndex"), std::nullopt},
        {Raw{0x11, 9, 0} + str("keySignatureIndex"), std::nullopt},
        {Raw{9, 0} + str("keySignatureIndex"), std::nullopt},  // marker at 2
    };
    for (const auto& k : keys) EXPECT_EQ(key_signature_index(k.blob), k.index);

    // The start time is simply the eight bytes in front of its name, with no tag required, so a
    // name at offset 8 is the earliest that works.
    EXPECT_EQ(start_time(f64(1.7e9) + str("startTime")), 1.7e9);
    Raw seven = f64(1.7e9);
    seven.erase(seven.begin());  // the marker at 7
    EXPECT_EQ(start_time(seven + str("startTime")), std::nullopt);
    // The string "x" comes first, so the uuid is not just the first string of the item. The start
    // time is framed properly but is not a number, and must be reported as absent.
    const auto h = read_history_item(str("x") + str("01234567-89ab-cdef-0123-456789abcdef") +
                                     str("title") + Raw{20, 0, 0} + f64(NAN) + str("startTime"));
    EXPECT_EQ(h.uuid, "01234567-89ab-cdef-0123-456789abcdef");
    EXPECT_EQ(h.start_time, std::nullopt);
}

// The slash before a drive letter is dropped, in either case, while a path without a drive keeps
// it. Escapes are decoded to bytes first and judged as UTF-8 afterwards: %C3%A9 forms one valid
// character, but a lone %FF becomes the three-byte replacement character.
TEST(BlobScanner, FileUriToPath) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"file:///C:/Music/My%20Song.mp3", "C:/Music/My Song.mp3"},
        {"file:///Users/me/Music/a.mp3", "/Users/me/Music/a.mp3"},
        {"file:///d:%5CMusic%5Cb.mp3", "d:\\Music\\b.mp3"},
        {"file:///Users/me/Caf%C3%A9.mp3", "/Users/me/Caf\xC3\xA9.mp3"},
        {"file:///a%ZZb%2", "/a%ZZb%2"},  // a bad escape stays as written
        {"file:///a%FFb",
         "/a\xEF\xBF\xBD"
         "b"},
        {"file:", ""},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(file_uri_to_path(uri), path) << uri;
}

TEST(BlobScanner, KeySignatureIndexToCamelot) {
    // Even indexes carry B and odd ones A. From pair to pair the number rises by 7 and wraps after
    // 12: 8, 3, 10, 5 and so on.
    const char* table[24] = {"8B",  "8A",  "3B",  "3A",  "10B", "10A", "5B", "5A",
                             "12B", "12A", "7B",  "7A",  "2B",  "2A",  "9B", "9A",
                             "4B",  "4A",  "11B", "11A", "6B",  "6A",  "1B", "1A"};
    for (int k = 0; k < 24; ++k) EXPECT_EQ(key_signature_index_to_camelot(k), table[k]) << k;
    // The values just outside either end and a missing index all give no key. The scanner does
    // pass on a stored -1, so this is where it is dropped.
    for (auto k : {std::optional<int>(-1), std::optional<int>(24), std::optional<int>()})
        EXPECT_EQ(key_signature_index_to_camelot(k), std::nullopt);
}

// The blobs djay itself wrote: every value the README lists, durations aligned anywhere from 9
// to 16 bytes before their name, and djay for macOS's 32-bit float.
TEST(RealBlobs, EachGivesTheValuesDjayShowed) {
    TAVELO_SKIP_WITHOUT_TESTDATA("djay");
    const auto folder = tavelo::djay_test::real_blob_folder();
    // Lives outside the loop, so that each history blob is compared with the one before it.
    std::optional<double> previous_start;
    for (const auto& b : tavelo::djay_test::real_blobs()) {
        SCOPED_TRACE(b.file);
        const Raw blob = tavelo::djay_test::read_bytes(folder / b.file);
        // Guards the four-byte comparison on the next line, which would otherwise read past a
        // shorter blob.
        ASSERT_GT(blob.size(), 4u);
        EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "TSAF");
        const auto v = read_media_item(blob);
        EXPECT_EQ(v.title, b.title);
        EXPECT_EQ(v.artist, b.artist);
        ASSERT_TRUE(v.duration);
        // A 32-bit float widened to double differs slightly from the decimal in the table, hence
        // the tolerance. The 64-bit reader must find nothing in such a blob, or it would return a
        // wrong duration instead of leaving the work to the float reader.
        if (b.is_float) {
            EXPECT_NEAR(*v.duration, b.duration, 1e-4);
            EXPECT_EQ(float64_before(blob, "duration"), std::nullopt);
        } else {
            EXPECT_EQ(*v.duration, b.duration);
        }
        // Only history blobs have a session and a start time to compare.
        if (!b.is_history) continue;
        const auto h = read_history_item(blob);
        EXPECT_EQ(h.title, b.title);
        EXPECT_EQ(h.artist, b.artist);
        EXPECT_EQ(h.session_uuid, tavelo::djay_test::REAL_SESSION);
        ASSERT_TRUE(h.start_time);
        // Seconds since 2001-01-01; these were played on 10 April 2026, in the table's order.
        EXPECT_GT(*h.start_time, 797'472'000.0);
        EXPECT_LT(*h.start_time, 797'558'400.0);
        if (previous_start) {
            EXPECT_GT(*h.start_time, *previous_start);
        }
        previous_start = h.start_time;
    }
    const auto location = tavelo::djay_test::read_bytes(
        folder / "localMediaItemLocations-307b767ff2463cce064180664e6b4c89.bin");
    // The colon and the parentheses are stored unescaped and the backslashes as %5C, so the path
    // conversion has to cope with a mixture.
    const auto uri = read_location_uri(location);
    EXPECT_EQ(uri, "file:///D:%5CNP3-TEST-MP3%5C14187302_Voodoo_People_(Pendulum_Mix).mp3");
    // An absent address becomes an empty string here, so the check fails with a message instead of
    // reading an empty optional.
    EXPECT_EQ(file_uri_to_path(uri.value_or("")),
              "D:\\NP3-TEST-MP3\\14187302_Voodoo_People_(Pendulum_Mix).mp3");
}

// Every seed and every input that ever made the fuzzer fail (fuzz/regressions) runs through all
// readers (under the sanitizer presets this is what catches a read past the end); strings stay
// inside the input. The blobs djay wrote (in the test data) are seeds too.
TEST(BlobScanner, FuzzInputsReplay) {
    // Counted so that the test cannot pass by finding no inputs at all.
    int files = 0;
    const auto source = std::filesystem::path(TAVELO_SOURCE_DIR);
    for (const auto& folder :
         {source / "fuzz/corpus/djay_blob", source / "fuzz/regressions/djay_blob",
          tavelo::djay_test::real_blob_folder()}) {
        // A folder that does not exist is passed over; one that does is enough.
        if (folder.empty() || !std::filesystem::exists(folder)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path(), std::ios::binary);
            // The extra parentheses keep this from being parsed as a function declaration.
            Raw blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            ++files;
            const auto* begin = reinterpret_cast<const char*>(blob.data());
            // The strings are views into blob, so they can be checked by address, and blob must
            // outlive them.
            for (auto s : blob_strings(blob)) {
                // Strictly greater and, below, strictly less: the tag byte stands before each
                // string and the closing zero after it, so no string can touch either end of the
                // blob.
                EXPECT_GT(s.data(), begin);
                EXPECT_LT(s.data() + s.size(), begin + blob.size());
            }
            // However large a count the bytes claim, the reader must stay within the limit.
            EXPECT_LE(read_media_item(blob).genre_count, std::size_t(MAX_ARRAY_ELEMENTS));
            // The results are dropped on purpose; what counts is that these readers return on any
            // input.
            read_history_item(blob);
            read_playlist(blob);
            read_playlist_item(blob);
            if (auto uri = read_location_uri(blob)) file_uri_to_path(*uri);
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
