/*
 * Checks the functions that compare two tracks on key, tempo, play count, genre words and
 * recording, using plain values and no engine. The scoring functions return a number with its
 * reason, and each has a twin that returns the number alone; the tables run both on the same row
 * so that they cannot drift apart. The last test puts load on the cached functions from two
 * threads.
 */
#include "suggest/pair_scores.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavelo::suggest {
namespace {

TEST(ParseCamelot, AcceptsOnlyWheelCodes) {
    struct Case {
        const char* code;
        std::optional<Camelot> want;
    };
    // Outer whitespace, a lower-case letter and a leading zero are accepted. The number must be 1
    // to 12 in at most two digits, directly followed by A or B.
    const Case cases[] = {
        {"8A", Camelot{8, 'A'}},      {"08A", Camelot{8, 'A'}}, {"8a", Camelot{8, 'A'}},
        {" 12b\t", Camelot{12, 'B'}}, {"1B", Camelot{1, 'B'}},  {"0A", std::nullopt},
        {"13B", std::nullopt},        {"", std::nullopt},       {"A", std::nullopt},
        {"123A", std::nullopt},       {"8C", std::nullopt},     {"8 A", std::nullopt},
        {"Am", std::nullopt},         {"-1A", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_camelot(c.code), c.want) << c.code;
}

TEST(HarmonicScore, RelationsOnTheWheel) {
    struct Case {
        const char* a;
        const char* b;
        double score;
        const char* reason;
    };
    // Direction matters: 3B to 10B is seven places up and a boost, while the way back is a clash.
    // The wheel wraps, so 12A to 1A is +1. One step combined with a change of letter, as in 8A to
    // 9B, is a clash too. A key that cannot be read gives a neutral 0.35 without a reason.
    const Case cases[] = {
        {"8A", "8A", 1.0, "same key"},
        {" 8a ", "8A", 1.0, "same key"},
        {"8A", "9A", 0.92, "+1 on the wheel"},
        {"12A", "1A", 0.92, "+1 on the wheel"},
        {"1A", "12A", 0.92, "-1 on the wheel"},
        {"8A", "8B", 0.85, "relative major/minor"},
        {"3B", "10B", 0.62, "energy boost (+7)"},
        {"10B", "3B", 0.18, "key clash"},
        {"8A", "10A", 0.45, "two steps out"},
        {"8A", "6A", 0.45, "two steps out"},
        {"8A", "9B", 0.18, "key clash"},
        {"8A", "", 0.35, ""},
        {"", "", 0.35, ""},
        {"8A", "13A", 0.35, ""},
    };
    for (const auto& c : cases) {
        Scored s = harmonic_score(c.a, c.b);
        EXPECT_DOUBLE_EQ(s.score, c.score) << c.a << " -> " << c.b;
        EXPECT_EQ(s.reason, c.reason) << c.a << " -> " << c.b;
        EXPECT_EQ(harmonic_value(parse_camelot(c.a), parse_camelot(c.b)), s.score);
    }
}

TEST(TempoTier, LimitsAreInclusive) {
    // The flag moves the last accepted difference from 12 to 18. Beyond it the result is empty,
    // which is not the same as a low score.
    EXPECT_EQ(tempo_tier(2.0, true), 1.0);
    EXPECT_EQ(tempo_tier(2.0001, true), 0.85);
    EXPECT_EQ(tempo_tier(18.0, true), 0.12);
    EXPECT_EQ(tempo_tier(18.01, true), std::nullopt);
    EXPECT_EQ(tempo_tier(12.0, false), 0.2);
    EXPECT_EQ(tempo_tier(12.01, false), std::nullopt);
}

TEST(TempoScore, ReadingsAndReasons) {
    using O = std::optional<double>;
    struct Case {
        O a, b, a_alt, b_alt;
        double score;
        const char* reason;
    };
    // The alternative readings are tried as well and the best score wins. For 86 against 128 with
    // the alternative 129, the difference is under 1 %, so the score is 1.0 and the reason marks
    // the ambiguous read. An alternative of 172 does not help against 128. A tempo of zero counts
    // as missing and gives 0.35, whereas two known tempos that do not fit give 0.0.
    const Case cases[] = {
        {128, 128, {}, {}, 1.0, "128 BPM"},
        {120, 126, {}, {}, 0.62, "+6 BPM"},
        {120, 114, {}, {}, 0.62, "-6 BPM"},
        {124, 126.5, {}, {}, 0.85, "126 BPM"},  // halves go to the even neighbour
        {124, 127.5, {}, {}, 0.85, "128 BPM"},
        {87, 174, {}, {}, 0.55, "double-time"},
        {140, 70, {}, {}, 0.55, "half-time"},
        {100, 130, {}, {}, 0.0, ""},
        {128, 86, {}, 172, 0.0, ""},
        {86, 128, 129, {}, 1.0, "128 BPM (ambiguous read)"},
        {128, 86, {}, 128.5, 1.0, "128 BPM (ambiguous read)"},
        {100, 100, {}, 100, 1.0, "100 BPM"},  // a tie keeps the earlier reading
        {0, 128, {}, {}, 0.35, ""},
        {{}, 128, {}, {}, 0.35, ""},
        {128, {}, {}, {}, 0.35, ""},
    };
    for (const auto& c : cases) {
        Scored s = tempo_score(c.a, c.b, c.a_alt, c.b_alt);
        EXPECT_DOUBLE_EQ(s.score, c.score) << c.a.value_or(-1) << " -> " << c.b.value_or(-1);
        EXPECT_EQ(s.reason, c.reason) << c.a.value_or(-1) << " -> " << c.b.value_or(-1);
        EXPECT_EQ(tempo_value(c.a, c.b, c.a_alt, c.b_alt), s.score);
    }
}

TEST(NoveltyScore, Bands) {
    struct Case {
        std::int64_t plays;
        double score;
        const char* reason;
    };
    // The rows sit on the edges of the bands 0, 1-2, 3-5 and 6 or more. A negative count is
    // treated as never played.
    const Case cases[] = {{-1, 1.0, "never played"}, {0, 1.0, "never played"},
                          {1, 0.4, "played 1x"},     {2, 0.4, "played 2x"},
                          {3, 0.24, "played 3x"},    {5, 0.24, "played 5x"},
                          {6, 0.12, "played 6x"},    {40, 0.12, "played 40x"}};
    for (const auto& c : cases) {
        EXPECT_EQ(novelty_score(c.plays), (Scored{c.score, c.reason})) << c.plays;
        EXPECT_EQ(novelty_value(c.plays), c.score);
    }
}

TEST(GenreWords, SplitsAtNonLettersAndDropsFiller) {
    using W = std::vector<std::string>;
    // The words come back sorted and without duplicates, so two genres can be compared word by
    // word.
    EXPECT_EQ(genre_words("deep house"), (W{"deep", "house"}));
    EXPECT_EQ(genre_words("drum & bass"), (W{"drum"}));
    EXPECT_EQ(genre_words("electronic dance music"), W{});
    EXPECT_EQ(genre_words("afro-house"), (W{"afro", "house"}));
    EXPECT_EQ(genre_words("90s house"), (W{"house", "s"}));
    EXPECT_EQ(genre_words("house house/house"), (W{"house"}));
    // The accented letter is two bytes in UTF-8, and neither is an ASCII letter, so it splits the
    // word in two.
    EXPECT_EQ(genre_words("m\xC3\xBAsica latina"), (W{"latina", "m", "sica"}));
    EXPECT_EQ(genre_words(""), W{});
}

TEST(Recording, CopiesOfOneRecordingShareIt) {
    library::EngineTrack a, b, c;
    a.artist = "Artist";
    a.title = "Song";
    a.duration_s = 301;
    b = a;
    b.artist = "  ARTIST ";
    // In whole numbers 301 / 5 and 303 / 5 both give 60, while 420 / 5 gives 84. Case and outer
    // spaces in the artist do not count.
    b.duration_s = 303;  // same 5-second bucket
    c = a;
    c.duration_s = 420;
    EXPECT_EQ(recording_identity(a), recording_identity(b));
    EXPECT_NE(recording_identity(a), recording_identity(c));
    EXPECT_EQ(recording_identity(a).size(), 32u);
}

// The memo tables are per thread and bounded; a flood of distinct inputs on two threads must
// still give every result as computed fresh.
TEST(PairScoreCaches, StayCorrectUnderChurnOnTwoThreads) {
    // The salt makes the two threads ask for different keys at the same step. The junk calls are
    // there to fill the caches, and their results are dropped.
    auto work = [](int salt, int* bad) {
        for (int i = 0; i < 20000; ++i) {
            std::string a = std::to_string((i + salt) % 12 + 1) + "A";
            std::string junk = "x" + std::to_string(i);  // distinct keys push the caches over
            harmonic_score(junk, a);
            genre_words(junk);
            Scored s = harmonic_score(a, a);
            if (s.score != 1.0 || s.reason != "same key") ++*bad;
            // Digits separate words, so "deep house x123" gives deep, house and x.
            if (genre_words("deep house " + junk).size() != 3) ++*bad;
        }
    };
    // Each thread has its own counter, and both are read after the joins, so no lock is needed.
    int bad1 = 0, bad2 = 0;
    std::thread t1(work, 0, &bad1), t2(work, 5, &bad2);
    t1.join();
    t2.join();
    EXPECT_EQ(bad1 + bad2, 0);
}

}  // namespace
}  // namespace tavelo::suggest
