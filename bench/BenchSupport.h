#pragma once
// Runs the registered benchmarks with the usual console output and keeps each one's time per
// iteration (the median when repeated), so that a program can print ratios against its peer.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace qx::bench {

class CapturingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A run that failed (its peer missing, say) has no time worth a ratio.
            if (run.error_occurred) continue;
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

// Whether program can be run: an executable path, or a name found on PATH.
inline bool Installed(const std::string& program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(at, end - at);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// For a benchmark that runs a peer program: false (and the run marked failed) when it is missing.
inline bool RequirePeer(benchmark::State& state, const std::string& program) {
    if (Installed(program)) return true;
    state.SkipWithError((program + " not installed").c_str());
    return false;
}

// goal 0: no goal set for this ratio. A peer without a time says so instead of a ratio.
inline void PrintRatio(const char* what, double ours, double peer, const char* peerName, double goal = 0) {
    if (!(peer > 0) || !(ours > 0)) {
        std::printf("%-30s no ratio: %s did not run\n", what, ours > 0 ? peerName : "ours");
        return;
    }
    const double ratio = ours / peer;
    std::printf("%-30s %10.3f ms   %-24s %10.3f ms   ratio %.2f", what, ours * 1e3, peerName, peer * 1e3, ratio);
    if (goal > 0) std::printf("   (goal <= %.2f: %s)", goal, ratio <= goal ? "met" : "NOT MET");
    std::printf("\n");
}

// The ratio of two named benchmarks from RunBenchmarks; when the peer's is missing, says whether
// its program is installed rather than printing a ratio.
inline void PrintRatio(const char* what, const std::map<std::string, double>& seconds, const char* ours,
                       const char* peer, const char* peerName, const std::string& peerProgram, double goal = 0) {
    const auto mine = seconds.find(ours);
    const auto theirs = seconds.find(peer);
    if (theirs == seconds.end() && !peerProgram.empty() && !Installed(peerProgram)) {
        std::printf("%-30s no ratio: %s not installed\n", what, peerProgram.c_str());
        return;
    }
    PrintRatio(what, mine == seconds.end() ? 0 : mine->second, theirs == seconds.end() ? 0 : theirs->second,
               peerName, goal);
}

}  // namespace qx::bench
