#pragma once
// Runs the registered benchmarks with the usual console output and keeps each one's time per
// iteration (the median when repeated), so that a program can print ratios against its peer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace qx::bench {

class CapturingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration || median) {
                Seconds[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> Seconds;
};

inline std::map<std::string, double> RunBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CapturingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.Seconds;
}

// goal 0: no goal set for this ratio.
inline void PrintRatio(const char* what, double ours, double peer, const char* peerName, double goal = 0) {
    const double ratio = ours / peer;
    std::printf("%-30s %10.3f ms   %-24s %10.3f ms   ratio %.2f", what, ours * 1e3, peerName, peer * 1e3, ratio);
    if (goal > 0) std::printf("   (goal <= %.2f: %s)", goal, ratio <= goal ? "met" : "NOT MET");
    std::printf("\n");
}

}  // namespace qx::bench
