// The console service on a djay library, as a program: it loads the library djay keeps under
// the Music folder, follows history items appended while it runs (a library track, then a
// streaming track it adds live), and switches to djay from the status page when djay is found.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "djay/sample_library.h"
#include "fixtures/loopback.h"
#include "fixtures/service_process.h"
#include "fixtures/temp_dir.h"

using namespace tavelo::djay_test;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using tavelo::fixtures::free_port;
using tavelo::fixtures::http_get;
using tavelo::fixtures::http_post;
using tavelo::fixtures::ServiceProcess;

void write_pages(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* page : {"phone.html", "overlay.html", "status.html"})
        std::ofstream(dir / page) << "<!doctype html><title>" << page << "</title>";
}

struct Installed {
    tavelo::fixtures::TempDir dir;
    fs::path home = dir / "home";
    SampleLibrary lib;
    Installed() {
        write_pages(dir / "ui");
        lib = write_sample_library(home / "Music" / "djay" / "djay Media Library");
    }
};

TEST(DjayService, FollowsHistoryItemsAppendedWhileItRuns) {
    Installed inst;
    const int port = free_port();
    ServiceProcess svc(TAVELO_SERVER_BIN,
                       {"--ui", (inst.dir / "ui").string(), "--port", std::to_string(port),
                        "--library-kind", "djay", "--poll-seconds", "0.05"},
                       inst.home, inst.dir / "service.log");
    ASSERT_TRUE(svc.wait_for([&] { return !http_get(port, "/api/status").empty(); })) << svc.log();
    const json status = json::parse(http_get(port, "/api/status"));
    EXPECT_EQ(status["library_kind"], "djay");
    EXPECT_EQ(status["tracks"], 2);

    tavelo::fixtures::DjayFixture djay(inst.lib.db);
    // The poller's first look only notes where the history stands; until the service shows a
    // track, each new item could still be that first look's, so append until one is taken.
    double start = 5000;
    ASSERT_TRUE(svc.wait_for([&] {
        if (http_get(port, "/nowplaying.txt").find("Kim - Night Drive") != std::string::npos)
            return true;
        djay.history_item(
            {.session = "s9", .title = "Night Drive", .artist = "Kim", .start = start += 10});
        return false;
    })) << svc.log();

    // A streaming title djay learnt after the load becomes a live track.
    djay.history_item({.session = "s9", .title = "Cloud Song", .artist = "Sky", .start = 9000});
    ASSERT_TRUE(svc.wait_for([&] {
        return http_get(port, "/nowplaying.txt").find("Sky - Cloud Song") != std::string::npos;
    })) << svc.log();
    // The watcher prints its line just after it sets the track.
    EXPECT_TRUE(svc.wait_for([&] {
        return svc.log().find("  djay: Sky - Cloud Song") != std::string::npos;
    })) << svc.log();
    const std::string log = svc.log();
    EXPECT_NE(log.find("loading djay Pro library ..."), std::string::npos) << log;
    EXPECT_NE(log.find("  djay: Kim - Night Drive"), std::string::npos) << log;
}

TEST(DjayService, StatusFindsDjayAndSwitchesToIt) {
    Installed inst;
    const int port = free_port();
    // Started on Serato, which is not installed here: no library until one is chosen.
    ServiceProcess svc(TAVELO_SERVER_BIN,
                       {"--ui", (inst.dir / "ui").string(), "--port", std::to_string(port),
                        "--library-kind", "serato"},
                       inst.home, inst.dir / "service.log");
    ASSERT_TRUE(svc.wait_for([&] { return !http_get(port, "/api/status").empty(); })) << svc.log();
    json status = json::parse(http_get(port, "/api/status"));
    bool listed = false;
    for (const auto& k : status["kinds"])
        if (k["name"] == "djay") {
            listed = true;
            EXPECT_EQ(k["found"], true) << k;
            EXPECT_EQ(k["display_name"], "djay Pro");
        }
    EXPECT_TRUE(listed) << status;

    const json answer =
        json::parse(http_post(port, "/api/library_kind", json{{"kind", "djay"}}.dump()));
    EXPECT_EQ(answer, (json{{"ok", true}, {"kind", "djay"}, {"switched", true}})) << svc.log();
    status = json::parse(http_get(port, "/api/status"));
    EXPECT_EQ(status["library_kind"], "djay");
    EXPECT_EQ(status["tracks"], 2);
}

}  // namespace
