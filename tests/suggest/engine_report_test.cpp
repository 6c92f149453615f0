/*
 * Pins down the text that engine_report returns for a small fixed library. The search words pick a
 * starting track, matching parts of artist and title whatever their case, and its suggestions
 * follow the engine's own description at two lines each. With no words or no match the text ends
 * early.
 */
#include "suggest/engine_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib_builder.h"

namespace tavelo::suggest {
namespace {

using library::BridgedLibrary;
using testing::T;
using testing::track;

// getline yields no extra empty entry after a final newline, so the count covers printed lines
// only.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// long_title must stay declared before lib: members initialize in declaration order, and lib's
// initializer reads it.
struct ReportLib {
    std::string long_title = std::string(60, 'x');
    BridgedLibrary lib{{track({1, "Alpha", "Sunrise", "house", 124, "8A"}),
                        track({2, "Beta", "Song", "house", 124, "8A"}),
                        track({3, "Gamma", long_title, "house", 124.5, "9A", 4}),
                        track({4, "", "No Key", "house", std::nullopt, ""})},
                       {}};
};

TEST(EngineReport, SeedAndSuggestions) {
    ReportLib r;
    Engine e(r.lib, 7);
    const std::string text = engine_report(e, r.lib, {"ALPHA", "sun"});
    auto lines = lines_of(text);
    // Five lines up to the starting track plus two for each of two suggestions; track 4, without
    // tempo or key, is not listed.
    ASSERT_EQ(lines.size(), 9u) << text;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "--- engine ---");
    EXPECT_EQ(lines[2], "  " + e.describe());
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "  from: Alpha - Sunrise  (124.0 BPM, 8A)");
    // Regular places carry no mark; the display is cut to 50 and padded to 52 columns.
    EXPECT_EQ(lines[5].substr(0, 62), "   1. Beta - Song" + std::string(52 - 11, ' ') + " 0.8");
    EXPECT_EQ(lines[5].size(), 6u + 52 + 1 + 5);
    EXPECT_EQ(lines[6], "       never played \xC2\xB7 same key \xC2\xB7 124 BPM \xC2\xB7 House");
    // "Gamma - " takes 8 columns, so 42 of the 60 x's fit into 50, then two blanks pad to 52.
    EXPECT_EQ(lines[7].substr(0, 6 + 52), "   2. Gamma - " + std::string(42, 'x') + "  ");
    EXPECT_EQ(lines[8],
              "       played 4x \xC2\xB7 +1 on the wheel \xC2\xB7 124 BPM \xC2\xB7 House");
    Engine again(r.lib, 7);
    EXPECT_EQ(engine_report(again, r.lib, {"ALPHA", "sun"}), text);
}

TEST(EngineReport, WithoutWordsOrMatch) {
    ReportLib r;
    Engine e(r.lib, 7);
    EXPECT_EQ(engine_report(e, r.lib, {}), "\n--- engine ---\n  " + e.describe() + "\n");
    EXPECT_EQ(engine_report(e, r.lib, {"ZZZ", "Top"}),
              "\n--- engine ---\n  " + e.describe() + "\n\n  nothing matching 'zzz top'\n");
    // A search that matches nothing must not mark a track as played.
    EXPECT_TRUE(e.played_tonight().empty());
    // An empty artist drops the dash too, leaving the bare title.
    auto text = engine_report(e, r.lib, {"no key"});
    EXPECT_NE(text.find("  from: No Key  (? BPM, ?)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavelo::suggest
