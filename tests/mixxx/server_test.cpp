// The console service on a Mixxx library of our own in the home folder's ~/.mixxx: the status
// page finds it and switches to it, and plays Mixxx writes into its history while the service
// runs become the current track with five suggestions.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures/loopback.h"
#include "fixtures/mixxx_fixture.h"
#include "fixtures/service_process.h"
#include "fixtures/temp_dir.h"

namespace tavelo::mixxx {
namespace {

namespace fs = std::filesystem;
using fixtures::http_get;
using fixtures::http_post;
using fixtures::ServiceProcess;
using json = nlohmann::json;

void write_pages(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* page : {"phone.html", "overlay.html", "status.html"})
        std::ofstream(dir / page) << "<!doctype html><title>" << page << "</title>";
}

TEST(MixxxService, StatusFindsMixxxSwitchesToItAndFollowsItsHistory) {
    fixtures::TempDir dir;
    const fs::path home = dir / "home";
    fixtures::MixxxFixture f(home / ".mixxx" / "mixxxdb.sqlite");
    const char* keys[] = {"Am", "Em", "C", "G", "Dm", "F"};
    std::vector<std::int64_t> ids;
    fs::create_directories(home / "Music");
    for (int i = 1; i <= 8; ++i) {
        const fs::path file = home / "Music" / ("t" + std::to_string(i) + ".mp3");
        std::ofstream(file) << "audio";
        ids.push_back(f.track({.artist = "Artist " + std::to_string(i),
                               .title = "Track " + std::to_string(i),
                               .genre = "House",
                               .bpm = 120.0 + i,
                               .duration = 240.0 + i,
                               .key = keys[i % 6],
                               .path = file.string()}));
    }
    const auto session = f.history_session("2026-12-21");
    write_pages(dir / "ui");

    const int port = fixtures::free_port();
    // Started on Serato, which is not here: no library until one is chosen.
    ServiceProcess svc(TAVELO_SERVER_BIN,
                       {"--ui", (dir / "ui").string(), "--port", std::to_string(port),
                        "--library-kind", "serato", "--poll-seconds", "0.05"},
                       home, dir / "service.log");
    ASSERT_TRUE(svc.wait_for([&] { return !http_get(port, "/api/status").empty(); })) << svc.log();
    json status = json::parse(http_get(port, "/api/status"));
    bool listed = false;
    for (const auto& k : status["kinds"])
        if (k["name"] == "mixxx") {
            listed = true;
            EXPECT_EQ(k["found"], true) << k;
            EXPECT_EQ(k["display_name"], "Mixxx");
        }
    EXPECT_TRUE(listed) << status;
    const json answer =
        json::parse(http_post(port, "/api/library_kind", json{{"kind", "mixxx"}}.dump()));
    EXPECT_EQ(answer, (json{{"ok", true}, {"kind", "mixxx"}, {"switched", true}})) << svc.log();
    status = json::parse(http_get(port, "/api/status"));
    EXPECT_EQ(status["library_kind"], "mixxx");
    EXPECT_EQ(status["tracks"], 8);

    // Once the watcher says it follows the history, every play Mixxx writes is news.
    ASSERT_TRUE(svc.wait_for([&] {
        return svc.log().find("  following Mixxx's history in ") != std::string::npos;
    })) << svc.log();
    f.play(session, ids[3], "2026-12-21 20:05:00");
    auto state = [&] { return json::parse(http_get(port, "/api/state"), nullptr, false); };
    ASSERT_TRUE(svc.wait_for([&] {
        const auto s = state();
        return s.is_object() && s["current"].is_object() && s["current"]["id"] == 4 &&
               s["suggestions"].size() == 5;
    })) << svc.log()
        << state().dump(2);
    EXPECT_EQ(state()["current"]["title"], "Track 4");
    EXPECT_TRUE(svc.wait_for([&] {
        return svc.log().find("  mixxx: Artist 4 - Track 4") != std::string::npos;
    })) << svc.log();
    EXPECT_NE(svc.log().find("loading Mixxx library ..."), std::string::npos) << svc.log();
}

}  // namespace
}  // namespace tavelo::mixxx
