// A Serato track keeps its four texts in one allocation and its optional numbers as values with
// a mask. What can go wrong there: one text's length shifting another, a change made from the
// track's own texts reading freed bytes, a copy sharing the allocation, a number's presence
// leaking into another's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sources/serato/serato_adapter.h"

namespace tavelo::serato {
namespace {

std::string texts_of(const Track& t) {
    return std::string(t.portable_id()) + "|" + std::string(t.album()) + "|" +
           std::string(t.label()) + "|" + std::string(t.key_raw());
}

TEST(SeratoTrackRecord, TextsKeepEveryByteThroughChangesAndCopies) {
    using namespace std::string_view_literals;
    const std::string long_path = "Music/" + std::string(70'000, 'x') + ".mp3";  // past 16 bits
    const std::string_view nul = "a\0b"sv;
    Track t;
    EXPECT_EQ(texts_of(t), "|||");
    t.set_texts(long_path, "", "Ünïcødé Rec – 東京", nul);
    EXPECT_EQ(t.portable_id(), long_path);
    EXPECT_EQ(t.album(), "");
    EXPECT_EQ(t.label(), "Ünïcødé Rec – 東京");
    EXPECT_EQ(t.key_raw(), nul);

    t.set_album("Album");  // the texts after it move; they keep their bytes
    EXPECT_EQ(t.label(), "Ünïcødé Rec – 東京");
    EXPECT_EQ(t.key_raw(), nul);
    // From the track's own texts, as a merge keeps the winner's: the old bytes are read before
    // they go.
    t.set_texts(t.key_raw(), t.label(), t.album(), t.portable_id());
    EXPECT_EQ(t.portable_id(), nul);
    EXPECT_EQ(t.album(), "Ünïcødé Rec – 東京");
    EXPECT_EQ(t.label(), "Album");
    EXPECT_EQ(t.key_raw(), long_path);

    Track copy = t;  // a deep copy: changing one leaves the other
    copy.set_label("");
    EXPECT_EQ(t.label(), "Album");
    EXPECT_EQ(copy.label(), "");
    EXPECT_EQ(copy.key_raw(), long_path);
    Track moved = std::move(copy);
    EXPECT_EQ(moved.album(), "Ünïcødé Rec – 東京");
    moved.set_texts("", "", "", "");
    EXPECT_EQ(texts_of(moved), "|||");
    copy = moved;  // a moved-from track takes a copy
    EXPECT_EQ(texts_of(copy), "|||");
}

TEST(SeratoTrackRecord, EachOptionalNumberIsHeldOnItsOwn) {
    Track t;
    EXPECT_FALSE(t.location_id() || t.file_size() || t.time_added() || t.space_id() || t.bpm_raw());
    t.set_location_id(0);  // zero is a value, not absence
    t.set_file_size(-5);
    t.set_bpm_raw(0.0);
    EXPECT_EQ(t.location_id(), std::optional<std::int64_t>(0));
    EXPECT_EQ(t.file_size(), std::optional<std::int64_t>(-5));
    EXPECT_EQ(t.bpm_raw(), std::optional<double>(0.0));
    EXPECT_FALSE(t.time_added());
    EXPECT_FALSE(t.space_id());
    t.set_file_size(std::nullopt);
    t.set_space_id(INT64_MIN);
    t.set_time_added(INT64_MAX);
    EXPECT_FALSE(t.file_size());
    EXPECT_EQ(t.location_id(), std::optional<std::int64_t>(0));
    EXPECT_EQ(t.space_id(), std::optional<std::int64_t>(INT64_MIN));
    EXPECT_EQ(t.time_added(), std::optional<std::int64_t>(INT64_MAX));
    t.is_streaming = true;  // the flags share the base's padding with the mask
    t.bpm_conflict = true;
    EXPECT_FALSE(t.key_conflict);
    EXPECT_EQ(t.bpm_raw(), std::optional<double>(0.0));
    EXPECT_FALSE(t.file_size());
}

}  // namespace
}  // namespace tavelo::serato
