// The service following a simulated Engine unit over StageLinQ: each runs in a network namespace
// of the test's own, joined by a veth pair without a default route, so nothing reaches this
// machine's network. Skipped where namespaces cannot be made (not root).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_dj_support.h"
#include "fixtures/loopback.h"
#include "fixtures/netns.h"
#include "fixtures/service_process.h"
#include "fixtures/testdata.h"
#include "sources/engine_dj/enginedj_bridge.h"

namespace tavelo::engine_dj {
namespace {

namespace fs = std::filesystem;
using fixtures::NetnsPair;
using fixtures::ServiceProcess;
using json = nlohmann::json;

constexpr const char* IP = "/usr/sbin/ip";

TEST(UnitOverTheNetwork, CopiesTheLibraryAndFollowsTheSet) {
    TAVELO_SKIP_WITHOUT_TESTDATA("engine");
    // unavailable() gives the reason when namespaces cannot be made, and that becomes the skip
    // message. It has to be asked before the pair is created.
    if (auto why = NetnsPair::unavailable()) GTEST_SKIP() << *why;
    // Declared before the two processes, so it is destroyed after them and the namespaces outlast
    // what runs inside.
    NetnsPair pair;
    fixtures::TempDir tmp;
    const fs::path home = tmp / "home";
    fs::create_directories(home);
    // Both decks are loaded and playing from the start, but only deck 1 is given a volume. The two
    // lines at 10 swap the faders, so the change from Tide to Drift has to be found from the mixer
    // volume and not from loading or play state.
    std::ofstream(tmp / "set.txt") << R"(# deck 1 brings in Tide, then deck 2 takes over with Drift
0 1 Track/ArtistName {"string":"Kiro","type":8}
0 1 Track/SongName {"string":"Tide","type":8}
0 1 Track/SongLoaded {"state":true,"type":1}
0 1 ExternalMixerVolume {"value":1.0,"type":0}
0 1 PlayState {"state":true,"type":1}
0 2 Track/ArtistName {"string":"Luma","type":8}
0 2 Track/SongName {"string":"Drift","type":8}
0 2 Track/SongLoaded {"state":true,"type":1}
0 2 PlayState {"state":true,"type":1}
10 2 ExternalMixerVolume {"value":1.0,"type":0}
10 1 ExternalMixerVolume {"value":0.0,"type":0}
)";
    const auto schema = fixtures::testdata("engine") / "unit-firmware-4.2.0.m.db.sql";
    ServiceProcess unit(IP,
                        {"netns", "exec", pair.b, TAVELO_SIM_STAGELINQ_PROGRAM, "--drives",
                         (tmp / "drives").string(), "--make-library", schema.string(), "--script",
                         (tmp / "set.txt").string(), "--bind", pair.ip_b},
                        home, tmp / "unit.log");
    const int port = fixtures::free_port();
    // No library path is given and the home is empty, so the tracks can only come from the unit.
    // The unit and the service sit at opposite ends of the pair.
    ServiceProcess svc(IP,
                       {"netns", "exec", pair.a, TAVELO_SERVER_PROGRAM, "--library-kind", "engine",
                        "--stagelinq-interface", pair.dev_a, "--port", std::to_string(port)},
                       home, tmp / "service.log");
    // The service listens inside namespace a, so the request has to be made from there too. An
    // answer that is not JSON becomes a discarded value instead of an exception, which lets the
    // polling below go on.
    auto get = [&](const std::string& path) {
        std::string body;
        NetnsPair::run_in(pair.a, [&] { body = fixtures::http_get(port, path); });
        return json::parse(body, nullptr, false);
    };
    // Polls until the title is current and five suggestions are ready. The type checks come first
    // because early answers may be empty or have no current track yet. The 40 seconds have to
    // cover finding the unit, copying its library and the script's wait before the fader change.
    auto playing = [&](const std::string& title) {
        return svc.wait_for(
            [&] {
                auto s = get("/api/state");
                return s.is_object() && s["current"].is_object() &&
                       s["current"]["title"] == title && s["suggestions"].size() == 5;
            },
            std::chrono::seconds(40));
    };
    ASSERT_TRUE(playing("Tide")) << svc.log() << unit.log();
    auto status = get("/api/status");
    EXPECT_EQ(status["engine_units"], json::array({"SC6000"})) << status.dump();
    // The copy gets a folder named after the drive, with the drive's name repeated in source.txt.
    const fs::path cached = unit_cache_folder(home / ".tavelo") / "USB 1";
    EXPECT_TRUE(fs::is_regular_file(cached / "m.db"));
    std::string source;
    std::getline(std::ifstream(cached / "source.txt"), source);
    EXPECT_EQ(source, "USB 1");

    ASSERT_TRUE(playing("Drift")) << svc.log();
    auto state = get("/api/state");
    EXPECT_EQ(state["current"]["artist"], "Luma");
    // The playing track is in the library as well, so it has to be kept out of its own
    // suggestions.
    for (const auto& s : state["suggestions"]) EXPECT_NE(s["title"], "Drift");

    // The ip command replaces itself with the service, so the signal reaches the service and the
    // status is its own.
    EXPECT_EQ(svc.stop(SIGINT), 0);
    const std::string out = svc.log();
    EXPECT_NE(out.find("StageLinQ: found SC6000 (JP13 2.3.1) at " + pair.ip_b), std::string::npos)
        << out;
    EXPECT_NE(out.find("StageLinQ: fetched 1 library from SC6000"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavelo::engine_dj
