// Loading and saving a 100,000-site "sites.csv", against Python's csv module reading and writing
// the same rows in the same run (bench/python_csv_peer.py, run by Debian's /usr/bin/python3).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "BenchSupport.h"
#include "sites/uSiteLists.h"

namespace {

constexpr int SiteCount = 100000;
constexpr int Repeats = 7;

// Creates one unique temporary directory on the first call and returns it with a trailing slash,
// so callers can append file names directly; if mkdtemp fails the process aborts, because every
// benchmark and the Python peer write there.
std::string WorkDir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern + "/";
    }();
    return dir;
}

// Builds the 100,000-site file once, with a fixed seed so that each run writes the same rows, and
// saves it with the list's own writer; later calls return the cached path.
const std::string& SitesFile() {
    static const std::string path = [] {
        std::mt19937 random(7);
        qx::TSiteList sites;
        for (int i = 0; i < SiteCount; ++i) {
            auto* e = new qx::TSiteEntry;
            char name[32];
            std::snprintf(name, sizeof name, "Site-%06d", i);
            qx::TSiteRecord& c = e->Config;
            c.Name = name;
            c.Key = "00112233445566778899AABBCCDDEEFF";
            c.Destination = std::string("/srv/qx/out/") + name + "_%d.dat";
            // Every tenth site uses email mode and every seventh gets a dial-up style device, so
            // the file mixes field shapes instead of repeating one row.
            c.Mode = i % 10 == 0 ? qx::smEmail : qx::smFTP;
            c.Device = i % 7 == 0 ? "$0123456789$dial$secret" : "10." + std::to_string(i % 250) + ".0.1";
            c.Port = 21;
            c.User = "logger";
            c.Password = "pw" + std::to_string(random() % 100000);
            c.DayFlagsA = 0x1F;
            c.StartA = 9 * 3600;
            c.EndA = 18 * 3600;
            c.IntervalA = 1800;
            c.IntervalB = 14400;
            c.LocalAddress = "0.0.0.0";
            c.LocalSubnet = "0.0.0.0";
            // Each site's last collection is one minute (1/1440 of a day) after the previous
            // site's, so the file holds distinct timestamps to write and parse.
            e->LastCollection = qx::EncodeDateTime(2024, 3, 5, 7, 8, 9, 0) + static_cast<double>(i) / 1440.0;
            sites.Add(e);
        }
        const std::string file = WorkDir() + "sites.csv";
        sites.SaveToFile(file);
        return file;
    }();
    return path;
}

// Only LoadFromFile is timed; the count check and freeing the 100,000 entries run with timing
// paused.
void BM_LoadSites(benchmark::State& state) {
    const std::string& path = SitesFile();
    for (auto _ : state) {
        auto sites = std::make_unique<qx::TSiteList>();
        sites->LoadFromFile(path);
        state.PauseTiming();
        if (sites->Count() != SiteCount) state.SkipWithError("wrong site count");
        sites.reset();
        state.ResumeTiming();
    }
}

// The list is loaded once, outside the loop, so each iteration times only SaveToFile overwriting
// the same target.
void BM_SaveSites(benchmark::State& state) {
    qx::TSiteList sites;
    sites.LoadFromFile(SitesFile());
    const std::string target = WorkDir() + "saved.csv";
    for (auto _ : state) sites.SaveToFile(target);
}

// Runs the peer with the site file, its output path and the repeat count, each path in single
// quotes for the shell, and parses one line of the form "read=<seconds> write=<seconds>"; it
// returns false if popen fails, the peer exits non-zero or fewer than two numbers parse.
bool RunPythonPeer(double& readSeconds, double& writeSeconds) {
    const std::string command = "/usr/bin/python3 " QX_BENCH_DIR "/python_csv_peer.py '" + SitesFile() + "' '" +
                                WorkDir() + "python.csv' " + std::to_string(Repeats);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    const int fields = std::fscanf(pipe, "read=%lf write=%lf", &readSeconds, &writeSeconds);
    return ::pclose(pipe) == 0 && fields == 2;
}

}  // namespace

BENCHMARK(BM_LoadSites)->Unit(benchmark::kMillisecond)->Repetitions(Repeats)->ReportAggregatesOnly(true);
BENCHMARK(BM_SaveSites)->Unit(benchmark::kMillisecond)->Repetitions(Repeats)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    const auto seconds = qx::bench::RunBenchmarks(argc, argv);
    double pythonRead = 0, pythonWrite = 0;
    if (!qx::bench::Installed("/usr/bin/python3")) {
        std::printf("\nno ratio: the peer, /usr/bin/python3, is not installed\n");
        return 0;
    }
    if (!RunPythonPeer(pythonRead, pythonWrite)) {
        std::fprintf(stderr, "the Python peer did not run\n");
        return 1;
    }
    std::printf("\n100,000-site sites.csv (%ju bytes), medians of %d runs:\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(SitesFile())), Repeats);
    // The at() calls throw std::out_of_range when a benchmark was filtered out on the command line
    // and so has no entry.
    qx::bench::PrintRatio("LoadFromFile", seconds.at("BM_LoadSites"), pythonRead, "Python csv.reader", 1.0);
    qx::bench::PrintRatio("SaveToFile", seconds.at("BM_SaveSites"), pythonWrite, "Python csv.writer", 1.0);
    // Deletes the work directory with sites.csv, saved.csv and python.csv; this line runs only
    // after both ratios have printed.
    std::filesystem::remove_all(WorkDir());
    return 0;
}
