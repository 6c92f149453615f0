// The desktop program itself under a virtual X display (Xvfb): it shows the status page of the
// service it starts, the page sees the library chooser, a newer release in a loopback manifest
// reaches the status page and the tray, and SIGTERM stops the service and frees its port. Also
// the self-test, the login-item switches and the missing display.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop/desktop_log.h"
#include "fixtures/loopback.h"
#include "fixtures/temp_dir.h"

namespace tavelo::desktop {
namespace {

using tavelo::fixtures::free_port;

namespace fs = std::filesystem;
using fixtures::TempDir;
using Clock = std::chrono::steady_clock;

// Runs the built desktop program as a child process and judges it from outside: by its exit code,
// its output file, its HTTP port and the files under a temporary home. The spawn helper sends a
// child's output to a file, slurp reads it back, and eventually repeats a check until it holds.
// Both exit helpers reap the child, so a pid that has given its code must not be waited for again.
// VirtualDisplay has to be up before the window test starts the program. The log test forks
// instead, to call one function in a process of its own.
extern "C" char** environ;

// A pid of -1 means nothing was started. The file at out takes both stdout and stderr, and can be
// read while the child still runs.
struct Child {
    pid_t pid = -1;
    fs::path out;
};

// Starts `argv` with its output in a file and `env` added to a clean environment.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC empties the file at each start, so a second start on the same path does not leave
    // the first one's messages to be found.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Has to follow the open: descriptor 2 becomes a copy of 1, so both streams share one file
    // offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The pointers in args and envp refer to strings owned by argv and vars, which must live until
    // posix_spawnp returns. PATH is added before any pointer is taken, because a growing vector
    // may move its strings.
    std::vector<std::string> vars = env;
    const char* path = std::getenv("PATH");
    vars.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    Child c;
    c.out = out;
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

// A file that cannot be opened gives an empty string, so a log can be polled before it exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits (bounded) until `ok` holds; the bound only keeps a broken build from hanging.
bool eventually(const std::function<bool()>& ok, double seconds = 40) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline, for a condition that came true during the final sleep; it
    // also means ok runs at least once even with a bound of 0.
    return ok();
}

// The exit code when the process ends within `seconds`; absent (still running) otherwise.
std::optional<int> exited_within(pid_t pid, double seconds) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended; that
    // second answer also reaps it.
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds))
        return std::nullopt;
    // Death by a signal is reported the way a shell does it: SIGTERM (15) gives 143, which a
    // normal exit with 0 cannot be confused with.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Unlike exited_within, this does not leave a process behind: on timeout the child is killed and
// reaped, and -1 is returned, a value the normal path cannot produce.
int exit_code(pid_t pid, double seconds = 30) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Asks the shell through its builtin "command -v", whose status is 0 only when the name resolves;
// its output is discarded.
bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A virtual display for the test's lifetime, on a display number no other server holds.
class VirtualDisplay {
  public:
    // Tries up to 20 display numbers and stops at the first server that answers. On failure
    // display stays empty, which the caller must check.
    explicit VirtualDisplay(const fs::path& dir) {
        const fs::path log = dir / "xvfb.log";
        for (int attempt = 0; attempt < 20 && display.empty(); ++attempt) {
            // Gives numbers from 100 to 899, spread by process id so that parallel test runs
            // rarely meet. With pid 1000 the first try is 100 + 7000 % 800 = 700 and the second
            // 713.
            const int n = 100 + static_cast<int>((getpid() * 7 + attempt * 13) % 800);
            if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            const std::string name = ":" + std::to_string(n);
            std::vector<std::string> argv = {"Xvfb",        name,        "-screen", "0",
                                             "1280x900x24", "-nolisten", "tcp"};
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            // Appends, so the messages of each failed attempt are still in the log when the test
            // prints it.
            posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0600);
            if (posix_spawnp(&_pid, "Xvfb", &fa, nullptr, args.data(), environ) != 0) _pid = -1;
            posix_spawn_file_actions_destroy(&fa);
            // When Xvfb cannot be started at all, another display number would not help.
            if (_pid <= 0) return;
            // Ready once its socket exists; gone when another server took the number first.
            const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
            int status = 0;
            const bool ready = eventually(
                [&] { return fs::exists(socket) || waitpid(_pid, &status, WNOHANG) == _pid; }, 20);
            // The socket alone proves little, since another server may have created it. A result
            // of 0 from waitpid says that our own process is still running behind it.
            if (ready && fs::exists(socket) && waitpid(_pid, &status, WNOHANG) == 0) {
                display = name;
            } else {
                kill(_pid, SIGKILL);
                waitpid(_pid, nullptr, 0);
                _pid = -1;
            }
        }
    }
    ~VirtualDisplay() {
        // The check matters because kill with -1 would signal every process the user may signal.
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    std::string display;

  private:
    pid_t _pid = -1;
};

