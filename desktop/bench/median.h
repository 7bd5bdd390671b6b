#pragma once
// What the benchmarks share: repetitions interleaved at random, so that a busy machine slows the
// measured code and its reference alike, and the median of each benchmark's repetitions.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zephra_desktop::bench {

// benchmark::Initialize with random interleaving of repetitions switched on; a flag given on the
// command line overrides it.
inline void initialize_interleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

// Collects the median real time of every benchmark (in its own time unit) and the medians of its
// counters while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
                // Benchmarks with arguments also under "name/args".
                if (!run.run_name.args.empty()) {
                    medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
                }
                auto& counters = counter_medians[run.run_name.function_name + "/" + run.run_name.args];
                for (const auto& [name, counter] : run.counters) {
                    counters[name] = counter.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median of counter `counter` of benchmark `name` ("name/args"), 0 when there is none.
    double counter_median(const std::string& name, const std::string& counter) const {
        auto found = counter_medians.find(name);
        if (found == counter_medians.end()) {
            return 0;
        }
        auto value = found->second.find(counter);
        return value == found->second.end() ? 0 : value->second;
    }
    std::map<std::string, double> medians;
    std::map<std::string, std::map<std::string, double>> counter_medians;
};

}  // namespace zephra_desktop::bench
