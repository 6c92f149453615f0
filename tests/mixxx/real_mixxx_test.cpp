// The real Mixxx 2.3, driven as a DJ would: under a display of its own (Xvfb) with a JACK server
// on its dummy back-end, it scans a folder of generated tagged files; `tavelo-library --kind mixxx`
// reads what it wrote; then a track loaded and played on deck 1 goes into Mixxx's history and
// `tavelo-server --library-kind mixxx` follows it with five suggestions.
//
// Skipped, saying why, where Mixxx, JACK, Xvfb, xdotool or ffmpeg is missing or cannot start.
// Mixxx runs with TZ=Europe/Berlin, so the history times it writes show that it writes UTC.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/sqlite.h"
#include "fixtures/loopback.h"
#include "fixtures/service_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "test_support.h"

namespace tavelo::mixxx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int TRACKS = 7;  // the playing one and more than five to suggest
// Where the default skin puts things at 1280x800: the first row of the track table (sorted by
// artist), deck 1's play button, the Library menu and the dialogs and menus used to fill a crate.
constexpr const char* FIRST_ROW[] = {"700", "460"};
constexpr const char* DECK1_PLAY[] = {"28", "365"};
constexpr const char* THIRD_ROW[] = {"700", "501"};
constexpr const char* LIBRARY_MENU[] = {"68", "10"};
constexpr const char* RESCAN_ITEM[] = {"118", "34"};     // "Rescan Library", first in that menu
constexpr const char* NEW_CRATE_ITEM[] = {"127", "86"};  // "Create New Crate", its last
constexpr const char* CRATE_NAME[] = {"628", "353"};     // the new crate dialog's name field
constexpr const char* CRATE_OK[] = {"590", "384"};
constexpr const char* TRACKS_ITEM[] = {"65", "473"};  // "Tracks" at the top of the side bar
// The track table's menu, opened on the first row: "Crates", then the first crate in it.
constexpr const char* CRATES_ENTRY[] = {"740", "262"};
constexpr const char* FIRST_CRATE[] = {"1000", "264"};
constexpr const char* CRATE_NAME_TEXT = "[2026-12-21] Club";

std::optional<std::string> _on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(at, end - at)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return std::nullopt;
}

// A program of the test's own, with the environment given; stopped (SIGTERM, then SIGKILL after
// ten seconds) and waited for when the test ends. `pass_fd` is handed to it as descriptor 3.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& log, int pass_fd = -1) {
        _pid = ::fork();
        if (_pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (pass_fd >= 0) ::dup2(pass_fd, 3);
            std::vector<char*> args, envp;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            args.push_back(nullptr);
            envp.push_back(nullptr);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() {
        if (_pid <= 0) return false;
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) _pid = -1;
        return _pid > 0;
    }
    void stop() {
        if (!running()) return;
        ::kill(_pid, SIGTERM);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (running() && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (running()) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }

  private:
    pid_t _pid = -1;
};

// Checks `done` every 200 ms for at most `limit`.
bool _wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return done();
}

