// A console reporter that also keeps each benchmark's real time per iteration, so that a
// benchmark can print ratios against its floor after the runs. Keyed by the registered name and
// its arguments ("Build/100000"), without the iteration or repetition suffixes; with
// --benchmark_repetitions the median is kept.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace tavelo::bench {

class Collector : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.iterations <= 0) continue;
            const double t = r.real_accumulated_time / static_cast<double>(r.iterations);
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") seconds[name] = t;
            } else if (r.repetitions <= 1 || r.repetition_index == 0) {
                seconds.emplace(name, t);  // a median, when one comes, replaces it
            }
        }
    }
};

}  // namespace tavelo::bench
