// The console service as a program: start-up lines, a refused second instance, a clean stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "fixtures/loopback.h"
#include "server_fixture.h"

namespace tavelo::testing {
namespace {

using tavelo::fixtures::answers;
using tavelo::fixtures::free_port;

// Runs the service with its own HOME; standard output and error go to `log`. `prefix` runs it
// through another program (ip netns exec NS).
pid_t launch(const std::vector<std::string>& args, const std::filesystem::path& home,
             const std::filesystem::path& log, const std::vector<std::string>& prefix = {}) {
    // The child becomes the service; the parent returns at once with its pid. Every pid returned
    // here must later be reaped, which the tests do with wait_exit.
    pid_t pid = fork();
    if (pid == 0) {
        // O_TRUNC gives each launch an empty log, so text found in it comes from this run. Output
        // and errors share one open file and so one write position, which keeps either from
        // overwriting the other.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<std::string> copy = prefix;
        copy.push_back(TAVELO_SERVER_PROGRAM);
        copy.insert(copy.end(), args.begin(), args.end());
        // argv holds pointers into the strings of copy, so copy must be complete before this loop:
        // a later push_back could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home_var = "HOME=" + home.string();
        std::string path_var = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        // The program gets exactly these two variables, so nothing set in the test's own
        // environment can change how it behaves.
        char* env[] = {home_var.data(), path_var.data(), nullptr};
        execvpe(argv[0], argv.data(), env);
        // Reached only when the exec failed. _exit skips the exit handlers and buffered output
        // that the child inherited from the test process.
        _exit(127);
    }
    return pid;
}

// Blocks until the process ends. A normal exit gives its code and a death by signal gives the
// negative signal number, so a process ended by SIGKILL gives -9 and cannot pass for a clean 0.
int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A file that cannot be opened reads as an empty text, so callers can poll a log that does not
// exist yet.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Program, ASecondInstanceIsRefusedAndCtrlCStopsTheFirst) {
    TempDir dir;
    write_test_pages(dir / "ui");
    // Both launches below use this one port, which is what makes the second collide with the
    // first.
    const int port = free_port();
    // Every play counts in the night's list, so two quick picks are two tracks.
    const std::vector<std::string> args = {
        "--ui", (dir / "ui").string(),  "--port", std::to_string(port), "--setlist-min-play-s",
        "0",    demo_library().string()};
    pid_t first = launch(args, dir / "home", dir / "first.log");
    // Wait for the first to listen (or to die).
    for (int i = 0; i < 6000 && !answers(port); ++i) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs. Once it has died the test
        // fails here with its log, instead of polling through all 6000 rounds of 10 ms, at least a
        // minute.
        ASSERT_EQ(waitpid(first, &status, WNOHANG), 0) << read_text(dir / "first.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(answers(port)) << read_text(dir / "first.log");

    // The second instance has a home of its own, so only the shared port can be the cause of its
    // refusal.
    pid_t second = launch(args, dir / "home2", dir / "second.log");
    EXPECT_NE(wait_exit(second), 0);
    const std::string refused = read_text(dir / "second.log");
    EXPECT_NE(refused.find("Tavelo is already running on port " + std::to_string(port) +
                           " in a terminal - stop it there with Ctrl-C first."),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("loading"), std::string::npos) << refused;  // refused before loading
    // The refusal must also come before the data folder is made in the second home.
    EXPECT_FALSE(std::filesystem::exists(dir / "home2" / ".tavelo"));

    httplib::Client cli("127.0.0.1", port);
    auto found = cli.Get("/api/search?q=an");
    ASSERT_TRUE(found && found->status == 200);
    const auto hits = nlohmann::json::parse(found->body);
    // The two picks below take hits[0] and hits[1], so fewer than two would leave nothing to
    // index.
    ASSERT_GE(hits.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto picked =
            cli.Post("/api/pick", nlohmann::json{{"id", hits[i]["id"]}}.dump(), "application/json");
        ASSERT_TRUE(picked && picked->status == 200);
    }

    // SIGINT is the signal a terminal sends for Ctrl-C. The log and the saved list are read only
    // after wait_exit, when the process can write no more.
    kill(first, SIGINT);
    EXPECT_EQ(wait_exit(first), 0);
    const std::string out = read_text(dir / "first.log");
    // The night's list outlives the service: its text and CSV, named after the night's start.
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir / "home" / ".tavelo" / "sets"))
        kept.push_back(e.path());
    // A directory is listed in no fixed order. Sorted, two files with the same stem put .csv
    // before .txt, which the index checks below rely on.
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 2u) << out;
    EXPECT_EQ(kept[0].extension(), ".csv");
    EXPECT_EQ(kept[1].extension(), ".txt");
    EXPECT_EQ(kept[0].stem(), kept[1].stem());
    EXPECT_TRUE(std::regex_match(kept[0].stem().string(), std::regex(R"(\d{4}-\d\d-\d\d-\d{4})")));
    const std::string text = read_text(kept[1]);
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(text.find(hits[i]["title"].get<std::string>()), std::string::npos) << text;
    // The service prints the full path of the text file on an indented line of its own, so the
    // user can find the list.
    EXPECT_NE(out.find("    " + kept[1].string() + "\n"), std::string::npos) << out;
    const std::string p = std::to_string(port);
    // Each text is searched for on its own, so their order is not checked. The newlines around
    // "stopped" demand a line holding just that word.
    for (const std::string& line : std::vector<std::string>{
             "loading Serato library ...", "  On this computer:    http://localhost:" + p,
             "  Streaming overlay:   http://localhost:" + p + "/overlay",
             "  The phone must be on the same Wi-Fi network as this computer.",
             "Press Ctrl-C here to stop Tavelo.", "\nstopped\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Only the start of this line is compared, since the address after it depends on the machine's
    // network.
    EXPECT_NE(out.find("  On your phone:       http://"), std::string::npos) << out;
}

TEST(Program, SigtermStopsAndAMissingPageFailsTheStart) {
    TempDir dir;
    write_test_pages(dir / "ui");
    const int port = free_port();
    // No library under the empty home: the service starts without one.
    pid_t svc = launch(
        {"--ui", (dir / "ui").string(), "--port", std::to_string(port), "--library-kind", "serato"},
        dir / "home", dir / "run.log");
    for (int i = 0; i < 6000 && !answers(port); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(svc, &status, WNOHANG), 0) << read_text(dir / "run.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(svc, SIGTERM);
    // An unhandled SIGTERM would give -15 here, so 0 shows that the service caught it and shut
    // down in order.
    EXPECT_EQ(wait_exit(svc), 0);
    const std::string out = read_text(dir / "run.log");
    EXPECT_NE(out.find("  no DJ library found -- open http://localhost:" + std::to_string(port) +
                       "/status and browse for it manually"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("stopped"), std::string::npos) << out;

    // The first service has already exited, so its port is free again and the missing page is the
    // one thing changed for the next start.
    std::filesystem::remove(dir / "ui" / "overlay.html");
    pid_t broken = launch({"--ui", (dir / "ui").string(), "--port", std::to_string(port)},
                          dir / "home", dir / "broken.log");
    EXPECT_NE(wait_exit(broken), 0);
    // The log must name the missing file, which tells this failure from any other non-zero exit.
    EXPECT_NE(read_text(dir / "broken.log").find("overlay.html"), std::string::npos);
}

}  // namespace
}  // namespace tavelo::testing

namespace tavelo::testing {
namespace {

// Waits (bounded) until `log` holds `text` or the process ends; the log as it then stands.
std::string wait_for_line(pid_t pid, const std::filesystem::path& log, const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
        std::string out = read_text(log);
        if (out.find(text) != std::string::npos) return out;
        int status = 0;
        // Anything but 0 means there is no running child left to wait for. The log is read again
        // because the process may have written more between the read above and its end.
        if (waitpid(pid, &status, WNOHANG) != 0) return read_text(log);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Time has run out; the caller learns this by not finding its text in what is returned.
    return read_text(log);
}

TEST(Program, ASecondServiceOnTheSameHomeIsRefusedWithTheFirstOnesPort) {
    TempDir dir;
    write_test_pages(dir / "ui");
    const int first_port = free_port();
    // The ports must differ, or a refusal could come from the port instead of the home. free_port
    // may give the same number twice while nothing listens on it.
    int second_port = free_port();
    while (second_port == first_port) second_port = free_port();
    auto args = [&](int port) {
        return std::vector<std::string>{
            "--ui",   (dir / "ui").string(),  "--port", std::to_string(port), "--library-kind",
            "serato", demo_library().string()};
    };
    pid_t first = launch(args(first_port), dir / "home", dir / "first.log");
    for (int i = 0; i < 6000 && !answers(first_port); ++i) {
        int status = 0;
        ASSERT_EQ(waitpid(first, &status, WNOHANG), 0) << read_text(dir / "first.log");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(answers(first_port)) << read_text(dir / "first.log");

    // Same home, other port: the reverse of the first test, which shared the port and kept the
    // homes apart.
    pid_t second = launch(args(second_port), dir / "home", dir / "second.log");
    EXPECT_EQ(wait_exit(second), 1);
    const std::string refused = read_text(dir / "second.log");
    EXPECT_NE(refused.find("Tavelo is already running on this home folder (" +
                           (dir / "home" / ".tavelo").string() + ") on port " +
                           std::to_string(first_port) + " in a terminal"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("loading"), std::string::npos) << refused;
    // The refused service must not have been left listening on its own port.
    EXPECT_FALSE(answers(second_port));

    // The kernel lets go of the lock with the process, however it ends.
    kill(first, SIGKILL);
    // Reaping the killed process first makes sure it is gone, and its lock with it, before the
    // third start.
    wait_exit(first);
    pid_t third = launch(args(second_port), dir / "home", dir / "third.log");
    const std::string out = wait_for_line(third, dir / "third.log", "On your phone:");
    EXPECT_NE(out.find("On your phone:"), std::string::npos) << out;
    kill(third, SIGINT);
    EXPECT_EQ(wait_exit(third), 0);
}

// Runs a command; true when it exits 0.
bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace of the test's own with two interfaces and no default route, as on a booth
// router without internet: a wireless one on 192.168.x and a container bridge on 172.17.x (made
// first, so it comes first in the interface list). Each is one end of a veth pair whose other
// end stays in the namespace too.
class BoothNamespace {
  public:
    // The process id in the name keeps test programs that run at the same time from using the same
    // namespace.
    BoothNamespace() : name("tavelo-booth-" + std::to_string(getpid())) {
        ok = run_quietly("ip netns add " + name);
        if (!ok) return;
        // Order matters: a link must exist before it can get an address or be set up. Both ends of
        // each pair are brought up because a veth end has no carrier while its peer is down. After
        // the first failure the remaining steps are skipped and ok stays false.
        for (const char* step :
             {"link set lo up", "link add docker0 type veth peer name docker0p",
              "addr add 172.17.0.1/16 dev docker0", "link set docker0 up", "link set docker0p up",
              "link add wlan0 type veth peer name wlan0p", "addr add 192.168.77.2/24 dev wlan0",
              "link set wlan0 up", "link set wlan0p up"})
            ok = ok && run_quietly("ip -n " + name + " " + std::string(step));
    }
    ~BoothNamespace() { run_quietly("ip netns delete " + name); }
    std::string name;
    bool ok = false;
};

TEST(Program, WithoutARouteThePhoneAddressIsTheWirelessOne) {
    if (geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    BoothNamespace ns;
    if (!ns.ok) GTEST_SKIP() << "could not make a network namespace with veth pairs here";
    TempDir dir;
    write_test_pages(dir / "ui");
    // A fixed port is possible here because the namespace has its own set of ports, apart from the
    // machine's.
    pid_t svc = launch({"--ui", (dir / "ui").string(), "--port", "7777", "--library-kind", "serato",
                        demo_library().string()},
                       dir / "home", dir / "booth.log", {"ip", "netns", "exec", ns.name});
    // The test itself runs outside the namespace and cannot reach the service by loopback, so it
    // watches the log instead of polling the port.
    const std::string out = wait_for_line(svc, dir / "booth.log", "On your phone:");
    kill(svc, SIGINT);
    EXPECT_EQ(wait_exit(svc), 0) << out;
    EXPECT_NE(out.find("  On your phone:       http://192.168.77.2:7777/?key="), std::string::npos)
        << out;
}

}  // namespace
}  // namespace tavelo::testing
