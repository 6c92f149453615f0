#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "library/now_playing.h"
#include "server/settings.h"
#include "temp_home.h"

namespace tavelo::server {
namespace {

using test::TempHome;
using Kinds = std::vector<std::string>;

// Serato's standard locations are under the user's home folder, which HOME names; the test
// points HOME at its own folder for as long as it runs.
class Detection : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) _saved_home = h;
        ::setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        if (_saved_home) ::setenv("HOME", _saved_home->c_str(), 1);
        else ::unsetenv("HOME");
    }
    std::string install_serato() {
        auto db = home.path() / ".serato" / "Library" / "master.sqlite";
        std::filesystem::create_directories(db.parent_path());
        std::ofstream(db) << "SQLite format 3";
        return db.string();
    }
    void save(const Json& config) { _save_config(home.settings, config); }

    TempHome home;

private:
    std::optional<std::string> _saved_home;
};

TEST_F(Detection, NothingInstalledStartsWithEngine) {
    EXPECT_EQ(_detect_available_kinds(home.settings), (Kinds{"engine", "prolink"}));
    EXPECT_EQ(_detect_library_kind(home.settings), "engine");
}

TEST_F(Detection, SeratoInItsStandardPlace) {
    install_serato();
    EXPECT_EQ(_detect_available_kinds(home.settings), (Kinds{"serato", "engine", "prolink"}));
    EXPECT_EQ(_detect_library_kind(home.settings), "serato");
}

TEST_F(Detection, APathMeansSeratoOnly) {
    EXPECT_EQ(_detect_available_kinds(home.settings, "/anything.sqlite"), (Kinds{"serato"}));
    EXPECT_EQ(_detect_library_kind(home.settings, "/anything.sqlite"), "serato");
}

TEST_F(Detection, SavedPathOverridesTheStandardPlace) {
    auto elsewhere = home.path() / "usb" / "master.sqlite";
    std::filesystem::create_directories(elsewhere.parent_path());
    std::ofstream(elsewhere) << "x";
    save({{"library_paths", {{"serato", elsewhere.string()}}}});
    EXPECT_EQ(_detect_available_kinds(home.settings).front(), "serato");
    // A saved path that is gone is not rescued by the standard place.
    install_serato();
    save({{"library_paths", {{"serato", (home.path() / "gone.sqlite").string()}}}});
    EXPECT_EQ(_detect_available_kinds(home.settings), (Kinds{"engine", "prolink"}));
}

TEST_F(Detection, ChoiceOrder) {
    install_serato();
    struct Case {
        const char* forced;
        Json config;
        const char* kind;
    };
    const Case cases[] = {
        {"", Json::object(), "serato"},
        {"", {{"library_kind", "djay"}}, "djay"},
        {"", {{"library_kind", "itunes"}}, "serato"},
        {"", {{"library_kind", 3}}, "serato"},
        {"prolink", {{"library_kind", "djay"}}, "prolink"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        save(c.config);
        Settings s = home.settings;
        s.LIBRARY_KIND = c.forced;
        EXPECT_EQ(_detect_library_kind(s), c.kind);
    }
}

TEST_F(Detection, AFailingProbeIsReportedAndCountsAsNotFound) {
    std::vector<KindProbe> probes = {
        {"serato", [](const Settings&, const std::optional<std::string>&) -> bool {
             throw std::runtime_error("disk on fire");
         }},
        {"djay", [](const Settings&, const std::optional<std::string>& p) { return !p; }},
    };
    ::testing::internal::CaptureStdout();
    Kinds kinds = _detect_available_kinds(home.settings, std::nullopt, probes);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(kinds, (Kinds{"djay", "engine", "prolink"}));
    EXPECT_EQ(out, "  (serato detection failed: std::runtime_error: disk on fire)\n");
}

TEST_F(Detection, StatusListIsReusedForTenSeconds) {
    int detections = 0;
    bool installed = false;
    std::vector<KindProbe> probes = {
        {"serato", [&](const Settings&, const std::optional<std::string>&) {
             ++detections;
             return installed;
         }},
    };
    core::FakeClock clock;
    KindsCache cache;
    auto status = [&] { return _available_kinds_for_status(home.settings, clock, cache, probes); };

    EXPECT_EQ(status(), (Kinds{"engine", "prolink"}));
    installed = true;
    clock.advance(9.9);
    EXPECT_EQ(status(), (Kinds{"engine", "prolink"}));
    EXPECT_EQ(detections, 1);
    clock.advance(0.1);
    EXPECT_EQ(status(), (Kinds{"serato", "engine", "prolink"}));
    EXPECT_EQ(detections, 2);
    // Wall time jumping does not matter; only the monotonic clock does.
    clock.set_now(0);
    EXPECT_EQ(status().size(), 3u);
    EXPECT_EQ(detections, 2);
}

TEST_F(Detection, ResolveDbPathTexts) {
    auto missing = (home.path() / "nope.sqlite").string();
    try {
        resolve_db_path(missing);
        FAIL();
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()), "No such file: " + missing);
    }
    try {
        resolve_db_path();
        FAIL();
    } catch (const library::NotFound& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No Serato library found. Pass the path to master.sqlite explicitly if your "
                  "install is somewhere unusual.");
    }
    std::string standard = install_serato();
    EXPECT_EQ(resolve_db_path(), standard);
    EXPECT_EQ(resolve_db_path(standard), standard);
}

}  // namespace
}  // namespace tavelo::server
