// Detection of the installed kinds and the choice of the kind to load, over kinds of the test's
// own (the registry's real kinds are tested with their readers).
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/settings.h"
#include "temp_home.h"

namespace tavelo::server {
namespace {

using test::TempHome;
using Kinds = std::vector<std::string>;

// A desktop kind found when `installed` says so (the saved path, when there is one, decides),
// and a network kind that is always offered.
struct FakeKinds {
    bool desk_installed = false;
    int probes = 0;
    library::KindDescriptor desk, other, net;
    KindList list;

    FakeKinds() {
        desk.name = "desk";
        desk.probe = [this](const library::KindContext& ctx) {
            ++probes;
            return ctx.path ? *ctx.path == "/saved/desk.db" : desk_installed;
        };
        other.name = "other";
        other.probe = [](const library::KindContext&) -> bool {
            throw std::runtime_error("disk on fire");
        };
        net.name = "net";
        net.always_offered = true;
        list = {&desk, &other, &net};
    }
};

class Detection : public ::testing::Test {
  protected:
    void save(const Json& config) { save_config(home.settings, config); }
    Kinds detect(const std::optional<std::string>& path = {}) {
        ::testing::internal::CaptureStdout();
        Kinds out = detect_available_kinds(home.settings, path, kinds.list);
        notes = ::testing::internal::GetCapturedStdout();
        return out;
    }

    TempHome home;
    FakeKinds kinds;
    std::string notes;
};

TEST_F(Detection, ProbesInOrderWithTheSavedPathAndAlwaysOffersNetworkKinds) {
    EXPECT_EQ(detect(), (Kinds{"net"}));
    // A failing probe is reported and counts as not found.
    EXPECT_EQ(notes, "  (other detection failed: std::runtime_error: disk on fire)\n");
    kinds.desk_installed = true;
    EXPECT_EQ(detect(), (Kinds{"desk", "net"}));
    // A saved path is the probe's override: one that is gone is not rescued by the usual place.
    save({{"library_paths", {{"desk", "/gone/desk.db"}}}});
    EXPECT_EQ(detect(), (Kinds{"net"}));
    kinds.desk_installed = false;
    save({{"library_paths", {{"desk", "/saved/desk.db"}}}});
    EXPECT_EQ(detect(), (Kinds{"desk", "net"}));
}

TEST_F(Detection, APathMeansTheFirstKindOnly) {
    EXPECT_EQ(detect("/anything.db"), (Kinds{"desk"}));
    EXPECT_EQ(kinds.probes, 0);
    EXPECT_EQ(detect_library_kind(home.settings, "/anything.db", kinds.list), "desk");
}

TEST_F(Detection, ChoiceOrder) {
    struct Case {
        const char* name;
        const char* forced;
        Json config;
        bool desk_installed;
        KindList list;
        const char* kind;
    };
    const KindList no_network = {&kinds.desk, &kinds.other};
    const Case cases[] = {
        {"first found", "", Json::object(), true, kinds.list, "desk"},
        {"nothing installed: the network kind", "", Json::object(), false, kinds.list, "net"},
        {"nothing at all: the first kind", "", Json::object(), false, no_network, "desk"},
        {"saved", "", {{"library_kind", "net"}}, true, kinds.list, "net"},
        {"saved kind not built", "", {{"library_kind", "itunes"}}, true, kinds.list, "desk"},
        {"saved nonsense", "", {{"library_kind", 3}}, true, kinds.list, "desk"},
        {"forced", "other", {{"library_kind", "net"}}, true, kinds.list, "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save(c.config);
        kinds.desk_installed = c.desk_installed;
        Settings s = home.settings;
        s.LIBRARY_KIND = c.forced;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(detect_library_kind(s, std::nullopt, c.list), c.kind);
        ::testing::internal::GetCapturedStdout();
    }
}

TEST_F(Detection, StatusListIsReusedForTenSeconds) {
    core::FakeClock clock;
    KindsCache cache;
    const KindList list = {&kinds.desk, &kinds.net};
    auto status = [&] { return available_kinds_for_status(home.settings, clock, cache, list); };

    EXPECT_EQ(status(), (Kinds{"net"}));
    kinds.desk_installed = true;
    clock.advance(9.9);
    EXPECT_EQ(status(), (Kinds{"net"}));
    EXPECT_EQ(kinds.probes, 1);
    clock.advance(0.1);
    EXPECT_EQ(status(), (Kinds{"desk", "net"}));
    EXPECT_EQ(kinds.probes, 2);
    // Wall time jumping does not matter; only the monotonic clock does.
    clock.set_now(0);
    EXPECT_EQ(status().size(), 2u);
    EXPECT_EQ(kinds.probes, 2);
}

// The kind's context carries the folders of the settings and the kinds' settings, given or
// declared, and keeps them after the settings are gone.
TEST(KindContext, OwnsTheSettingsItReads) {
    library::KindDescriptor k;
    k.name = "desk";
    k.settings = {{"DESK_KEY", "fallback", "", true, {}}};
    const KindList list = {&k};
    library::KindContext ctx;
    {
        TempHome home;
        Settings s = home.settings;
        EXPECT_EQ(kind_context(s, std::nullopt, list).get("DESK_KEY"), "fallback");
        s.KIND_SETTINGS["DESK_KEY"] = "given";
        ctx = kind_context(s, "/lib.db", list);
        EXPECT_EQ(ctx.home, home.path());
        EXPECT_EQ(ctx.data_folder, home.data());
    }
    EXPECT_EQ(ctx.get("DESK_KEY"), "given");
    EXPECT_EQ(ctx.get("UNDECLARED"), "");
    EXPECT_EQ(ctx.path, "/lib.db");
}

}  // namespace
}  // namespace tavelo::server