// A number from the database Mixxx keeps writing; -1 while it cannot be read or Mixxx is
// writing it (its journal is there), as a reader then would only hold Mixxx's write up.
std::int64_t _count(const fs::path& db, const std::string& sql) {
    std::error_code ec;
    if (fs::exists(db.string() + "-journal", ec)) return -1;
    try {
        core::Db d(core::file_uri(db, "mode=ro"), core::Db::Mode::ReadOnly, 1.0);
        auto st = d.prepare(sql);
        return st.step() ? st.get_int(0) : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

std::string _read(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Xvfb's display number as it writes it to the descriptor given by -displayfd; absent when none
// comes within 15 seconds.
std::optional<std::string> _display_of(int fd) {
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until && got.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    if (got.find('\n') == std::string::npos) return std::nullopt;
    return got.substr(0, got.find('\n'));
}

TEST(RealMixxx, FollowsATrackPlayedInMixxx) {
    std::map<std::string, std::string> tool;
    for (const char* name : {"mixxx", "Xvfb", "jackd", "jack_wait", "xdotool", "ffmpeg"}) {
        auto found = _on_path(name);
        if (!found) GTEST_SKIP() << name << " is not installed, so the real Mixxx cannot run here";
        tool[name] = *found;
    }
    fixtures::TempDir dir;
    const fs::path home = dir / "home";
    const fs::path settings = home / ".mixxx";
    const fs::path music = dir / "music";
    const fs::path db = settings / "mixxxdb.sqlite";
    fs::create_directories(settings);
    fs::create_directories(music);
    for (int i = 1; i <= TRACKS; ++i) {
        const std::string n = std::to_string(i);
        fixtures::make_audio(music / ("t" + n + ".mp3"),
                             {.artist = "Artist " + n,
                              .title = "Track " + n,
                              .genre = "House",
                              .key = "Am",
                              .bpm = std::to_string(120 + i)},
                             90.0 + i);
    }
    // JACK's dummy back-end needs no sound hardware; Mixxx rescans its folders at every start.
    std::ofstream(settings / "soundconfig.xml")
        << "<!DOCTYPE SoundManagerConfig>\n"
           "<SoundManagerConfig api=\"JACK Audio Connection Kit\" latency=\"5\" "
           "sync_buffers=\"2\" samplerate=\"44100\" force_network_clock=\"0\" deck_count=\"4\">\n"
           " <SoundDevice name=\"system\" portAudioIndex=\"0\">\n"
           "  <output type=\"Master\" channel=\"0\" index=\"0\" channel_count=\"2\"/>\n"
           " </SoundDevice>\n"
           "</SoundManagerConfig>\n";
    std::ofstream(settings / "mixxx.cfg") << "[Library]\nRescanOnStartup 1\n";

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Child xvfb({tool["Xvfb"], "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
               {"PATH=/usr/bin:/bin"}, dir / "xvfb.log", fds[1]);
    ::close(fds[1]);
    const auto display = _display_of(fds[0]);
    ::close(fds[0]);
    if (!display) GTEST_SKIP() << "Xvfb did not start: " << _read(dir / "xvfb.log");

    // A JACK server of this test's own name, so that no other one is disturbed.
    const std::string server = "tavelo-test-" + std::to_string(::getpid());
    Child jack(
        {tool["jackd"], "--no-realtime", "-n", server, "-d", "dummy", "-r", "44100", "-p", "1024"},
        {"PATH=/usr/bin:/bin", "HOME=" + home.string()}, dir / "jack.log");
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                          "DISPLAY=:" + *display, "JACK_DEFAULT_SERVER=" + server,
                                          "TZ=Europe/Berlin"};
    {
        Child wait({tool["jack_wait"], "-s", server, "-w", "-t", "15"}, env, dir / "jack_wait.log");
        if (!_wait([&] { return !wait.running(); }, std::chrono::seconds(20)) ||
            _read(dir / "jack_wait.log").find("available") == std::string::npos)
            GTEST_SKIP() << "JACK did not start: " << _read(dir / "jack.log");
    }

    const std::vector<std::string> mixxx = {tool["mixxx"], "--settingsPath",
                                            settings.string() + "/"};
    {
        // The first start makes the database (and asks for a music folder, which it is given
        // below, as the DJ would in its preferences).
        Child first(mixxx, env, dir / "mixxx-first.log");
        if (!_wait(
                [&] { return _count(db, "SELECT COUNT(*) FROM Playlists WHERE hidden = 2") > 0; },
                std::chrono::seconds(45)))
            GTEST_SKIP() << "Mixxx did not start: " << _read(dir / "mixxx-first.log");
    }
    {
        core::Db d(db.string(), core::Db::Mode::ReadWriteCreate);
        auto st = d.prepare("INSERT INTO directories (directory) VALUES (?)");
        st.bind(1, music.string());
        st.step();
    }
    const auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool["xdotool"]);
        Child c(args, env, dir / "xdotool.log");
        _wait([&] { return !c.running(); }, std::chrono::seconds(10));
    };
    // What the screen shows, kept in the test's working folder for a failure to point at.
    const auto screen = [&] {
        const fs::path shot = fs::current_path() / "real_mixxx_screen.png";
        Child grab({tool["ffmpeg"], "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
                    ":" + *display, "-frames:v", "1", shot.string()},
                   env, dir / "ffmpeg.log");
        _wait([&] { return !grab.running(); }, std::chrono::seconds(10));
        return shot;
    };
    const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    const fs::path mixxx_log = dir / "mixxx.log";
    Child running(mixxx, env, mixxx_log);
    const auto scanned = [&] { return _count(db, "SELECT COUNT(*) FROM library") == TRACKS; };
    // Mixxx 2.3's scan at start now and then races its own start-up writes and adds nothing
    // ("Failed to add track to database": its other connection holds the database); a scan
    // asked for from its Library menu afterwards adds the files.
    _wait([&] { return scanned() || _read(mixxx_log).find("Failed to add") != std::string::npos; },
          std::chrono::seconds(40));
    for (int attempt = 0; attempt < 4 && !scanned(); ++attempt) {
        std::cout << "  (Mixxx's scan at start added nothing; rescanning from its Library menu)\n";
        xdotool({"key", "Escape"});
        xdotool({"mousemove", LIBRARY_MENU[0], LIBRARY_MENU[1], "click", "1"});
        pause(700);  // the menu opens
        xdotool({"mousemove", RESCAN_ITEM[0], RESCAN_ITEM[1], "click", "1"});
        _wait(scanned, std::chrono::seconds(10));
    }
    const bool was_scanned = scanned();
    ASSERT_TRUE(was_scanned) << _read(mixxx_log);

    // A crate made as the DJ makes one: Library > Create New Crate, named in its dialog, and the
    // first three rows (a click and a shift-click) put in it from the track table's menu. Each
    // step waits for what Mixxx shows or writes, and one that did nothing is done again.
    const auto crate_named = [&] {
        return _count(db, std::string("SELECT COUNT(*) FROM crates WHERE name = '") +
                              CRATE_NAME_TEXT + "'") == 1;
    };
    for (int attempt = 0; attempt < 3 && _count(db, "SELECT COUNT(*) FROM crates") < 1; ++attempt) {
        xdotool({"key", "Escape"});
        xdotool({"mousemove", LIBRARY_MENU[0], LIBRARY_MENU[1], "click", "1"});
        pause(700);
        xdotool({"mousemove", NEW_CRATE_ITEM[0], NEW_CRATE_ITEM[1], "click", "1"});
        xdotool({"search", "--sync", "--name", "Create New Crate"});  // the dialog is up
        pause(500);
        xdotool({"mousemove", CRATE_NAME[0], CRATE_NAME[1], "click", "--repeat", "3", "1", "type",
                 "--delay", "20", CRATE_NAME_TEXT});
        pause(300);
        xdotool({"mousemove", CRATE_OK[0], CRATE_OK[1], "click", "1"});
        _wait([&] { return _count(db, "SELECT COUNT(*) FROM crates") > 0; },
              std::chrono::seconds(5));
    }
    ASSERT_TRUE(crate_named()) << "no crate " << CRATE_NAME_TEXT << " (screen: " << screen() << ")";
    const auto members = [&] { return _count(db, "SELECT COUNT(*) FROM crate_tracks"); };
    for (int attempt = 0; attempt < 3 && members() < 1; ++attempt) {
        // Mixxx shows the new crate; back to all tracks.
        xdotool({"key", "Escape"});
        xdotool({"mousemove", TRACKS_ITEM[0], TRACKS_ITEM[1], "click", "1"});
        pause(1000);
        xdotool({"mousemove", FIRST_ROW[0], FIRST_ROW[1], "click", "1", "mousemove", THIRD_ROW[0],
                 THIRD_ROW[1], "keydown", "shift", "click", "1", "keyup", "shift"});
        xdotool({"mousemove", FIRST_ROW[0], FIRST_ROW[1], "click", "3"});
        pause(1000);
        xdotool({"mousemove", CRATES_ENTRY[0], CRATES_ENTRY[1], "click", "1"});
        pause(1000);
        xdotool({"mousemove", FIRST_CRATE[0], FIRST_CRATE[1], "click", "1"});
        _wait([&] { return members() > 0; }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(_wait([&] { return members() == 3; }, std::chrono::seconds(5)))
        << "the crate holds " << members() << " tracks, not 3 (screen: " << screen() << ")";
    xdotool({"key", "Escape"});

    // What Mixxx wrote, as the library command reads it.
    const auto report = serato::testing::run_program({TAVELO_LIBRARY_BIN, "--kind", "mixxx"}, home);
    ASSERT_EQ(report.exit_code, 0) << report.err << report.out;
    EXPECT_NE(report.out.find("7 tracks, 7 never played (100%), 1 crates"), std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find("  dated_gig              1        3  <- trusted"), std::string::npos)
        << report.out;
    EXPECT_NE(report.out.find(db.string() + ", schema version 32"), std::string::npos)
        << report.out;

    const int port = fixtures::free_port();
    fixtures::ServiceProcess svc(TAVELO_SERVER_BIN,
                                 {"--port", std::to_string(port), "--library-kind", "mixxx"}, home,
                                 dir / "service.log");
    ASSERT_TRUE(svc.wait_for([&] {
        return svc.log().find("  following Mixxx's history in ") != std::string::npos;
    })) << svc.log();

    // Deck 1: a double click on the first row loads Track 1; the play button starts it.
    // Mixxx may still be filling its track table after the scan, so a click that loaded nothing
    // is tried again: with deck 1 stopped, the double click loads into deck 1 once more.
    const auto played = [&] { return _count(db, "SELECT COUNT(*) FROM PlaylistTracks") == 1; };
    std::chrono::system_clock::time_point clicked;
    for (int attempt = 0; attempt < 5 && !played(); ++attempt) {
        xdotool({"mousemove", FIRST_ROW[0], FIRST_ROW[1], "click", "--repeat", "2", "--delay", "80",
                 "1"});
        pause(1500);  // Mixxx loads the file
        xdotool({"mousemove", DECK1_PLAY[0], DECK1_PLAY[1], "click", "1"});
        clicked = std::chrono::system_clock::now();
        _wait(played, std::chrono::seconds(4));
    }
    if (!played()) {
        const fs::path shot = screen();
        FAIL() << "Mixxx wrote no play into its history (screen: " << shot << ")\n"
               << _read(mixxx_log);
    }
    const auto written = Clock::now();

    // Mixxx wrote the start in UTC although its time zone is Berlin's.
    const double added = static_cast<double>(_count(
        db, "SELECT CAST(strftime('%s', pl_datetime_added) AS INTEGER) FROM PlaylistTracks"));
    const double now = std::chrono::duration<double>(clicked.time_since_epoch()).count();
    EXPECT_LT(std::abs(added - now), 60.0) << "pl_datetime_added is not UTC";

    const auto state = [&] {
        return json::parse(fixtures::http_get(port, "/api/state"), nullptr, false);
    };
    ASSERT_TRUE(svc.wait_for([&] {
        const auto s = state();
        return s.is_object() && s["current"].is_object() && s["current"]["title"] == "Track 1" &&
               s["suggestions"].size() == 5;
    })) << svc.log()
        << state().dump(2);
    const double followed_s = std::chrono::duration<double>(Clock::now() - written).count();
    RecordProperty("followed_after_write_s", std::to_string(followed_s));
    std::cout << "  followed " << followed_s << " s after Mixxx wrote the play\n";
    EXPECT_NE(svc.log().find("  mixxx: Artist 1 - Track 1"), std::string::npos) << svc.log();

    // The play counts, from the history Mixxx wrote.
    const auto after = serato::testing::run_program({TAVELO_LIBRARY_BIN, "--kind", "mixxx"}, home);
    ASSERT_EQ(after.exit_code, 0) << after.err << after.out;
    EXPECT_NE(after.out.find("  from observed history: 1 tracks with 1+ plays"), std::string::npos)
        << after.out;
    EXPECT_NE(after.out.find("  1 session with plays, 1 play"), std::string::npos) << after.out;
}

}  // namespace
}  // namespace tavelo::mixxx
