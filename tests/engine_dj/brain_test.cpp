// A Brain of the `engine` kind: what it keeps of the unit cache, and loading without a socket.
#include "server/brain.h"

#include <gtest/gtest.h>

#include "engine_dj_support.h"
#include "fixtures/testdata.h"
#include "no_socket.h"
#include "sources/engine_dj/enginedj_bridge.h"

namespace tavelo::engine_dj {
namespace {

namespace fs = std::filesystem;

server::Settings settings_in(const testing::TempHome& home) {
    server::Settings s;
    s.HOME = home.path();
    return s;
}

TEST(EngineBrain, KeepsWhatTheUnitCacheHeldAndNoticesAChange) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    testing::TempHome home;
    const fs::path cache = testing::unit_cache(home / ".tavelo");
    const auto s = settings_in(home);
    server::Brain unit(cache.string(), "engine", {.settings = &s, .engine_seed = 1});
    // "(SD)" sorts before "MY STICK (USB 1)", so source 1 is the stick, and "1:7" is row 7 of its
    // database.
    ASSERT_TRUE(unit.lib().find(library::TrackKey("1:7")));
    ASSERT_TRUE(unit.library_signature().has_value());
    EXPECT_TRUE(unit.holds_cache(cache.string()));
    // The detour through ".." names the same folder, so holds_cache has to compare resolved paths,
    // not the strings.
    EXPECT_TRUE(unit.holds_cache((cache / ".." / "unit").string()));

    {
        // The block ends the connection before holds_cache reads the same database again.
        core::Db db((cache / "(SD)" / LIBRARY_DB_NAME).string(), core::Db::Mode::ReadWriteCreate);
        db.exec("INSERT INTO Track (title) VALUES ('Copied later')");
    }
    EXPECT_FALSE(unit.holds_cache(cache.string())) << "a drive gained a track";

    testing::desktop_library(home / "Music", "4.0.0");
    // Without a path the Brain finds the library through HOME, which TempHome has pointed at the
    // temporary folder.
    server::Brain desktop(std::nullopt, "engine", {.settings = &s, .engine_seed = 1});
    EXPECT_EQ(desktop.lib().all_tracks().size(), 3u);
    EXPECT_FALSE(desktop.library_signature().has_value());
    EXPECT_FALSE(desktop.holds_cache(cache.string())) << "built elsewhere: the cache is new";
}

TEST(EngineBrain, LoadsAndSuggestsWithoutASocket) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    testing::TempHome home;
    // "DJ STICK (USB 1)" sorts first and holds 3 tracks. Track "0:1" has just 2 neighbours on its
    // own drive, so the 5 suggestions expected below must draw on the other drive too.
    const fs::path cache = testing::mixable_unit_cache(home / ".tavelo", 3, 12);
    testing::desktop_library(home / "Music", "2.0.0");
    const auto s = settings_in(home);
    auto outcome = testing::run_without_sockets([&] {
        server::Brain unit(cache.string(), "engine", {.settings = &s, .engine_seed = 1});
        unit.set_current(library::TrackKey("0:1"), "manual");
        // Problems inside the callback are thrown, not asserted, because the test judges the run
        // by the outcome's flags and exit code.
        if (unit.snapshot()["suggestions"].size() != 5) throw std::runtime_error("no suggestions");
        unit.status_summary();
        server::Brain desktop(std::nullopt, "engine", {.settings = &s, .engine_seed = 1});
        if (desktop.lib().all_tracks().empty()) throw std::runtime_error("no desktop library");
    });
    // This check comes first: without the filter, opened_socket would prove nothing.
    if (!outcome.filter_installed) GTEST_SKIP() << "the kernel refused a seccomp filter here";
    EXPECT_FALSE(outcome.opened_socket) << "an engine Brain made a socket call";
    EXPECT_EQ(outcome.exit_code, 0);
}

}  // namespace
}  // namespace tavelo::engine_dj
