/*
 * Pins three things about crates: the category a name and track count lead to, the cleaning of raw
 * names, and the values a Crate derives from its parts. The table passes names and sizes straight
 * to classify_crate, while the last test goes through make_crate, where the id list supplies the
 * size. The name rules come before the size rules, so a size decides only when no name rule
 * matches.
 */
#include <gtest/gtest.h>

#include <vector>

#include "library/bridge_common.h"
#include "library/normalize.h"

using namespace tavelo::library;

namespace {

struct CrateCase {
    const char* name;
    long long size;
    const char* want;
};

// "3/14" is a date, but "3 / 14" with spaces, "13/14" (no month 13) and "3/32" (no day 32) are
// ranges. The Wedding rows sit on both sides of each size limit: 3 to 400 gives candidate_set,
// 1001 gives bulk, and 2, 401 and 1000 give other.
TEST(ClassifyCrate, FirstMatchingRuleWins) {
    const std::vector<CrateCase> cases = {
        // pools: word boundary after the name, case and optional inner space
        {"Beatport Top 100", 5000, "pool"},
        {"dj city", 10, "pool"},
        {"  DJCity Uploads", 10, "pool"},
        {"BEAT PORT", 10, "pool"},
        {"late night record", 10, "pool"},
        {"late night records", 10, "candidate_set"},
        {"Beatportal", 10, "candidate_set"},
        {"Spotify [2024-03-15]", 10, "pool"},  // a pool name wins over a date
        // dates
        {"Club Night [2024-03-15]", 2000, "dated_gig"},
        {"2024 Mar 15 Club", 2000, "dated_gig"},
        {"2024 March 15 Club", 2, "other"},
        {"2024\u00A0Mar\u20035", 2, "dated_gig"},  // Unicode whitespace
        {"3/14", 2000, "dated_gig"},
        {"12-31", 0, "dated_gig"},
        {"1\u201331", 0, "dated_gig"},
        // number ranges
        {"3 / 14", 2, "bpm_range"},
        {"13/14", 2, "bpm_range"},
        {"120-125", 2, "bpm_range"},
        {"90/100", 2, "bpm_range"},
        {"3/32", 2, "bpm_range"},
        {"\uFF13/\uFF11\uFF14", 2, "dated_gig"},  // full-width digits are digits too
        // genres, whatever the size
        {"Deep House", 5000, "genre"},
        {"Afro_House (2023)", 2, "genre"},
        {"Drum & Bass", 2, "genre"},
        {"R&B", 2, "genre"},
        {"r & b / soul", 2, "genre"},
        {"Tech-House, Techno", 2, "genre"},
        {"Deep\u00A0House", 2, "genre"},
        {"Deep House (old", 2, "other"},
        {"House Party Mix", 2, "other"},
        {"[2023]", 2, "other"},
        // sizes
        {"", 50, "candidate_set"},
        {"Wedding", 2, "other"},
        {"Wedding", 3, "candidate_set"},
        {"Wedding", 400, "candidate_set"},
        {"Wedding", 401, "other"},
        {"Wedding", 1000, "other"},
        {"Wedding", 1001, "bulk"},
    };
    // The quotes in the message make leading spaces and an empty name visible when a row fails.
    for (const auto& c : cases)
        EXPECT_EQ(classify_crate(c.name, c.size), c.want) << "'" << c.name << "' " << c.size;
}

TEST(CleanCrateName, DropsPrivateUseGlyphsAndTrims) {
    EXPECT_EQ(clean_crate_name(std::string_view("\uE001 Warm Up  ")), "Warm Up");
    EXPECT_EQ(clean_crate_name(std::string_view("Peak\U000F0001 Time\uF8FF")), "Peak Time");
    EXPECT_EQ(clean_crate_name(std::string_view("\u3000Caf\u00E9\u00A0")), "Caf\u00E9");
    EXPECT_EQ(clean_crate_name(std::nullopt), "");
}

TEST(Crate, DerivedMembers) {
    Crate c = make_crate("Warm Up", {1, 2, 3});
    EXPECT_EQ(c.full_name, "Warm Up");
    EXPECT_EQ(c.kind, "crate");
    EXPECT_EQ(c.category(), "candidate_set");
    EXPECT_TRUE(c.is_curated());

    // The plain name is classified, not the path of names.
    Crate g = make_crate("Deep House", {1, 2, 3}, "folder", "Gigs [2024-03-15] > Deep House");
    EXPECT_EQ(g.full_name, "Gigs [2024-03-15] > Deep House");
    EXPECT_EQ(g.category(), "genre");
    EXPECT_FALSE(g.is_curated());
    // The source's flag is enough on its own: the category is still genre, yet the crate now
    // counts as curated.
    g.curated_by_source = true;
    EXPECT_TRUE(g.is_curated());
}

}  // namespace
