// The service following a simulated booth, inside two network namespaces this test makes (a
// veth pair with link-local addresses and no default route, as a booth on a switch without a
// router is): the on-air player's track becomes current with its title from the player's
// database service, the next player's track takes over, /api/status lists the players, and a
// library switch keeps the virtual player with its number and what it learned. Nothing here
// touches the machine's own interfaces; without the rights to make namespaces it is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures/pdb_fixture.h"
#include "fixtures/service_process.h"
#include "fixtures/temp_dir.h"

namespace tavelo::prolink {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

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

}  // namespace
}  // namespace tavelo::prolink
