// The service following a simulated booth, inside two network namespaces this test makes (a
// veth pair with link-local addresses and no default route, as a booth on a switch without a
// router is): the on-air player's track becomes current with its title from the player's
// database service, the next player's track takes over, /api/status lists the players, and a
// library switch keeps the virtual player with its number and what it learned. Nothing here
// touches the machine's own interfaces; without the rights to make namespaces it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures/pdb_fixture.h"
#include "fixtures/service_process.h"
#include "fixtures/temp_dir.h"

namespace tavelo::prolink {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const char* IP = "/usr/sbin/ip";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Two namespaces joined by a veth pair: ours (the service) at 169.254.10.1, the booth's with
// one address per device. Removed with everything in them when the test ends.
struct Namespaces {
    std::string ours, booth, our_if, booth_if, problem;
    Namespaces() {
        const std::string id = std::to_string(getpid());
        ours = "tvpl-s-" + id;
        booth = "tvpl-b-" + id;
        our_if = "tvs" + id;
        booth_if = "tvb" + id;
        if (geteuid() != 0) {
            problem = "making network namespaces needs root";
            return;
        }
        if (!fs::exists(IP)) {
            problem = std::string(IP) + " is missing (iproute2)";
            return;
        }
        const std::string ip = IP;
        bool ok = sh(ip + " netns add " + ours) == 0 && sh(ip + " netns add " + booth) == 0 &&
                  sh(ip + " -n " + ours + " link add " + our_if + " type veth peer name " +
                     booth_if + " netns " + booth) == 0;
        for (const auto& [ns, cmd] : std::vector<std::pair<std::string, std::string>>{
                 {ours, "addr add 169.254.10.1/16 broadcast 169.254.255.255 dev " + our_if},
                 {ours, "link set " + our_if + " up"},
                 {ours, "link set lo up"},
                 {booth, "addr add 169.254.10.2/16 broadcast 169.254.255.255 dev " + booth_if},
                 {booth, "addr add 169.254.10.3/16 broadcast 169.254.255.255 dev " + booth_if},
                 {booth, "addr add 169.254.10.4/16 broadcast 169.254.255.255 dev " + booth_if},
                 {booth, "link set " + booth_if + " up"},
                 {booth, "link set lo up"}})
            ok = ok && sh(ip + " -n " + ns + " " + cmd) == 0;
        if (!ok) problem = "could not make network namespaces (ip netns add failed)";
    }
    ~Namespaces() {
        sh(std::string(IP) + " netns del " + ours);
        sh(std::string(IP) + " netns del " + booth);
    }
    std::string in_ours(const std::string& cmd) const {
        return std::string(IP) + " netns exec " + ours + " " + cmd;
    }
};

const char* SCRIPT = R"(# two players, one mixer
track 117 301 124 Fm Kerri Chandler - Rain
track 118 412 126 8A Âme - Rej
load 1 117
play 1
fader 1 up
wait 9
load 2 118
play 2
fader 2 up
)";

