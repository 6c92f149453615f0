// The programs as a user meets them: what --help and --version answer, and what each says and
// returns for the usual mistakes (a missing file, a folder for a file, a file of the wrong kind,
// a bad option value). Every program runs with an empty home folder, so no DJ application of
// this machine is found.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/program_help.h"
#include "core/version.h"
#include "fixtures/djay_fixture.h"
#include "fixtures/loopback.h"
#include "fixtures/rekordbox_fixture.h"
#include "fixtures/temp_dir.h"
#include "fixtures/virtualdj_fixture.h"
#include "sources/serato/demo_library.h"

namespace tavelo::testing {
namespace {

namespace fs = std::filesystem;

struct Ran {
    int code = -1;
    std::string out;  // standard output and error together
};

std::string _quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs bin/PROGRAM with HOME set to `home`; a program that does not end by itself is stopped.
Ran _run(const std::string& program, const std::vector<std::string>& args, const fs::path& home) {
    std::string cmd = "cd " + _quoted(home.string()) + " && HOME=" + _quoted(home.string()) +
                      " timeout -s KILL 60 " + _quoted(std::string(TAVELO_BIN_DIR) + "/" + program);
    for (const auto& a : args) cmd += " " + _quoted(a);
    cmd += " 2>&1 </dev/null";
    Ran r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A loopback port held by a program that is not Tavelo: it listens and never answers.
class HeldPort {
  public:
    HeldPort() : _fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(_fd, 8) != 0 || getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no loopback port to hold");
        _port = ntohs(a.sin_port);
    }
    ~HeldPort() { close(_fd); }
    std::string port() const { return std::to_string(_port); }

  private:
    int _fd;
    int _port = 0;
};

// The programs this build makes (the build lists them); each answers --help and --version.
std::vector<std::string> _programs() {
    std::vector<std::string> out;
    std::string list = TAVELO_PROGRAM_LIST;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

TEST(Programs, AnswerHelpAndVersionWithExitZero) {
    fixtures::TempDir home;
    const auto programs = _programs();
    ASSERT_GE(programs.size(), 6u);
    for (const auto& program : programs) {
        SCOPED_TRACE(program);
        for (std::string flag : {"--help", "-h"}) {
            Ran help = _run(program, {flag}, home.path());
            EXPECT_EQ(help.code, 0) << help.out;
            EXPECT_EQ(help.out.rfind("usage: " + program, 0), 0u) << help.out;
            EXPECT_NE(help.out.find("--version"), std::string::npos);
        }
        Ran version = _run(program, {"--version"}, home.path());
        EXPECT_EQ(version.code, 0);
        EXPECT_EQ(version.out, program + " " + core::TAVELO_VERSION + "\n");
    }
}

struct Mistake {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> says;  // each must appear in what the program prints
};

// What no message shows: C++ names and the runtime's own words.
const std::vector<std::string> INTERNALS = {
    "std::", "tavelo::", "what()", "terminate called", "basic_string", "exception"};

TEST(Programs, UserMistakesAreNamedPlainlyWithTheirExitCodes) {
    fixtures::TempDir home;
    const std::string missing = (home / "nowhere" / "master.sqlite").string();
    const std::string folder = (home / "folder").string();
    const std::string text = (home / "notes.txt").string();
    const std::string demo = (home / "demo" / "master.sqlite").string();
    fs::create_directories(folder);
    std::ofstream(text) << "not a database\n";
    serato::write_demo_library(demo, 120, 3);
    HeldPort held;
    // The service's rows name a desktop kind, so none of them could reach for the network.
    const std::vector<std::string> desktop_kind = {"--library-kind", "serato"};
    auto server = [&](std::vector<std::string> args) {
        args.insert(args.begin(), desktop_kind.begin(), desktop_kind.end());
        return args;
    };

    const std::vector<Mistake> cases = {
        // The service: help as a word is help, not a library path; a path must be there.
        {"tavelo-server",
         {"help"},
         0,
         {"usage: tavelo-server", "--port VALUE", "(default 7777)", "--serato-settle-s VALUE",
          (home / ".serato" / "Library" / "master.sqlite").string()}},
        {"tavelo-server", server({missing}), 1, {"no such file: " + missing}},
        {"tavelo-server", server({folder}), 1, {folder + " is a folder", "master.sqlite"}},
        {"tavelo-server", server({demo, text}), 2, {"one library PATH only"}},
        {"tavelo-server", {"--port", "seventy"}, 2, {"--port", "seventy"}},
        {"tavelo-server", {"--library-kind", "bogus"}, 2, {"bogus", "this build reads: serato"}},
        {"tavelo-server", {"--colour", "red"}, 2, {"unknown option --colour"}},
        // A port another program holds is not "already running".
        {"tavelo-server",
         server({"--port", held.port(), demo}),
         1,
         {"Port " + held.port() + " is in use by another program", "--port"}},
        // The library command.
        {"tavelo-library", {"--kind", "bogus"}, 2, {"bogus", "this build reads: serato"}},
        {"tavelo-library", {"--seed", "soon"}, 2, {"--seed", "soon"}},
        {"tavelo-library", {"--path"}, 2, {"--path needs a value"}},
        {"tavelo-library", {"--colour"}, 2, {"unknown option --colour"}},
        // Not found: the message says what to type.
        {"tavelo-library", {}, 1, {"master.sqlite", "--path FILE", "--kind KIND (serato, djay"}},
        {"tavelo-library", {"--path", missing}, 1, {missing, "--path FILE", "--kind KIND"}},
        {"tavelo-library", {"--path", folder}, 1, {folder}},
        // A path no kind claims is refused with what each kind takes; a kind named reads it.
        {"tavelo-library",
         {"--path", text},
         1,
         {text + " is no DJ library Tavelo reads", "serato (Serato's master.sqlite",
          "rekordbox (rekordbox's encrypted master.db)", "--kind KIND"}},
        {"tavelo-library", {"--kind", "serato", "--path", text}, 1, {text, "not a database"}},
        {"tavelo-server",
         {text},
         1,
         {text + " is no DJ library Tavelo reads", "djay (djay's MediaLibrary.db)",
          "virtualdj (VirtualDJ's database.xml", "--library-kind KIND"}},
        {"tavelo-library", {"--path", demo, "--store", folder}, 1, {folder + " is a folder"}},
        {"tavelo-library",
         {"--path", demo, "--store", text},
         1,
         {"learning store " + text, "not a database"}},
        {"tavelo-library",
         {"--path", demo, "--store", (home / "nowhere" / "t.db").string()},
         1,
         {"no folder " + (home / "nowhere").string()}},
        // The djay and rekordbox checks.
        {"tavelo-djay-check", {}, 1, {"no djay Pro library found", "tavelo-djay-check PATH"}},
        {"tavelo-djay-check", {missing}, 1, {"no such file: " + missing}},
        {"tavelo-djay-check", {folder}, 1, {folder + " is a folder", "MediaLibrary.db"}},
        {"tavelo-djay-check", {text}, 1, {"could not read " + text, "not a database"}},
        {"tavelo-djay-check", {"--all"}, 2, {"unknown option --all"}},
        {"tavelo-rekordbox-check", {}, 1, {"tavelo-rekordbox-check PATH"}},
        {"tavelo-rekordbox-check", {missing}, 1, {missing}},
        {"tavelo-rekordbox-check", {text}, 1, {text, "isn't a rekordbox library"}},
        {"tavelo-rekordbox-check", {"--rekordbox-key"}, 2, {"--rekordbox-key needs a value"}},
        {"tavelo-rekordbox-check", {demo, demo}, 2, {"one PATH only"}},
        // The demo library generator.
        {"tavelo-demo-library", {}, 2, {"OUT", "--help"}},
        {"tavelo-demo-library", {"--tracks", "many", demo + ".2"}, 2, {"--tracks", "many"}},
        {"tavelo-demo-library", {"--colour", "red"}, 2, {"--colour"}},
        {"tavelo-demo-library", {demo}, 1, {demo, "already exists"}},
        // The demo DJ.
        {"tavelo-demo-dj", {}, 2, {"DB"}},
        {"tavelo-demo-dj", {missing}, 1, {"no such file: " + missing}},
        {"tavelo-demo-dj", {folder}, 1, {folder, "is a folder"}},
        {"tavelo-demo-dj", {text}, 1, {text, "not a Tavelo demo library"}},
        {"tavelo-demo-dj", {demo, "--seed", "soon"}, 2, {"--seed", "soon"}},
        {"tavelo-demo-dj", {demo, "--interval"}, 2, {"--interval needs a value"}},
        // No Tavelo reading the library on the port: the set would be played for nobody.
        {"tavelo-demo-dj", {demo, "--port", held.port()}, 1, {"port " + held.port()}},
        // The history report.
        {"tavelo-serato-history",
         {},
         1,
         {"no Serato library found", (home / ".serato" / "Library" / "master.sqlite").string()}},
        {"tavelo-serato-history", {missing}, 1, {"no such file: " + missing}},
        {"tavelo-serato-history", {folder}, 1, {folder, "is a folder"}},
        {"tavelo-serato-history", {text}, 1, {text, "not a database"}},
        {"tavelo-serato-history", {"--last", "3"}, 2, {"--last"}},
        {"tavelo-serato-history", {demo, demo}, 2, {"one PATH only"}},
        // The Serato reports.
        {"tavelo-serato-report", {"--path", missing}, 1, {"No such file: " + missing}},
        {"tavelo-serato-report", {"--path", folder}, 1, {folder + " is a folder"}},
        {"tavelo-serato-report", {"--path", text}, 1, {text, "not a database"}},
        {"tavelo-serato-report", {"--bogus"}, 2, {"--bogus"}},
        {"tavelo-serato-report", {demo}, 2, {"give it as --path " + demo}},
        {"tavelo-serato-report", {}, 1, {"Not found", "--path FILE"}},
    };
    std::ifstream demo_in(demo, std::ios::binary);
    const std::string demo_before((std::istreambuf_iterator<char>(demo_in)), {});
    for (const auto& c : cases) {
        std::string line = c.program;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        Ran r = _run(c.program, c.args, home.path());
        EXPECT_EQ(r.code, c.code) << r.out;
        for (const auto& s : c.says)
            EXPECT_NE(r.out.find(s), std::string::npos) << "missing \"" << s << "\" in:\n" << r.out;
        for (const auto& s : INTERNALS)
            EXPECT_EQ(r.out.find(s), std::string::npos) << "shows \"" << s << "\":\n" << r.out;
    }
    // No mistake wrote into the demo library (the demo DJ writes Serato's history there).
    std::ifstream demo_after(demo, std::ios::binary);
    EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(demo_after)), {}) == demo_before);
}

