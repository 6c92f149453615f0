/*
 * Pins the normalisation that lets tracks from different sources be compared: keys become Camelot
 * codes, tempos are folded into a band and rounded, and text is folded before it is hashed into
 * identities. Most tests are tables of raw input and exact result, with absent and unusable input
 * among the rows. The identity tests build on the text folding, since two spellings share a digest
 * only if they fold to the same text. One test repeats several of the calls from many threads at
 * once.
 */
#include "library/normalize.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <thread>
#include <vector>

using namespace tavelo::library;

namespace {

struct KeyCase {
    const char* raw;
    const char* want;  // nullptr: absent
};

// Open Key numbers become Camelot by adding 7 and wrapping after 12, with m giving A and d giving
// B: 1m is 8A, 6d is 13 and so 1B, 12M is 19 and so 7A. A root without a suffix is major. Numbers
// outside 1 to 12 give nothing, as do the spellings Fb and E#m.
TEST(NormalizeKey, EveryNotation) {
    const std::vector<KeyCase> cases = {
        // spelled minor keys, suffixes and roots
        {"Am", "8A"},
        {"A minor", "8A"},
        {"a min", "8A"},
        {"Aminor", "8A"},
        {"Amm", "8A"},
        {"Bb min", "3A"},
        {"Abm", "1A"},
        {"G#m", "1A"},
        {"  f#m\t", "11A"},
        {"C#m", "12A"},
        // spelled major keys
        {"C", "8B"},
        {"Cmaj", "8B"},
        {"C major", "8B"},
        {"Gb maj", "2B"},
        {"E", "12B"},
        {"Cb", "1B"},
        {"B", "1B"},
        // Camelot and Open Key
        {"8A", "8A"},
        {"08A", "8A"},
        {"8 A", "8A"},
        {"8a", "8A"},
        {"8\tA", "8A"},
        {"12b", "12B"},
        {"1m", "8A"},
        {"6d", "1B"},
        {"12M", "7A"},
        {"5D", "12B"},
        {"0A", nullptr},
        {"13B", nullptr},
        {"99m", nullptr},
        {"123A", nullptr},
        // symbols and width variants
        {"A\u266Fm", "3A"},
        {"B\u266D", "6B"},
        {"\uFF18\uFF21", "8A"},
        {"\uFF21\uFF4D", "8A"},
        {"\u00A08A\u3000", "8A"},
        {"\u0668A", "8A"} /* Arabic-Indic digit eight */,
        // nothing usable
        {"Fb", nullptr},
        {"E#m", nullptr},
        {"m", nullptr},
        {"minor", nullptr},
        {"Camelot 8A", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"Am\u00E9", nullptr},
    };
    for (const auto& c : cases) {
        auto got = normalize_key(std::string_view(c.raw));
        // A null want must not reach the string comparison, so absence has its own branch. There
        // *got is evaluated only when the check fails, which is when got holds a value.
        if (c.want)
            EXPECT_EQ(got, std::optional<std::string>(c.want)) << "key '" << c.raw << "'";
        else
            EXPECT_FALSE(got) << "key '" << c.raw << "' gave " << *got;
    }
    EXPECT_FALSE(normalize_key(std::nullopt));
}

// A reading lists the chosen tempo, the other octave if there is one, and a flag. The flag is set
// when the raw tempo lay outside the band and an octave of it was found inside, even if a slow
// genre then keeps the raw value: 70 in Hip Hop gives 70, 140, true.
struct BpmCase {
    std::optional<double> bpm;
    const char* genre;
    std::optional<long long> duration;
    BpmReading want;
};

// Both ends of the band count as inside: 100 offers 200 as its other octave, 100.01 offers none.
// Folding has a limit: 5.5 reaches 88 after four doublings, while 5.4 would need a fifth and stays
// as it is; 51200 reaches 200 after eight halvings, while 60000 would need a ninth. Below 60
// seconds the tempo is neither folded nor given another octave, and a duration of 0 counts as
// short, not as unknown.
TEST(NormalizeBpm, BandFoldingAndSlowGenres) {
    const auto none = std::nullopt;
    const std::vector<BpmCase> cases = {
        {128, "", none, {128.0, none, false}},
        {95, "", none, {95.0, 190.0, false}},
        {180, "", none, {180.0, 90.0, false}},
        {100, "", none, {100.0, 200.0, false}},
        {100.01, "", none, {100.01, none, false}},
        {176, "", none, {176.0, 88.0, false}},
        {87.9, "", none, {175.8, 87.9, true}},
        {70, "House", none, {140.0, 70.0, true}},
        {70, "Hip Hop", none, {70.0, 140.0, true}},
        {70, "Dubstep", none, {70.0, 140.0, true}},
        {70, "Trap", none, {70.0, 140.0, true}},
        {70, "FOLK", none, {70.0, 140.0, true}},
        {280, "hip hop", none, {140.0, 280.0, true}},
        {250, "", none, {125.0, 250.0, true}},
        {10, "", none, {160.0, 10.0, true}},
        {5.5, "", none, {88.0, 5.5, true}},
        {5.4, "", none, {5.4, none, false}},
        {51200, "", none, {200.0, 51200.0, true}},
        {60000, "", none, {60000.0, none, false}},
        {70, "", 30, {70.0, none, false}},
        {70, "", 0, {70.0, none, false}},
        {128, "", 59, {128.0, none, false}},
        {70, "", 60, {140.0, 70.0, true}},
        {127.999, "", none, {128.0, none, false}},
        {0, "", none, {}},
        {-120, "", none, {}},
        {none, "", none, {}},
        {std::nan(""), "", none, {}},
        {INFINITY, "", none, {}},
    };
    for (const auto& c : cases) {
        // An absent tempo is shown as -1 in the message, because the optional cannot be read
        // there.
        EXPECT_EQ(normalize_bpm(c.bpm, c.genre, c.duration), c.want)
            << "bpm " << (c.bpm ? *c.bpm : -1) << " genre " << c.genre;
    }
    // Custom bounds move the band.
    EXPECT_EQ(normalize_bpm(60.0, std::nullopt, std::nullopt, 60.0, 120.0),
              (BpmReading{60.0, 120.0, false}));
}

TEST(RoundBpm, FollowsTheBinaryValueAtDecimalHalves) {
    struct Case {
        double in, want;
    };
    // 0.125, 0.375 and 126.125 are exact binary halves (ties go to even); 2.675, 1.005 and
    // 128.135 lie just below their decimal half in binary, 128.145 and 90.015 just above.
    const std::vector<Case> cases = {
        {0.125, 0.12},
        {0.375, 0.38},
        {126.125, 126.12},
        {2.675, 2.67},
        {1.005, 1.0},
        {128.135, 128.13},
        {128.145, 128.15},
        {90.015, 90.02},
        {127.996, 128.0},
        {174.8249, 174.82},
        {-0.125, -0.12},
        {123.456, 123.46},
        {1e7 + 0.125, 1e7 + 0.12},
    };
    // Compared exactly, so the result must be the very double that the two-decimal literal gives.
    for (const auto& c : cases) EXPECT_EQ(round_bpm(c.in), c.want) << c.in;
}

// No-break, em and full-width forms turn into their plain equivalents, so mixed runs of spaces
// still collapse to one and trailing ones disappear.
TEST(NormText, FoldsDecomposesAndCollapses) {
    struct Case {
        const char* in;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"  The   Band ", "the band"},
        {"A\tB\nC", "a b c"},
        {"Stra\u00DFe", "strasse"},
        {"Beyonc\u00E9", "beyonce\u0301"},  // the accent stays, decomposed
        {"\uFF21\uFF22\u00A0\u00A0C\u2003", "ab c"},
        {"\u2167", "viii"},  // Roman numeral eight: compatibility decomposition
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(norm_text(std::string_view(c.in)), c.want) << c.in;
    EXPECT_EQ(norm_text(std::nullopt), "");
}

TEST(Identity, KnownDigestsAndTheDurationBucket) {
    // Digests of the hashed texts "the band\x1fsong\x1f48" and "strasse\x1f", so identities
    // agree with those the hosted service and other readers compute.
    EXPECT_EQ(make_track_id("  The  Band ", "Song", 243), "6c34160e3faddf88008b5bdee1958696");
    EXPECT_EQ(make_match_key("Stra\u00DFe", ""), "4e85b223794e06bcf37aa0386df00cc3");

    // The duration enters as whole steps of five seconds: 240 and 244 both give 48, 245 gives 49.
    // Two readings a second apart can therefore still differ at a step's edge.
    EXPECT_EQ(make_track_id("A", "B", 240), make_track_id("A", "B", 244));
    EXPECT_NE(make_track_id("A", "B", 244), make_track_id("A", "B", 245));
    // Unlike in normalize_bpm, a duration of 0 here means unknown.
    EXPECT_EQ(make_track_id("A", "B", 0), make_track_id("A", "B", std::nullopt));
    // Even without a duration the two kinds of identity differ, so one cannot be mistaken for the
    // other.
    EXPECT_NE(make_track_id("A", "B", std::nullopt), make_match_key("A", "B"));
    EXPECT_NE(make_track_id("A", "B", 240), make_track_id("A", "B", 300));
    // The separator keeps artist and title apart.
    EXPECT_NE(make_match_key("ab", "c"), make_match_key("a", "bc"));
}

// The binary identities worked out in one pass equal the texts, and only those texts parse back.
TEST(Identity, BinaryIdentitiesMatchTheTexts) {
    struct Case {
        const char* artist;
        const char* title;
        std::optional<long long> duration;
    };
    for (const Case& c : std::vector<Case>{{"  The  Band ", "Song", 243},
                                           {"Stra\u00DFe", "", std::nullopt},
                                           {"", "Untitled", 0},
                                           {"Beyonce\u0301", "HALO", -7}}) {
        const TrackIdentities ids = make_identities(c.artist, c.title, c.duration);
        EXPECT_EQ(identity_hex(ids.track_id), make_track_id(c.artist, c.title, c.duration))
            << c.artist;
        EXPECT_EQ(identity_hex(ids.match_key), make_match_key(c.artist, c.title)) << c.artist;
        EXPECT_EQ(parse_identity(identity_hex(ids.track_id)), ids.track_id);
    }
    const std::string hex = make_match_key("x", "y");
    std::string upper = hex;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The bad texts are one digit short, one digit long, not hexadecimal, and in upper case. A
    // digest without letters would look the same in upper case and parse, so the empty text takes
    // its place then.
    for (const std::string& bad :
         {hex.substr(1), hex + "0", std::string(32, 'g'), upper == hex ? "" : upper})
        EXPECT_FALSE(parse_identity(bad).has_value()) << bad;
}

TEST(Identity, SpellingsOfOneSongShareTheMatchKey) {
    const std::string want = make_match_key("Beyonc\u00E9", "Halo");
    // Each artist spelling folds to "beyonce" followed by the combining accent, so the hashed text
    // is the same.
    for (const char* artist : {"Beyonce\u0301", "BEYONC\u00C9", "  beyonc\u00E9  ", "Beyonc\u00E9"})
        EXPECT_EQ(make_match_key(artist, "  HALO "), want) << artist;
    EXPECT_NE(make_match_key("Beyonce", "Halo"), want);  // diacritics are not removed
    EXPECT_EQ(make_match_key("Daft  Punk", "One More\u00A0Time"),
              make_match_key("daft punk", "one more time"));
    EXPECT_EQ(make_match_key("x", "y").size(), 32u);
}

// Each thread counts failures in its own element of bad, so the counters need no lock, and they
// are read only after the joins.
TEST(Identity, SafeFromManyThreads) {
    const std::string want_key = make_match_key("Beyonc\u00E9", "Halo");
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop changes it while earlier threads still run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (make_match_key("BEYONCE\u0301", "halo") != want_key) ++bad[t];
                if (normalize_key(std::string_view("\uFF18\uFF21")) != "8A") ++bad[t];
                if (classify_crate("Beatport Top 100", 10) != "pool") ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(Display, ArtistDashTitleOrTitleAlone) {
    EXPECT_EQ(display_of("A", "B"), "A - B");
    EXPECT_EQ(display_of("", "B"), "B");
}

}  // namespace