TEST(Booth, ServiceFollowsTheSimulatedSetAcrossALibrarySwitch) {
    Namespaces ns;
    if (!ns.problem.empty()) GTEST_SKIP() << "not run: " << ns.problem;
    fixtures::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    std::ofstream(dir.path() / "set.txt") << SCRIPT;
    fixtures::ServiceProcess booth(IP,
                                   {"netns", "exec", ns.booth, TAVELO_SIM_BIN, "--interface",
                                    ns.booth_if, "--script", (dir.path() / "set.txt").string()},
                                   home, dir.path() / "booth.log");
    const int port = 7790;
    fixtures::ServiceProcess svc(
        IP,
        {"netns", "exec", ns.ours, TAVELO_SERVER_BIN, "--port", std::to_string(port),
         "--library-kind", "prolink", "--prolink-interface", ns.our_if, "--poll-seconds", "0.1"},
        home, dir.path() / "service.log");
    auto get = [&](const std::string& path) {
        return json::parse(
            capture(ns.in_ours("curl -s http://127.0.0.1:" + std::to_string(port) + path)), nullptr,
            false);
    };
    auto current_title = [&] {
        json s = get("/api/state");
        return s.is_object() && s["current"].is_object() ? s["current"].value("title", "") : "";
    };
    auto logs = [&] { return "service:\n" + svc.log() + "\nbooth:\n" + booth.log(); };
    auto count = [](const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };

    ASSERT_TRUE(svc.wait_for([&] { return current_title() == "Rain"; }, std::chrono::seconds(30)))
        << logs();
    ASSERT_TRUE(svc.wait_for([&] { return current_title() == "Rej"; }, std::chrono::seconds(30)))
        << logs();
    json status = get("/api/status");
    EXPECT_EQ(status["engine_units"], (json{"CDJ-2000nexus (player 1)", "CDJ-2000nexus (player 2)",
                                            "DJM-2000nexus (player 33)"}))
        << status.dump(2);
    EXPECT_NE(svc.log().find("  player 2: Âme - Rej"), std::string::npos) << logs();
    EXPECT_EQ(count(svc.log(), "Pro DJ Link: joining as player 4"), 1) << logs();

    // A switch to an export database the DJ chose: a new Brain, the same virtual player.
    fixtures::StickTrack t;
    t.id = 1;
    t.title = "Elsewhere";
    fixtures::PdbContents stick;
    stick.tracks = {t};
    const fs::path file = dir.path() / "export.pdb";
    auto bytes = fixtures::write_pdb(stick);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string answer =
        capture(ns.in_ours("curl -s -X POST -H 'Content-Type: application/json' -d '" +
                           json{{"kind", "prolink"}, {"path", file.string()}}.dump() +
                           "' http://127.0.0.1:" + std::to_string(port) + "/api/library_path"));
    EXPECT_EQ(json::parse(answer, nullptr, false).value("ok", false), true) << answer;
    ASSERT_TRUE(svc.wait_for(
        [&] {
            json s = get("/api/status");
            return s.is_object() && s.value("tracks", 0) == 1 && current_title() == "Rej";
        },
        std::chrono::seconds(20)))
        << logs();
    EXPECT_EQ(get("/api/status")["engine_units"].size(), 3u);
    EXPECT_EQ(count(svc.log(), "joining as player"), 1) << "the number stays\n" << logs();
    EXPECT_EQ(count(booth.log(), "db: player 2 asked for 118"), 1) << "what it learned stays\n"
                                                                   << logs();
}

