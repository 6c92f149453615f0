/*
 * Checks the text the library command prints about crates, play counts, the seed track and its
 * suggestions. Small helpers build tracks and id lists in memory, and the results are compared
 * with literal strings, so column widths, rounding and line breaks are all part of what is tested.
 */
#include "library/library_command.h"

#include <gtest/gtest.h>

using namespace tavelo::library;

namespace {

TrackPtr track(TrackKey id, std::string artist, std::string title, std::int64_t plays) {
    auto t = std::make_shared<EngineTrack>(
        EngineTrack{id, std::move(artist), std::move(title), "", 124.5, "8A", 300});
    t->play_count = plays;
    return t;
}

// Gives the ids 0 to n-1, so crates built with it overlap. The summary still adds up crate sizes:
// 1500 + 2 genre ids print as 1,502 although both ids of the smaller crate are also in the larger
// one.
std::vector<TrackKey> ids(int n) {
    std::vector<TrackKey> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

// The empty crate gets no row, and the two categories tied at 3 tracks come out with candidate_set
// first.
TEST(LibraryCommand, CrateSummaryByDescendingTracks) {
    std::vector<Crate> all{make_crate("Wedding", ids(3)),    make_crate("Deep House", ids(1500)),
                           make_crate("Empty", {}),          make_crate("Gig [2024-01-02]", ids(3)),
                           make_crate("Tech House", ids(2)), make_crate("Spotify", ids(4))};
    EXPECT_EQ(crate_summary_text(all),
              "\n--- crates ---\n"
              "  category          crates   tracks\n"
              "  genre                  2    1,502\n"
              "  pool                   1        4\n"
              "  candidate_set          1        3  <- trusted\n"
              "  dated_gig              1        3  <- trusted");
}

// The 17 sets have 3 to 6 tracks and "Long" has 10, so 18 crates qualify, 15 are listed and 3 are
// left for the last line. The full name is printed, not "Long", and its line ends after "on", 46
// characters in.
TEST(LibraryCommand, TrustedCratesListsTheFifteenLargest) {
    std::vector<Crate> crates;
    for (int i = 0; i < 17; ++i)
        crates.push_back(make_crate("Set " + std::to_string(i), ids(3 + i % 4)));
    crates.push_back(
        make_crate("Long", ids(10), "crate",
                   "A > very long path of crate names that runs on \u00E9\u00E9\u00E9"));
    std::string out = trusted_crates_text(crates);
    // The text starts with a newline, so the search for the end of the first line begins at index
    // 1.
    EXPECT_EQ(out.substr(0, out.find('\n', 1)), "\n  18 crates the engine will trust:");
    EXPECT_NE(
        out.find("\n         10  [candidate_set] A > very long path of crate names that runs on\n"),
        std::string::npos);
    EXPECT_NE(out.find("\n          6  [candidate_set] Set 3\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.rfind('\n')), "\n      ... and 3 more");
}

TEST(LibraryCommand, PlayCounts) {
    std::vector<TrackPtr> tracks;
    // The first four tracks get 10, 20, 30 and 40 plays, 100 in all, so plays and percentages read
    // alike.
    for (int i = 0; i < 40; ++i) tracks.push_back(track(i, "A", "T", i < 4 ? 10 * (i + 1) : 0));
    // 40 tracks: the top two hold 40 + 30 of 100 plays.
    EXPECT_EQ(play_counts_text(tracks, true),
              "\n--- play counts ---\n"
              "  from observed history: 4 tracks with 1+ plays\n"
              "  never played         : 36\n"
              "  total plays          : 100   max 40\n"
              "  top 5% share         : 70.0%   [original tuning measured 18.4%]");
    // With no plays at all, the total and share lines are left out, so no share of a zero total is
    // needed.
    EXPECT_EQ(play_counts_text({track(1, "A", "T", 0)}, true),
              "\n--- play counts ---\n"
              "  from observed history: 0 tracks with 1+ plays\n"
              "  never played         : 1");
}

TEST(LibraryCommand, SeedAndSuggestionLines) {
    std::vector<TrackPtr> tracks{track(1, "Daft Punk", "One More Time", 0),
                                 track(2, "Caf\u00C9 Tacvba", "Eres", 0)};
    EXPECT_EQ(find_seed(tracks, {"PUNK", "one"}), tracks[0]);
    EXPECT_EQ(find_seed(tracks, {"caf\u00E9"}), tracks[1]);
    EXPECT_EQ(find_seed(tracks, {"nothing"}), nullptr);
    // An empty word list finds nothing rather than matching the first track.
    EXPECT_EQ(find_seed(tracks, {}), nullptr);
    EXPECT_EQ(seed_text(*tracks[0]), "\n  from: Daft Punk - One More Time  (124.5 BPM, 8A)");
    // An empty artist leaves the title alone, and a missing BPM or empty key prints as "?".
    EngineTrack unknown{3, "", "Loop", "", std::nullopt, "", std::nullopt};
    EXPECT_EQ(seed_text(unknown), "\n  from: Loop  (? BPM, ?)");
    // The padding counts characters, not bytes: the 9 characters here plus 43 spaces and one more
    // put the score at the same column as 50 characters plus 3 spaces below.
    EXPECT_EQ(suggestion_text(2, '*', "\u00C9 - short", 0.12345, "same key"),
              "  *2. \u00C9 - short" + std::string(43, ' ') + " 0.123\n       same key");
    std::string longest(60, 'x');
    EXPECT_EQ(suggestion_text(1, ' ', longest, 1, "r"),
              "   1. " + std::string(50, 'x') + "   1.000\n       r");
    EXPECT_EQ(nothing_matching_text({"Foo", "BAR"}), "\n  nothing matching 'foo bar'");
}

}  // namespace
