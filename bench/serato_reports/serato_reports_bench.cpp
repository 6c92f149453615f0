// Every Serato report on a generated library against the library build of the same database,
// timed in the same run: for each report, --runs pairs of one build and one report run in turn
// (so a drift of the machine's speed hits both alike). Prints each report's median time and
// peak memory, the builds' medians and the medians of the per-pair ratios.
//
// "build" is serato::build, the library the service builds at start (the database read, the
// merge of copies, crates, history and the BridgedLibrary). "read" is what every report but the
// history starts from: the database opened and its tracks read and merged with the defaults
// (track_ptrs, the same read and merge as the build's). Each pair is build, read, report; the
// ratios are per pair, against each.
//
// After the export, "export floor" times what no export can beat, pair by pair with a build: the
// export's own read of the tracks, then its text (as the last export wrote it) compressed at
// the same level on all cores with nothing else to do.
//
// Each run is a forked child of a parent that has loaded what every run needs once (so a run
// starts warm, as in a long-lived process) and holds no heap of a build. The child resets its peak
// resident size (/proc/self/clear_refs) before the run and reads VmHWM after it, so the peak
// is that run's own: what the run added on top of the parent's pages, which are the same for
// both sides. With --same-process every run is made in this process instead, one after the other
// (warm heap and caches, as a long-lived process; no peaks).
//
//   bench_serato_reports [--assets 100000] [--runs 3] [--only audit,json] [--same-process]
// The input is generated once into <temp>/tavelo-bench-serato/<assets>/master.sqlite and reused.
#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/quietly.h"
#include "core/gzip.h"
#include "library/normalize.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/serato_adapter.h"
#include "sources/serato/serato_reports.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

struct Run {
    double seconds = -1;
    long peak_kib = -1;  // VmHWM after the run, its high-water mark reset before it
};

// The "VmHWM:" or "VmRSS:" line of /proc/self/status in KiB; -1 when absent.
long _status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

bool _reset_peak() {
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return false;
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

// `fn` here, with standard output sent to /dev/null; no peak.
Run _run_here(const std::function<void()>& fn) {
    const auto start = std::chrono::steady_clock::now();
    bench::quietly(fn);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), -1};
}

// `fn` in a forked child with standard output sent to /dev/null.
Run _run_in_child(const std::function<void()>& fn) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Run r;
        const bool reset = _reset_peak();
        const auto start = std::chrono::steady_clock::now();
        bench::quietly(fn);
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.peak_kib = reset ? _status_kib("VmHWM:") : -1;
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    close(fds[1]);
    Run r;
    if (read(fds[0], &r, sizeof r) != sizeof r) r = {};
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return r;
}