// A stick's folder as rekordbox exports it: PIONEER/rekordbox/export.pdb with these tracks (by
// rekordbox id) of one artist. Gives the database's bytes.
Bytes write_stick(const fs::path& folder, const std::string& artist,
                  const std::vector<std::pair<std::uint32_t, std::string>>& titles) {
    fixtures::PdbContents stick;
    stick.artists = {{1, artist}};
    stick.keys = {{1, "8A"}};
    for (const auto& [id, title] : titles) {
        fixtures::StickTrack t;
        t.id = id;
        t.title = title;
        t.artist_id = 1;
        t.key_id = 1;
        t.bpm = 122;
        t.duration_s = 300 + id;
        t.file_path = "/Contents/" + title + ".mp3";
        stick.tracks.push_back(t);
    }
    auto bytes = fixtures::write_pdb(stick);
    fs::create_directories(folder / "PIONEER" / "rekordbox");
    std::ofstream(folder / "PIONEER" / "rekordbox" / "export.pdb", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The simulator's script as a named pipe (made before the simulator starts): the test writes
// each step when the service has done what the step before asked for, so nothing waits a fixed
// time. Closing it ends the script, so it must go before the simulator is stopped.
class Steps {
  public:
    explicit Steps(fs::path path) : _path(std::move(path)) {}
    ~Steps() {
        if (_fd >= 0) ::close(_fd);
    }
    // Opens the pipe once the simulator reads it (until `limit`).
    bool open(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (_fd < 0 && std::chrono::steady_clock::now() < end) {
            _fd = ::open(_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (_fd >= 0) ::fcntl(_fd, F_SETFL, 0);
        return _fd >= 0;
    }
    void write(const std::string& lines) {
        ASSERT_EQ(::write(_fd, lines.data(), lines.size()), ssize_t(lines.size()));
    }

  private:
    fs::path _path;
    int _fd = -1;
};

// A stick in player 1 becomes the library of a service that started with nothing (an empty
// home, so the stick cache is made from scratch), a track played from it is named from the
// stick's index without asking the player's database, a second stick put into player 2 during
// the set joins the library (its rekordbox ids overlap the first stick's, and each player's
// track is named from its own stick), and taking the first stick out leaves the second.
TEST(Booth, SticksInThePlayersBecomeTheLibrary) {
    Namespaces ns;
    if (!ns.problem.empty()) GTEST_SKIP() << "not run: " << ns.problem;
    fixtures::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    const Bytes first = write_stick(dir.path() / "stick1", "Ada Vale",
                                    {{1, "Night Drive"}, {2, "Second Light"}, {3, "Third Way"}});
    const Bytes second =
        write_stick(dir.path() / "stick2", "Bo Lund", {{1, "Harbour"}, {2, "Low Tide"}});
    const fs::path pipe = dir.path() / "steps";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fixtures::ServiceProcess booth(
        IP,
        {"netns", "exec", ns.booth, TAVELO_SIM_BIN, "--interface", ns.booth_if, "--stick",
         "1=" + (dir.path() / "stick1").string(), "--script", pipe.string()},
        home, dir.path() / "booth.log");
    const int port = 7791;
    fixtures::ServiceProcess svc(
        IP,
        {"netns", "exec", ns.ours, TAVELO_SERVER_BIN, "--port", std::to_string(port),
         "--library-kind", "prolink", "--prolink-interface", ns.our_if, "--poll-seconds", "0.1",
         "--prolink-media-poll-s", "0.3"},
        home, dir.path() / "service.log");
    auto get = [&](const std::string& path) {
        return json::parse(
            capture(ns.in_ours("curl -s http://127.0.0.1:" + std::to_string(port) + path)), nullptr,
            false);
    };
    auto tracks = [&] {
        json s = get("/api/status");
        return s.is_object() ? s.value("tracks", -1) : -1;
    };
    auto current = [&] {
        json s = get("/api/state");
        return s.is_object() && s["current"].is_object() ? s["current"] : json::object();
    };
    auto logs = [&] { return "service:\n" + svc.log() + "\nbooth:\n" + booth.log(); };
    const fs::path cache = home / ".tavelo" / "prolink" / "sticks";
    Steps steps(pipe);
    ASSERT_TRUE(steps.open(std::chrono::seconds(60))) << logs();

    ASSERT_TRUE(svc.wait_for([&] { return tracks() == 3; }, std::chrono::seconds(60))) << logs();
    EXPECT_NE(svc.log().find("Pro DJ Link: read 3 tracks from player 1's USB"), std::string::npos)
        << logs();
    EXPECT_EQ(read_bytes(cache / "p1-s3" / "export.pdb"), first);

    steps.write("load 1 2\nplay 1\nfader 1 up\n");
    ASSERT_TRUE(svc.wait_for([&] { return current().value("title", "") == "Second Light"; },
                             std::chrono::seconds(60)))
        << logs();
    json on_air = current();
    EXPECT_EQ(on_air["id"], "1-3:2") << "the stick's own track, not a live one\n" << on_air.dump();
    EXPECT_EQ(on_air["artist"], "Ada Vale");
    EXPECT_EQ(booth.log().find("db: player 1 asked for"), std::string::npos) << logs();

    steps.write("insert 2 " + (dir.path() / "stick2").string() + "\n");
    ASSERT_TRUE(svc.wait_for([&] { return tracks() == 5; }, std::chrono::seconds(60))) << logs();
    EXPECT_EQ(read_bytes(cache / "p2-s3" / "export.pdb"), second);
    steps.write("load 2 1\nplay 2\nfader 2 up\nfader 1 down\npause 1\n");
    ASSERT_TRUE(svc.wait_for([&] { return current().value("title", "") == "Harbour"; },
                             std::chrono::seconds(60)))
        << logs();
    EXPECT_EQ(current()["id"], "2-3:1");
    EXPECT_EQ(booth.log().find("db: player"), std::string::npos) << logs();

    steps.write("eject 1\n");
    ASSERT_TRUE(svc.wait_for([&] { return tracks() == 2; }, std::chrono::seconds(60))) << logs();
    EXPECT_FALSE(fs::exists(cache / "p1-s3"));
    EXPECT_EQ(read_bytes(cache / "p2-s3" / "export.pdb"), second);
}

}  // namespace
}  // namespace tavelo::prolink