TEST(DesktopProgram, ShowsTheStatusPageOffersTheUpdateAndStopsOnSigterm) {
    if (!have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    TempDir home;
    // Declared after home, so it is destroyed first and the server ends while the directory with
    // its log still exists.
    VirtualDisplay x(home.path());
    ASSERT_FALSE(x.display.empty()) << slurp(home.path() / "xvfb.log");
    const fs::path lib = home.path() / "lib" / "master.sqlite";
    ASSERT_EQ(std::system((std::string(TAVELO_DEMO_LIBRARY_BIN) + " " + lib.string() +
                           " --tracks 400 >/dev/null")
                              .c_str()),
              0);

    httplib::Server manifest;
    manifest.Get("/updates/manifest.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version": "0.3.999", "linux": {"url": "https://example.invalid/t"}})",
                        "application/json");
    });
    // Binding comes before the thread starts, so the port is known when the program's command line
    // is put together.
    const int mport = manifest.bind_to_any_port("127.0.0.1");
    std::thread mthread([&] { manifest.listen_after_bind(); });

    fs::create_directories(TAVELO_ARTIFACTS_DIR);
    const fs::path shot = fs::path(TAVELO_ARTIFACTS_DIR) / "desktop-status-420x760.png";
    // A screenshot from an earlier run would otherwise satisfy the check further down.
    fs::remove(shot);
    const int port = free_port();
    // A lambda because the program may be started twice with the same port and arguments. HOME
    // points into the temporary directory, so the program's own files land there.
    const auto start_app = [&] {
        return spawn({TAVELO_DESKTOP_BIN, "--check-window", shot.string(), "--port",
                      std::to_string(port), "--library-kind", "serato", "--manifest-url",
                      "http://127.0.0.1:" + std::to_string(mport) + "/updates/manifest.json",
                      "--download-page-url", "https://example.invalid/download",
                      "--update-first-wait-s", "0", lib.string()},
                     {"HOME=" + home.path().string(), "DISPLAY=" + x.display},
                     home.path() / "app.log");
    };
    Child app = start_app();
    ASSERT_GT(app.pid, 0);
    // A display that is not taking clients yet on a loaded machine: one more try.
    if (exited_within(app.pid, 3) == 1 &&
        slurp(app.out).find("no graphical display") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        app = start_app();
    }

    const bool seen = eventually([&] {
        return slurp(app.out).find("window page sees browse_for_library: function") !=
               std::string::npos;
    });
    EXPECT_TRUE(seen) << slurp(app.out) << "\ndisplay " << x.display << ":\n"
                      << slurp(home.path() / "xvfb.log");
    // The size bound rejects a file that has been created but hardly written yet.
    EXPECT_TRUE(eventually([&] { return fs::exists(shot) && fs::file_size(shot) > 1000; }));

    httplib::Client cli("127.0.0.1", port);
    std::string status;
    // The last answer is kept outside the lambda so that a failure can print it. No reply at all
    // counts as an empty body and is tried again.
    EXPECT_TRUE(eventually([&] {
        auto r = cli.Get("/api/status");
        status = r ? r->body : "";
        return status.find("\"update_available\":\"0.3.999\"") != std::string::npos;
    })) << status;
    // Checked apart from the status page: the update has to reach the tray as well, and the log is
    // where that shows.
    EXPECT_TRUE(eventually([&] {
        return slurp(app.out).find("tray offers the update to 0.3.999") != std::string::npos;
    })) << slurp(app.out);

    kill(app.pid, SIGTERM);
    // Waiting for the exit comes before the log and port checks, so both see the finished state.
    // Code 0 shows that the signal was handled; dying from it would give 143.
    EXPECT_EQ(exit_code(app.pid), 0) << slurp(app.out);
    EXPECT_NE(slurp(app.out).find("stopped"), std::string::npos);
    httplib::Client after("127.0.0.1", port);
    after.set_connection_timeout(1, 0);
    EXPECT_FALSE(after.Get("/api/status")) << "the port is still served after SIGTERM";
    // Makes listen_after_bind return; without it the join would wait forever.
    manifest.stop();
    mthread.join();
}