// Runs tavelo-server with HOME set to `home` until it prints the phone address (or ends, or a
// minute passes), then stops it as Ctrl-C does.
Ran _serve(const std::vector<std::string>& args, const fs::path& home) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        if (chdir(home.c_str()) != 0) _exit(127);
        setenv("HOME", home.c_str(), 1);
        std::vector<std::string> copy = {std::string(TAVELO_BIN_DIR) + "/tavelo-server"};
        copy.insert(copy.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Ran r;
    bool stopped = false;
    for (int waits = 0; waits < 600; ++waits) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
        if (!stopped && r.out.find("On your phone:") != std::string::npos) {
            kill(pid, SIGINT);
            stopped = true;
        }
    }
    if (!stopped) kill(pid, SIGKILL);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A library path and no kind: the path says whose library it is, over a kind saved before.
TEST(Programs, TheServiceLoadsTheKindAPathNames) {
    fixtures::TempDir home;
    const fs::path rekordbox = home / "rb" / "master.db";
    fs::create_directories(rekordbox.parent_path());
    fixtures::RekordboxWriter rb(rekordbox);
    rb.track({.id = "1", .title = "Here", .artist = "A"});
    rb.write();
    const fs::path djay = home / "djay" / "MediaLibrary.db";
    fs::create_directories(djay.parent_path());
    {
        fixtures::DjayFixture f(djay);
        f.track({.uuid = "u1", .title = "There", .artist = "B", .duration = 300});
    }
    const fs::path vdj = home / "VirtualDJ";
    fixtures::write_vdj_database(vdj / "database.xml",
                                 {{.path = "/music/c.mp3", .author = "C", .title = "Song"}});
    // A saved kind is what the usual places are read as; a path names its own.
    fs::create_directories(home / ".tavelo");
    std::ofstream(home / ".tavelo" / "config.json") << R"({"library_kind": "serato"})";
    struct Case {
        fs::path path;
        std::string loading;
    };
    for (const auto& c : std::vector<Case>{{rekordbox, "loading Rekordbox library ..."},
                                           {djay, "loading djay Pro library ..."},
                                           {vdj, "loading VirtualDJ library ..."}}) {
        SCOPED_TRACE(c.path.string());
        Ran r =
            _serve({"--port", std::to_string(fixtures::free_port()), "--bind-address", "127.0.0.1",
                    "--rekordbox-key", fixtures::REKORDBOX_TEST_KEY, c.path.string()},
                   home.path());
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_NE(r.out.find(c.loading), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("didn't load"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("no DJ library found"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace tavelo::testing
