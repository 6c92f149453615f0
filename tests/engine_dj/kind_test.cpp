// The `engine` kind as the rest of the program sees it: its descriptor, and loading without the
// network.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_dj_support.h"
#include "fixtures/testdata.h"
#include "no_socket.h"
#include "sources/engine_dj/enginedj_bridge.h"
#include "sources/kinds.h"

namespace tavelo::engine_dj {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// Looks the kind up in the registry by the name "engine" and turns a null result into an
// exception, so a missing registration fails the test with a message instead of a null
// dereference.
const library::KindDescriptor& engine_kind() {
    const auto* kind = sources::find_kind("engine");
    if (!kind) throw std::runtime_error("the engine kind is not registered");
    return *kind;
}

// An empty `path` means the user chose nothing, which leaves the kind to look under `home`. The
// data folder is ".tavelo" inside that same home, so a unit cache for these tests has to be built
// there.
library::KindContext context(const TempHome& home, std::optional<std::string> path) {
    return {.path = std::move(path), .data_folder = home / ".tavelo", .home = home.path()};
}

TEST(EngineKind, ANetworkKindThatFollowsUnits) {
    const auto& kind = engine_kind();
    EXPECT_EQ(kind.name, "engine");
    EXPECT_EQ(kind.display_name, "Engine DJ");
    EXPECT_TRUE(kind.uses_network);
    EXPECT_TRUE(kind.always_offered);
    ASSERT_TRUE(kind.watcher.has_value());
    // Outside the service there is no network link to follow a unit with.
    EXPECT_THROW(kind.watcher->open(library::KindContext{}, ""), library::NotFound);
    EXPECT_EQ(kind.library_file, "m.db");
    EXPECT_TRUE(kind.accepts_folder) << "an Engine Library folder may be chosen";
    EXPECT_EQ(kind.no_history_line, "no Engine DJ play history found - nothing to learn from yet");
}

TEST(EngineKind, LoadsTheDesktopLibraryAndPrintsItsReport) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const auto& kind = engine_kind();
    EXPECT_FALSE(kind.probe(context(home, std::nullopt)));
    // With no library present the path is an empty string, and build() still accepts it and gives
    // a library without tracks rather than throwing.
    EXPECT_EQ(kind.resolve_path(context(home, std::nullopt)), "") << "nothing here: no source";
    EXPECT_TRUE(kind.build(context(home, std::nullopt), "")->all_tracks().empty());

    testing::desktop_library(home / "Music", "4.0.0");
    const auto ctx = context(home, std::nullopt);
    EXPECT_TRUE(kind.probe(ctx));
    const std::string path = kind.resolve_path(ctx);
    EXPECT_EQ(
        path,
        (home / "Music" / LIBRARY_FOLDER_NAME / DATABASE_FOLDER_NAME / LIBRARY_DB_NAME).string());
    auto lib = kind.build(ctx, path);
    // Of the five tracks, Lost has no file and Stream is streaming, so 3 remain. Tide and Drift
    // were played and Ritual was not, which gives 1 of 3, or 33%. The dated list holds Tide, Lost
    // and Drift and counts 2 once Lost is dropped.
    EXPECT_EQ(kind.report(ctx, path, *lib, 0.25),
              "3 tracks, 1 never played (33%), 1 crates\n"
              "  (1 listed by your DJ software but not on the drive any more -- moved or deleted "
              "since)\n"
              "\n"
              "--- crates ---\n"
              "  category          crates   tracks\n"
              "  dated_gig              1        2  <- trusted\n"
              "  genre                  1        2\n"
              "\n"
              "--- play counts ---\n"
              "  from observed history: 2 tracks with 1+ plays\n"
              "  never played         : 1\n");

    auto history = kind.history(ctx, path);
    // Set 1 gives three plays and sets 2 and 3 one each. Streaming plays stay in the history even
    // though the report leaves such tracks out. Entry 3 is the only play of set 2, so no later
    // start can end it.
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[0].session_id, library::TrackKey("1"));
    EXPECT_EQ(history[0].duration, 100);
    EXPECT_EQ(history[0].end_time, 1100);
    EXPECT_EQ(history[3].end_time, std::nullopt);
}

TEST(EngineKind, LoadsTheUnitCacheFromTheDataFolder) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    const fs::path cache = testing::unit_cache(home / ".tavelo");
    const auto ctx = context(home, cache.string());
    auto lib = engine_kind().build(ctx, engine_kind().resolve_path(ctx));
    // Both drives have a row 7, so the key carries the source number before the row number.
    // Without that prefix the two tracks would collide.
    ASSERT_TRUE(lib->find(library::TrackKey("0:7")));
    ASSERT_TRUE(lib->find(library::TrackKey("1:7")));
    EXPECT_EQ(lib->find(library::TrackKey("1:7"))->artist, "MY STICK (USB 1)");
    // Only one drive has an hm.db: two plays in set 1 plus one in set 2, which is counted although
    // it came from another drive.
    EXPECT_EQ(engine_kind().history(ctx, cache.string()).size(), 3u);
}

// Builds, reads the history and reports for the desktop library and for the unit cache.
void load_everything(const TempHome& home) {
    const auto& kind = engine_kind();
    // The empty path makes the kind find the desktop library by itself, and the second path names
    // the unit cache. Both must exist before the call. An empty result throws, so the socket check
    // cannot pass just because nothing was read.
    for (std::optional<std::string> path :
         {std::optional<std::string>(),
          std::optional<std::string>(unit_cache_folder(home / ".tavelo").string())}) {
        const auto ctx = context(home, path);
        kind.probe(ctx);
        kind.search_places(ctx);
        const std::string resolved = kind.resolve_path(ctx);
        auto lib = kind.build(ctx, resolved);
        kind.history(ctx, resolved);
        kind.report(ctx, resolved, *lib, 0);
        if (lib->all_tracks().empty()) throw std::runtime_error("nothing loaded");
    }
}

TEST(EngineKind, LoadingOpensNoSocket) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    TempHome home;
    testing::desktop_library(home / "Music", "2.0.0");
    testing::unit_cache(home / ".tavelo");

    // The filter must catch a socket, or its silence below would prove nothing.
    auto probe = testing::run_without_sockets([] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd >= 0) ::close(fd);
    });
    // This has to be asked first: when the filter is refused, opened_socket stays false as well
    // and would look like a filter that misses sockets.
    if (!probe.filter_installed) GTEST_SKIP() << "the kernel refused a seccomp filter here";
    ASSERT_TRUE(probe.opened_socket);

    auto load = testing::run_without_sockets([&] { load_everything(home); });
    EXPECT_FALSE(load.opened_socket) << "loading the engine kind made a socket call";
    // An exception in load_everything ends the child with 3 and a kill leaves -1, so 0 proves that
    // both libraries really loaded.
    EXPECT_EQ(load.exit_code, 0);

    // And in this process: no socket is left behind.
    const int before = testing::open_socket_count();
    load_everything(home);
    EXPECT_EQ(testing::open_socket_count(), before);
}

}  // namespace
}  // namespace tavelo::engine_dj