TEST(DesktopProgram, SwitchesSelfTestAndNoDisplay) {
    TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path().string()};
    // Each run writes to the same file, emptied at its start, so the returned text belongs to that
    // run. The arguments are taken by value because the program's path is put in front.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), TAVELO_DESKTOP_BIN);
        Child c = spawn(args, env, home.path() / "out.log");
        const int code = exit_code(c.pid, 120);
        return std::make_pair(code, slurp(c.out));
    };
    const fs::path entry = home.path() / ".config" / "autostart" / "tavelo.desktop";
    auto [installed, text] = run({"--install-login-item"});
    EXPECT_EQ(installed, 0) << text;
    EXPECT_NE(text.find("Installed: " + entry.string()), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(run({"--uninstall-login-item"}).first, 0);
    EXPECT_FALSE(fs::exists(entry));

    auto [selftest, report] = run({"--selftest"});
    EXPECT_EQ(selftest, 0) << report;
    EXPECT_NE(report.find("SELFTEST PASSED"), std::string::npos) << report;
    EXPECT_TRUE(fs::exists(home.path() / ".tavelo" / "selftest.txt"));

    // The environment holds only HOME and PATH, so without DISPLAY a plain start must end with 1
    // and point to the server program.
    auto [headless, message] = run({});
    EXPECT_EQ(headless, 1);
    EXPECT_NE(message.find("tavelo-server"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(home.path() / ".tavelo" / "tavelo.db"));  // no service was started
}

}  // namespace
}  // namespace tavelo::desktop

namespace tavelo::desktop {
namespace {

// The installed program's console goes to ~/.tavelo/desktop.log; a log over 5 MiB is kept as
// desktop.log.1 and a new one begins.
TEST(DesktopLog, ALargeLogIsSetAsideAndTheConsoleLandsInANewOne) {
    TempDir dir;
    const fs::path log = dir.path() / "desktop.log";
    {
        // The block closes the stream, so all 6 MiB are on disk before the fork.
        std::ofstream big(log);
        big << std::string(6 * 1024 * 1024, 'x');
    }
    // The redirect changes the stdout of the whole process, so it happens in a child and the test
    // runner keeps its own console.
    const pid_t pid = fork();
    if (pid == 0) {
        if (!redirect_console_to_log(dir.path())) _exit(2);
        std::printf("hello from the desktop program\n");
        // Needed because _exit does not flush stdio buffers. The child uses _exit so that the
        // runner's exit handlers do not run a second time.
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The full 6,291,456 bytes show that the old log was moved whole, not cut.
    EXPECT_EQ(fs::file_size(dir.path() / "desktop.log.1"), 6u * 1024 * 1024);
    EXPECT_EQ(slurp(log), "hello from the desktop program\n");
}

}  // namespace
}  // namespace tavelo::desktop
