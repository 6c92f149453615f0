// Every Serato report on a generated library against the library build of the same database,
// timed in the same run: for each report, --runs pairs of one build and one report run in turn
// (so a drift of the machine's speed hits both alike). Prints each report's median time, the
// builds' median and the median of the per-pair ratios.
//
//   bench_serato_reports [--assets 100000] [--runs 3]
// The input is generated once into <temp>/tavelo-bench-serato/<assets>/master.sqlite and reused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/quietly.h"
#include "sources/serato/demo_library.h"
#include "sources/serato/engine_bridge.h"
#include "sources/serato/serato_reports.h"

namespace fs = std::filesystem;
using namespace tavelo;

namespace {

double median_seconds(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        bench::quietly(fn);
        t.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t assets = 100000;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--assets")
            assets = std::stoll(argv[i + 1]);
        else if (a == "--runs")
            runs = std::max(1, std::stoi(argv[i + 1]));
    }
    const fs::path dir = fs::temp_directory_path() / "tavelo-bench-serato" / std::to_string(assets);
    const fs::path db = dir / "master.sqlite";
    if (!fs::exists(db)) serato::write_demo_library(db, assets, 1);
    const fs::path out_dir = fs::temp_directory_path() / "tavelo-bench-serato-reports";
    fs::create_directories(out_dir);
    const std::string path = db.string();

    auto build = [&] { auto lib = serato::build(path); };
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
    std::printf("%lld assets, %d build/report pairs per report\n", static_cast<long long>(assets),
                runs);
    std::printf("%-10s %10s %10s %8s\n", "report", "ms", "build ms", "x build");
    for (const auto& r : reports) {
        std::vector<double> report_s, build_s, ratio;
        for (int i = 0; i < runs; ++i) {
            build_s.push_back(median_seconds(1, build));
            report_s.push_back(median_seconds(1, [&] {
                std::ostringstream sink;
                r.run(sink);
            }));
            ratio.push_back(report_s.back() / build_s.back());
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("%-10s %10.0f %10.0f %8.2f\n", r.name, median(report_s) * 1000,
                    median(build_s) * 1000, median(ratio));
    }
    return 0;
}
