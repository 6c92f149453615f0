#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "devices/capture/pcap_capture.h"
#include "devices/stagelinq/stagelinq_capture.h"

namespace fs = std::filesystem;
namespace sl = tavelo::stagelinq;

namespace {

fs::path testdata() {
    const char* env = std::getenv("TAVELO_TESTDATA");
    return env && *env ? fs::path(env) : fs::path(TAVELO_TESTDATA_DEFAULT);
}

const sl::CapturedDevice* device(const sl::CaptureReport& r, const std::string& name) {
    for (const auto& d : r.devices)
        if (d.ann.device == name) return &d;
    return nullptr;
}

}  // namespace

// A standalone unit booting with a mixer on the same link, the mixer connecting to it.
TEST(StagelinqCapture, EveryMessageOfARealUnitParses) {
    const auto file = testdata() / "stagelinq" / "unit_boot.pcap";
    if (!fs::exists(file)) GTEST_SKIP() << "no " << file << " (set TAVELO_TESTDATA)";
    const auto r = sl::analyse_capture(file.string());
    EXPECT_EQ(r.bad_total(), 0u) << (r.bad.empty() ? "" : r.bad.begin()->first);
    EXPECT_GE(r.discovery, 20u);
    EXPECT_GT(r.main_messages, 10u);
    EXPECT_GT(r.state_values, 10u);
    EXPECT_GT(r.state_other, 10u);  // the mixer's subscriptions

    const auto* unit = device(r, "sc6000");
    const auto* mixer = device(r, "DN-X1800Prime");
    ASSERT_TRUE(unit);
    ASSERT_TRUE(mixer);
    EXPECT_EQ(mixer->ann.software, "JM08");
    EXPECT_NE(unit->ann.port, 0);
    EXPECT_TRUE(unit->services.count("StateMap"));
    EXPECT_TRUE(unit->services.count("FileTransfer"));
    bool deck_titled = false;
    for (const auto& [deck, values] : r.deck_values) {
        EXPECT_EQ(deck.rfind("sc6000 ", 0), 0u) << deck;
        deck_titled |= values.count("Track/CurrentBPM") > 0;
    }
    EXPECT_TRUE(deck_titled);
}

TEST(StagelinqCapture, UnreadableFile) {
    EXPECT_THROW(sl::analyse_capture("/nonexistent/x.pcap"), tavelo::capture::CaptureError);
}
