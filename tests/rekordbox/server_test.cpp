// The console service on a rekordbox library of our own: a row appended to the song history in
// the -wal while the service runs becomes the current track, with five suggestions.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures/loopback.h"
#include "fixtures/rekordbox_fixture.h"
#include "fixtures/service_process.h"

namespace tavelo::rekordbox {
namespace {

namespace fs = std::filesystem;
using fixtures::http_get;
using fixtures::http_post;
using fixtures::ServiceProcess;

// Runs the service as a child process against a generated library and judges it by its HTTP
// answers and its log. This helper fills the writer with 24 tracks whose folder paths name files
// it creates; both tests then call write() to put them on disk before the service starts. The
// first test keeps the writer open and appends history rows under the running service, while the
// second leaves the database alone and moves the service to it with a POST. Both stop the service
// before they search its log.
void _library(fixtures::RekordboxWriter& w, const fs::path& music) {
    const char* keys[] = {"Am", "Em", "C", "G", "Dm", "F"};
    const char* genres[] = {"House", "Deep House", "Tech House"};
    fs::create_directories(music);
    for (int i = 1; i <= 24; ++i) {
        const std::string file = (music / ("t" + std::to_string(i) + ".mp3")).string();
        std::ofstream(file) << "audio";
        w.track({.id = std::to_string(i),
                 .title = "Title " + std::to_string(i),
                 .artist = "Artist " + std::to_string(i % 7),
                 .genre = genres[i % 3],
                 .key = keys[i % 6],
                 .length = 300 + i,
                 .folder_path = file,
                 .bpm = 12000 + 50 * (i % 9)});
    }
}

TEST(Service, NewHistoryRowsInTheLogBecomeTheCurrentTrack) {
    fixtures::TempDir dir;
    fixtures::RekordboxWriter w(dir / "rekordbox" / "master.db");
    _library(w, dir / "music");
    w.write();
    // The tracks are written before this call and the history rows after it, so the rows that
    // drive the test are the ones that go to the log.
    w.start_wal();
    w.history("h1", "s1", "3", "2024-05-01 21:00:00.000 +00:00");  // playing before the start
    w.write();

    const int port = fixtures::free_port();
    ServiceProcess svc(TAVELO_SERVER_PROGRAM,
                       {"--library-kind", "rekordbox", "--port", std::to_string(port),
                        "--poll-seconds", "0.1", w.path().string()},
                       dir / "home", dir / "service.log");
    // A reply that is empty or not JSON parses to a discarded value instead of throwing, so
    // is_object() is false and the waits try again while the service is still starting.
    auto state = [&] {
        return nlohmann::json::parse(http_get(port, "/api/state"), nullptr, false);
    };
    ASSERT_TRUE(svc.wait_for([&] { return state().is_object(); })) << svc.log();
    // Row h1 was there before the start, so track 3 must not be reported as current; only a row
    // that arrives later may set it.
    EXPECT_TRUE(state()["current"].is_null()) << state().dump();

    w.history("h2", "s1", "17", "2024-05-01 21:05:00.000 +00:00");
    w.write();
    // The current track is set first and its suggestions follow it.
    ASSERT_TRUE(svc.wait_for([&] {
        auto s = state();
        return s.is_object() && s["current"].is_object() && s["current"]["id"] == "17" &&
               !s["suggestions"].empty();
    })) << svc.log()
        << state().dump(2);
    const auto s = state();
    EXPECT_EQ(s["current"]["title"], "Title 17");
    EXPECT_EQ(s["suggestions"].size(), 5u) << s.dump(2);

    // A streaming track rekordbox added since the start is looked up and becomes current.
    w.track({.id = "99",
             .title = "Streamed",
             .artist = "Web",
             .folder_path = "tidal:tracks:99",
             .ext_info = R"({"StreamingInfo":{"service":"tidal"}})"});
    w.history("h3", "s1", "99", "2024-05-01 21:10:00.000 +00:00");
    w.write();
    ASSERT_TRUE(svc.wait_for([&] {
        auto st = state();
        return st.is_object() && st["current"].is_object() && st["current"]["id"] == "99";
    })) << svc.log()
        << state().dump(2);
    EXPECT_EQ(state()["current"]["title"], "Streamed");

    EXPECT_EQ(svc.stop(), 0);
    const std::string out = svc.log();
    EXPECT_NE(out.find("loading Rekordbox library ..."), std::string::npos) << out;
    // Track 17 has artist number 17 % 7 = 3, which gives this line.
    EXPECT_NE(out.find("  rekordbox: Artist 3 - Title 17"), std::string::npos) << out;
    EXPECT_NE(out.find("  rekordbox: Web - Streamed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Title 3\n"), std::string::npos) << out;  // already playing at start
}

TEST(Service, TheStatusPageFindsRekordboxAndSwitchesToIt) {
    fixtures::TempDir dir;
    const fs::path home = dir / "home";
    fixtures::RekordboxWriter w(home / "Library/Pioneer/rekordbox/master.db");
    _library(w, dir / "music");
    w.write();
    const fs::path options =
        home / "Library/Application Support/Pioneer/rekordboxAgent/storage/options.json";
    fs::create_directories(options.parent_path());
    // The pieces join to {"options":[["db-path","PATH"]]}, a list of name and value pairs that
    // points at the database written above.
    std::ofstream(options) << R"({"options":[["db-path",")" << w.path().string() << R"("]]})";

    const int port = fixtures::free_port();
    // Serato, which this home folder does not have: the service waits in no-library mode.
    ServiceProcess svc(TAVELO_SERVER_PROGRAM,
                       {"--library-kind", "serato", "--port", std::to_string(port)}, home,
                       dir / "service.log");
    // Declared outside the lambda so the answer that ended the wait is still there for the checks
    // below.
    nlohmann::json status;
    ASSERT_TRUE(svc.wait_for([&] {
        status = nlohmann::json::parse(http_get(port, "/api/status"), nullptr, false);
        return status.is_object();
    })) << svc.log();
    // Stays false when no kind is named rekordbox, so a missing entry fails the test just as a
    // wrong one does.
    bool found = false;
    for (const auto& k : status["kinds"])
        if (k["name"] == "rekordbox")
            found = k["found"] == true && k["library_file"] == "master.db";
    EXPECT_TRUE(found) << status.dump(2);

    const auto answer = nlohmann::json::parse(
        http_post(port, "/api/library_kind", R"({"kind":"rekordbox"})"), nullptr, false);
    EXPECT_EQ(answer["ok"], true) << answer.dump(2) << svc.log();
    // Asked once, without a wait: the switch has to be in effect by the time the POST is answered.
    const auto state = nlohmann::json::parse(http_get(port, "/api/state"), nullptr, false);
    EXPECT_EQ(state["library_kind"], "rekordbox") << state.dump(2);

    svc.stop();
    const std::string out = svc.log();
    EXPECT_NE(out.find("loading Rekordbox library ..."), std::string::npos) << out;
    // The 24 comes from the loop in _library. No history row is written here, so none counts as
    // played, and no playlist, so there are no crates.
    EXPECT_NE(out.find("24 tracks, 24 never played (100%), 0 crates"), std::string::npos) << out;
}

}  // namespace
}  // namespace tavelo::rekordbox
