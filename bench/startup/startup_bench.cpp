// Start-up on generated Serato libraries, against a floor measured in the same run: a process
// that starts, scans the same asset rows with plain SQLite on one connection and exits (the query
// the build runs, every row stepped and every text, integer and real column read in place).
//   - the service: from starting the process to the first answer of /api/state on 127.0.0.1, and
//     its resident memory at that first answer (and its peak so far);
//   - the library command (tavelo-library --path DB, its output thrown away): the whole process.
// Each run starts the service, the floor and the library command in turn, so a drift of the
// machine's speed touches all three alike; the figures are medians.
//
//   bench_startup [--sizes 50000,100000,200000] [--runs 5] [--server PROGRAM] [--library PROGRAM]
// --server and --library time other builds of the two programs (by default the ones built here).
// Inputs are generated once into <temp>/tavelo-bench-startup/<size>/master.sqlite and reused.
// Each run gets its own empty HOME, so no saved settings or learning store carry over.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/quietly.h"
#include "core/sqlite.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_columns.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tavelo;

namespace {

fs::path input_for(long n) {
    fs::path p =
        fs::temp_directory_path() / "tavelo-bench-startup" / std::to_string(n) / "master.sqlite";
    if (!fs::exists(p)) tavelo::bench::quietly([&] { serato::write_demo_library(p, n, 1); });
    return p;
}

// The floor's work, run in a process of its own (see main).
int scan(const std::string& path) {
    core::Db db(serato::sqlite_uri(path, false), core::Db::Mode::ReadOnly);
    auto st = db.prepare("SELECT " + serato::select_list(db, "asset", serato::ASSET_COLUMNS, "a") +
                         ", (SELECT group_concat(sa.space_id) FROM space_asset sa "
                         "WHERE sa.asset_id = a.id) AS space_ids FROM asset a "
                         "WHERE a.type = 'audio' AND a.is_missing = 0");
    // Texts are read where SQLite holds them, as a minimal reader would, without a copy.
    long long sink = 0;
    double real_sink = 0;
    while (st.step())
        for (int i = 0; i < st.column_count(); ++i)
            if (st.type(i) == SQLITE_TEXT)
                sink += static_cast<long long>(st.text_view(i).size());
            else if (st.type(i) == SQLITE_INTEGER)
                sink += st.get_int(i);
            else if (st.type(i) == SQLITE_FLOAT)
                real_sink += st.get_double(i);
    return sink == 42 && real_sink == 0.5 ? 1 : 0;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// True when GET /api/state on 127.0.0.1:port answers 200.
bool state_answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req =
            "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
            char buf[32] = {};
            ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
            ok = n > 12 &&
                 std::string(buf, static_cast<std::size_t>(n)).rfind("HTTP/1.1 200", 0) == 0;
        }
    }
    close(fd);
    return ok;
}

pid_t spawn(std::vector<std::string> args, const fs::path& home) {
    std::fflush(stdout);  // a child must not print what the parent has buffered
    pid_t pid = fork();
    if (pid == 0) {
        std::FILE* out = std::freopen("/dev/null", "w", stdout);
        (void)out;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home_var = "HOME=" + home.string();
        char* env[] = {home_var.data(), nullptr};
        execve(argv[0], argv.data(), env);
        _exit(127);
    }
    return pid;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A "VmRSS:" style line of /proc/<pid>/status, in MiB.
double status_mib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    return 0.0;
}

struct Start {
    double seconds = -1;  // -1 when it never answered
    double rss_mib = 0, peak_mib = 0;
};

// From starting the service to its first /api/state answer, and its memory then.
Start service_start(const std::string& program, const fs::path& db, const fs::path& home) {
    const int port = free_port();
    fs::remove_all(home);
    fs::create_directories(home);
    const auto t0 = Clock::now();
    pid_t pid =
        spawn({program, "--ui", TAVELO_UI_DIR, "--port", std::to_string(port), db.string()}, home);
    Start out;
    for (int i = 0; i < 60000; ++i) {
        if (state_answers(port)) {
            out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            out.rss_mib = status_mib(pid, "VmRSS:");
            out.peak_mib = status_mib(pid, "VmHWM:");
            break;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return {};
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
    return out;
}

// Seconds from starting the program to its exit; -1 when it fails.
double whole_process(std::vector<std::string> args, const fs::path& home) {
    const auto t0 = Clock::now();
    pid_t pid = spawn(std::move(args), home);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--scan") return scan(argv[2]);
    std::vector<long> sizes = {50000, 100000, 200000};
    int runs = 5;
    std::string server = TAVELO_SERVER_PROGRAM, library = TAVELO_LIBRARY_PROGRAM;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i], value = argv[i + 1];
        if (name == "--runs") runs = std::stoi(value);
        if (name == "--server") server = value;
        if (name == "--library") library = value;
        if (name == "--sizes") {
            sizes.clear();
            for (std::size_t p = 0; p < value.size();) {
                auto q = value.find(',', p);
                sizes.push_back(std::stol(value.substr(p, q - p)));
                p = q == std::string::npos ? value.size() : q + 1;
            }
        }
    }
    std::printf("%10s %16s %14s %7s %9s %9s %15s %7s\n", "assets", "start to state s",
                "scan process s", "ratio", "RSS MiB", "peak MiB", "library cmd s", "ratio");
    for (long n : sizes) {
        const fs::path db = input_for(n);
        const fs::path home =
            fs::temp_directory_path() / ("tavelo-bench-startup-home-" + std::to_string(getpid()));
        std::vector<double> start, floor, rss, peak, command;
        for (int r = 0; r < runs; ++r) {
            const Start st = service_start(server, db, home);
            start.push_back(st.seconds);
            rss.push_back(st.rss_mib);
            peak.push_back(st.peak_mib);
            floor.push_back(whole_process({argv[0], "--scan", db.string()}, home));
            command.push_back(whole_process({library, "--path", db.string()}, home));
        }
        fs::remove_all(home);
        const double s = median(start), f = median(floor), c = median(command);
        std::printf("%10ld %16.3f %14.3f %7.2f %9.0f %9.0f %15.3f %7.2f\n", n, s, f,
                    f > 0 ? s / f : 0.0, median(rss), median(peak), c, f > 0 ? c / f : 0.0);
    }
    return 0;
}
