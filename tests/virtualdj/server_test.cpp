// The console service on a VirtualDJ library follows a play appended to the newest history file.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fixtures/loopback.h"
#include "fixtures/service_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"

namespace fs = std::filesystem;
using tavelo::fixtures::answers;
using tavelo::fixtures::free_port;
using tavelo::fixtures::ServiceProcess;
using tavelo::fixtures::TempDir;
using tavelo::fixtures::VdjHome;

TEST(VirtualDJService, FollowsALineAppendedToTheNewestHistoryFile) {
    TempDir dir;
    VdjHome home(dir / "user" / "VirtualDJ");
    home.settings();
    home.database(
        {{.path = "/m/a.mp3", .author = "Opener", .title = "First", .bpm = "124", .length = "300"},
         {.path = "/m/b.mp3",
          .author = "Closer",
          .title = "Second",
          .bpm = "126",
          .length = "280"}});
    auto day = home.history("2026/12/20.m3u", {{.path = "/m/a.mp3", .start = 1000}});

    const int port = free_port();
    ServiceProcess svc(
        TAVELO_SERVER_PROGRAM,
        {"--port", std::to_string(port), "--library-kind", "virtualdj", home.folder().string()},
        dir / "user", dir / "service.log");
    ASSERT_TRUE(svc.wait_for([&] { return answers(port); })) << svc.log();
    EXPECT_NE(svc.log().find("loading VirtualDJ library ..."), std::string::npos) << svc.log();

    // The first play may be met by the watcher's first look; the second comes after it for sure.
    auto play = [&](const std::string& path, const std::string& display) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::ofstream(day, std::ios::app) << "#EXTVDJ:<lastplaytime>" << now << "</lastplaytime>\n"
                                          << path << "\n";
        return svc.wait_for(
            [&] { return svc.log().find("  virtualdj: " + display) != std::string::npos; });
    };
    const bool second = play("/m/b.mp3", "Closer - Second");
    // The play that had ended before the service started was not reported.
    EXPECT_EQ(svc.log().find("  virtualdj: Opener - First"), std::string::npos) << svc.log();
    const bool first_again = second && play("/m/a.mp3", "Opener - First");
    const int exit_code = svc.stop();
    EXPECT_TRUE(second) << svc.log();
    EXPECT_TRUE(first_again) << svc.log();
    EXPECT_EQ(exit_code, 0) << svc.log();
}