double _median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool _chosen(const std::string& only, const std::string& name) {
    if (only.empty()) return true;
    std::stringstream ss(only);
    for (std::string item; std::getline(ss, item, ',');)
        if (item == name) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t assets = 100000;
    int runs = 3;
    std::string only;
    bool same_process = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--same-process") {
            same_process = true;
            continue;
        }
        if (i + 1 >= argc) break;
        ++i;
        if (a == "--assets")
            assets = std::stoll(argv[i]);
        else if (a == "--runs")
            runs = std::max(1, std::stoi(argv[i]));
        else if (a == "--only")
            only = argv[i];
    }
    const fs::path dir = fs::temp_directory_path() / "tavelo-bench-serato" / std::to_string(assets);
    const fs::path db = dir / "master.sqlite";
    if (!fs::exists(db)) serato::write_demo_library(db, assets, 1);
    const fs::path out_dir = fs::temp_directory_path() / "tavelo-bench-serato-reports";
    fs::create_directories(out_dir);
    const std::string path = db.string();

    auto build = [&] { auto lib = serato::build(path); };
    auto read = [&] { auto tracks = serato::SeratoLibrary::open(path).track_ptrs(); };
    struct Report {
        const char* name;
        std::function<void(std::ostream&)> run;
    };
    const std::vector<Report> reports = {
        {"audit", [&](std::ostream& o) { serato::audit(path, o); }},
        {"history", [&](std::ostream& o) { serato::show_history(path, o); }},
        {"breakdown", [&](std::ostream& o) { serato::breakdown(path, o); }},
        {"locations", [&](std::ostream& o) { serato::locations_report(path, o); }},
        {"json", [&](std::ostream& o) { serato::dump_json(path, out_dir / "library.json", o); }},
        {"export",
         [&](std::ostream& o) { serato::export_payload(path, out_dir / "sync.json", false, o); }},
    };

    // Warm: the files in the page cache (one build in a child), and in this process what every
    // run loads once (the Unicode tables), without the heap a build leaves behind.
    _run_in_child(build);
    library::make_identities("Warm", "Up", 300);
    library::normalize_key("8A");
    malloc_trim(0);
    std::printf("%lld assets, %d build/report pairs per report; parent RSS %ld KiB\n",
                static_cast<long long>(assets), runs, _status_kib("VmRSS:"));
    std::printf("%-10s %8s %8s %8s %8s %7s | %9s %9s %7s\n", "report", "ms", "build ms", "read ms",
                "x build", "x read", "peak MiB", "build MiB", "x peak");
    for (const auto& r : reports) {
        if (!_chosen(only, r.name)) continue;
        std::vector<double> report_s, build_s, read_s, ratio, read_ratio, report_mib, build_mib,
            peak_ratio;
        const auto run = same_process ? _run_here : _run_in_child;
        for (int i = 0; i < runs; ++i) {
            const Run b = run(build);
            const Run rd = run(read);
            const Run rep = run([&] {
                std::ostringstream sink;
                r.run(sink);
            });
            build_s.push_back(b.seconds);
            read_s.push_back(rd.seconds);
            report_s.push_back(rep.seconds);
            ratio.push_back(rep.seconds / b.seconds);
            read_ratio.push_back(rep.seconds / rd.seconds);
            build_mib.push_back(static_cast<double>(b.peak_kib) / 1024);
            report_mib.push_back(static_cast<double>(rep.peak_kib) / 1024);
            peak_ratio.push_back(static_cast<double>(rep.peak_kib) /
                                 static_cast<double>(b.peak_kib));
        }
        std::printf("%-10s %8.0f %8.0f %8.0f %8.2f %7.2f |", r.name, _median(report_s) * 1000,
                    _median(build_s) * 1000, _median(read_s) * 1000, _median(ratio),
                    _median(read_ratio));
        if (same_process)
            std::printf(" %9s %9s %7s\n", "-", "-", "-");
        else
            std::printf(" %9.1f %9.1f %7.2f\n", _median(report_mib), _median(build_mib),
                        _median(peak_ratio));
    }
    if (_chosen(only, "export") && fs::exists(out_dir / "sync.json")) {
        std::string text;
        {
            std::ifstream in(out_dir / "sync.json", std::ios::binary);
            std::ostringstream all;
            all << in.rdbuf();
            text = all.str();
        }
        auto floor = [&] {
            serato::TrackQuery q;  // as the export reads
            q.most_readers = serato::EXPORT_READERS;
            q.rows_per_reader = serato::EXPORT_ROWS_PER_READER;
            auto tracks = serato::SeratoLibrary::open(path).track_ptrs(q);
            auto gz = core::gzip(text, 9, std::max(1u, std::thread::hardware_concurrency()));
        };
        std::vector<double> floor_s, build_s, ratio;
        const auto run = same_process ? _run_here : _run_in_child;
        for (int i = 0; i < runs; ++i) {
            const Run b = run(build);
            const Run f = run(floor);
            build_s.push_back(b.seconds);
            floor_s.push_back(f.seconds);
            ratio.push_back(f.seconds / b.seconds);
        }
        std::printf("%-10s %8.0f %8.0f %8s %8.2f %7s |\n", "export floor", _median(floor_s) * 1000,
                    _median(build_s) * 1000, "-", _median(ratio), "-");
    }
    return 0;
}
