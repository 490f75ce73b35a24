// One tick of the controller's timer (Timer1Timer) with 100,000 FTP sites loaded from a site file,
// against a bare loop over a vector of the same records that applies the same due rule and start
// test: the floor for this work on this machine. Goal: median tick at most 20 ms.
//
// Case "idle": every site has a weekly schedule and was collected a moment ago (stamped a little ahead
// of the clock, so that no schedule turns due while the benchmarks run), so no collector starts. Case "busy":
// a handful of sites are due but each already has a collector registered (created, never resumed), so the
// tick reaches the registry lookup and still starts none. The counter save (an options-file write, one tick
// in 61) is kept out of both by holding the countdown above zero; one more benchmark measures a tick that
// does save.
//
// The delivery thread runs as in the program (its queue is empty). Every tick's duration is kept, so
// the medians below are medians of single ticks, not of repetition means.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "app/MainController.h"
#include "collection/uCollectors.h"
#include "collection/uFTPThread.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "sites/uSiteLists.h"

namespace {

constexpr int SiteCount = 100000;
// Sites made due in the busy case, spread over the list.
constexpr int BusySiteCount = 8;
constexpr int BusyStride = SiteCount / BusySiteCount;
// Last collection this far ahead of the fixture's clock: no grid point of any schedule can pass it
// while the benchmarks run, so no site turns due half-way and starts a collector.
constexpr double CollectedMarginDays = 30.0 / 1440.0;
constexpr double GoalSeconds = 0.020;

class SilentView : public qx::TControllerView {
  public:
    void ShowStatus(const std::string&) override {}
};

std::map<std::string, std::vector<double>> Samples;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::string SiteName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "Site%06d", i);
    return name;
}

bool IsBusySite(int i) {
    return i % BusyStride == BusyStride / 2;
}

// A fleet as operators set it up: mostly daytime windows on some weekdays with intervals of minutes
// to hours, some once-a-day sites, some with a slower night rate, a few reached by dial-up.
qx::TSiteEntry* MakeSite(std::mt19937& random, int i, const std::string& outDir, qx::TDateTime collected) {
    auto* entry = new qx::TSiteEntry;
    qx::TSiteRecord& r = entry->Config;
    r.Name = SiteName(i);
    r.Destination = outDir + r.Name + "_%Y%m.csv";
    r.Mode = qx::smFTP;
    r.Device = random() % 20 == 0 ? "$0123456" + std::to_string(i % 1000) + "$dial$secret" : "127.0.0.1";
    r.Port = 9;  // nothing listens there: a collector started by mistake fails at once, harmlessly
    r.User = "logger";
    r.Password = "pw";
    if (IsBusySite(i)) {
        // Always due once its last collection is cleared.
        r.DayFlagsA = 127;
        r.StartA = 0;
        r.EndA = 86400;
        r.IntervalA = 60;
        r.IntervalB = 60;
    } else {
        r.DayFlagsA = static_cast<std::uint8_t>(1 + random() % 127);
        r.StartA = static_cast<std::int32_t>(random() % 43200);
        r.EndA = r.StartA + static_cast<std::int32_t>(random() % 43200);
        r.IntervalA = random() % 8 == 0 ? -1 : static_cast<std::int32_t>(60 * (1 + random() % 120));
        r.IntervalB = random() % 4 == 0 ? 0 : static_cast<std::int32_t>(60 * (1 + random() % 600));
    }
    entry->LastCollection = collected;
    return entry;
}

struct Fixture {
    Fixture() {
        char pattern[] = "/tmp/qxbench-tick-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        Dir = std::string(pattern) + "/";
        Collected = qx::Now() + CollectedMarginDays;
        {
            // The site file is written by the program's own writer, so it reads back as the program
            // would find it.
            qx::TSiteList seed;
            std::mt19937 random(42);
            for (int i = 0; i < SiteCount; ++i) seed.Add(MakeSite(random, i, Dir + "out/", Collected));
            seed.SaveToFile(Dir + "sites.csv");
        }
        std::ofstream(Dir + "qxcollector.ini")
            << "[General]\nQueuePath=" << Dir << "queue\nArchivePath=" << Dir << "archive\nDoubleLock=0\n";

        Controller = std::make_unique<qx::TMainController>(
            View, false, qx::TControllerFiles{Dir + "sites.csv", Dir + "qxcollector.ini"});
        const auto start = std::chrono::steady_clock::now();
        Controller->FormCreate();
        LoadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (Controller->Sites().Count() != SiteCount) throw std::runtime_error("the site file did not load");

        // The first tick saves the counters; the measured ones are the steady state after it.
        Controller->Timer1Timer();

        qx::TReadLock lock(Controller->Sites().Sync);
        Controller->Sites().ForEach([this](qx::TSiteEntry* e) {
            Plain.push_back(*e);
            Loaded.push_back(e->LastCollection);  // as read back from the file
        });
    }

    ~Fixture() {
        try {
            Controller->FormDestroy();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "shutdown: %s\n", error.what());
        }
        Controller.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    }

    // The sites whose state is not the idle one: pending, active, deferred or collected since.
    int Disturbed() {
        int count = 0;
        std::size_t i = 0;
        qx::TReadLock lock(Controller->Sites().Sync);
        Controller->Sites().ForEach([&](const qx::TSiteEntry* e) {
            if (e->Pending || e->Active || e->CollectDeferredUntil != 0 || e->LastCollection != Loaded[i])
                ++count;
            ++i;
        });
        return count;
    }

    // Busy case on: the handful are due (never collected) and each has a registered collector.
    void MakeBusy() {
        {
            qx::TWriteLock lock(Controller->Sites().Sync);
            for (int i = 0; i < SiteCount; ++i) {
                if (!IsBusySite(i)) continue;
                Controller->Sites().FindSite(SiteName(i))->LastCollection = 0;
                Plain[static_cast<std::size_t>(i)].LastCollection = 0;
            }
        }
        for (int i = 0; i < SiteCount; ++i) {
            if (!IsBusySite(i)) continue;
            // Registered by its constructor; never resumed, so it stays "starting" throughout.
            Registered.push_back(std::make_unique<qx::TFTPThread>(SiteName(i), "127.0.0.1", 9));
            RegisteredNames.push_back(SiteName(i));
        }
    }

    // After the busy ticks: each due site pending and not active means the tick got as far as the
    // registry for it and left it there.
    void CountBusyReachedRegistry() {
        qx::TReadLock lock(Controller->Sites().Sync);
        for (int i = 0; i < SiteCount; ++i) {
            if (!IsBusySite(i)) continue;
            const qx::TSiteEntry* e = Controller->Sites().FindSite(SiteName(i));
            if (e->Pending && !e->Active) ++BusyReachedRegistry;
            ++BusyChecked;
        }
    }

    void MakeIdle() {
        Registered.clear();
        RegisteredNames.clear();
        qx::TWriteLock lock(Controller->Sites().Sync);
        for (int i = 0; i < SiteCount; ++i) {
            if (!IsBusySite(i)) continue;
            qx::TSiteEntry* e = Controller->Sites().FindSite(SiteName(i));
            const auto at = static_cast<std::size_t>(i);
            e->LastCollection = Loaded[at];
            e->Pending = false;
            Plain[at].LastCollection = Loaded[at];
            Plain[at].Pending = false;
        }
    }

    std::string Dir;
    qx::TDateTime Collected = 0;
    double LoadSeconds = 0;
    SilentView View;
    std::unique_ptr<qx::TMainController> Controller;
    std::vector<qx::TSiteEntry> Plain;
    std::vector<qx::TDateTime> Loaded;
    std::vector<std::unique_ptr<qx::TFTPThread>> Registered;
    std::vector<std::string> RegisteredNames;
    int StartedByPeer = 0;
    int BusyChecked = 0;
    int BusyReachedRegistry = 0;
};

Fixture& Data() {
    static Fixture fixture;
    return fixture;
}

template <class Body>
void Measure(benchmark::State& state, const char* name, Body body) {
    std::vector<double>& samples = Samples[name];
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void TickSteady(benchmark::State& state, const char* name) {
    Fixture& f = Data();
    Measure(state, name, [&f] {
        f.Controller->CounterCountdown = 60;  // not this tick: the save is measured on its own
        f.Controller->Timer1Timer();
    });
}

// The peer: the due rule and the start test inline over contiguous copies of the same records, with
// the registry as a vector of names.
void PeerLoop(benchmark::State& state, const char* name) {
    Fixture& f = Data();
    const int running = static_cast<int>(f.RegisteredNames.size());
    Measure(state, name, [&] {
        const qx::TDateTime now = qx::Now();
        const qx::DateTimeParts p = qx::DecodeDateTime(now);
        const unsigned dayBit = 1u << (qx::DayOfTheWeek(now) - 1);
        const std::int64_t s = p.Hour * 3600 + p.Minute * 60 + p.Second;
        const double today = qx::DateOf(now);
        const bool modemBusy = qx::ModemBusy.load();
        int started = 0;
        for (qx::TSiteEntry& e : f.Plain) {
            const qx::TSiteRecord& c = e.Config;
            if (c.Mode != qx::smFTP) continue;
            const bool a = (c.DayFlagsA & dayBit) && ((c.IntervalA > 0 && c.StartA <= s && s < c.EndA) ||
                                                      (c.IntervalA == -1 && s >= c.StartA));
            const std::int64_t anchor = a ? c.StartA : c.EndA, step = a ? c.IntervalA : c.IntervalB;
            if (step != 0 && step >= -1) {
                std::int64_t due = anchor;
                if (step != -1) {
                    std::int64_t r = (s - anchor) % step;
                    if (r < 0) r += step;
                    due = s - r;
                }
                if (e.LastCollection < today + static_cast<double>(due) / 86400.0) e.Pending = true;
            }
            if (e.Active || !e.Pending || (e.CollectDeferredUntil != 0 && e.CollectDeferredUntil >= now) ||
                (qx::IsDialUpDevice(c.Device) && modemBusy) || running >= qx::MaxCollectorThreads)
                continue;
            bool registered = false;
            for (const std::string& n : f.RegisteredNames)
                registered = registered || qx::CompareText(n, c.Name) == 0;
            if (!registered) ++started;
        }
        benchmark::DoNotOptimize(started);
        f.StartedByPeer += started;
    });
}

void BM_TimerTickIdle(benchmark::State& state) {
    TickSteady(state, "BM_TimerTickIdle");
}
void BM_PeerLoopIdle(benchmark::State& state) {
    PeerLoop(state, "BM_PeerLoopIdle");
}

void BM_TimerTickBusy(benchmark::State& state) {
    Data().MakeBusy();
    TickSteady(state, "BM_TimerTickBusy");
    Data().CountBusyReachedRegistry();
    Data().MakeIdle();
}

void BM_PeerLoopBusy(benchmark::State& state) {
    Data().MakeBusy();
    PeerLoop(state, "BM_PeerLoopBusy");
    Data().MakeIdle();
}

// The tick that also writes the counters to the options file (the first one and every 61st).
void BM_TimerTickWithCounterSave(benchmark::State& state) {
    Fixture& f = Data();
    Measure(state, "BM_TimerTickWithCounterSave", [&f] {
        f.Controller->CounterCountdown = 0;
        f.Controller->Timer1Timer();
    });
}

}  // namespace

BENCHMARK(BM_TimerTickIdle)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_PeerLoopIdle)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimerTickBusy)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_PeerLoopBusy)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimerTickWithCounterSave)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    qx::SetMainThread();
    try {
        Data();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot set up 100,000 sites: %s\n", error.what());
        return 1;
    }
    Fixture& f = Data();
    std::printf("%d FTP sites with weekly schedules loaded from the site file by FormCreate in %.2f s\n",
                SiteCount, f.LoadSeconds);
    std::printf(
        "idle: no site due (each site's last collection is stamped 30 min ahead of the start, so no "
        "schedule turns due during the run); busy: %d sites due, each with a collector already "
        "registered\n",
        BusySiteCount);
    std::printf(
        "measured ticks hold the counter countdown above 0 (no options-file write); "
        "BM_TimerTickWithCounterSave forces the save on every tick\n\n");

    qx::bench::RunBenchmarks(argc, argv);

    const int disturbed = f.Disturbed();
    const int collectors = qx::CollectorThreads.Count();
    std::printf(
        "\nafter the run: %d collectors registered, %d sites pending, active, deferred or collected "
        "-> %s\n",
        collectors, disturbed,
        collectors == 0 && disturbed == 0 && f.StartedByPeer == 0 ? "no tick started a collector"
                                                                  : "A COLLECTOR WAS STARTED");
    std::printf(
        "busy case, summed over its runs: %d of %d due sites were pending at the end and skipped for "
        "their registered collector\n",
        f.BusyReachedRegistry, f.BusyChecked);
    std::printf("\nper-tick durations (every iteration timed):\n");
    for (const auto& [name, values] : Samples) {
        std::printf("  %-28s n=%6zu  median %8.3f ms  p10 %8.3f  p90 %8.3f  max %8.3f\n", name.c_str(),
                    values.size(), Median(values) * 1e3, Percentile(values, 0.1) * 1e3,
                    Percentile(values, 0.9) * 1e3, Percentile(values, 1.0) * 1e3);
    }
    auto median = [](const char* name) { return Median(Samples[name]); };
    const double idle = median("BM_TimerTickIdle"), busy = median("BM_TimerTickBusy");
    std::printf("\nTimer1Timer, 100,000 sites, none due, median tick: %.3f ms (goal <= 20 ms: %s)\n",
                idle * 1e3, idle <= GoalSeconds ? "met" : "NOT MET");
    std::printf(
        "Timer1Timer, 100,000 sites, %d due and registered, median tick: %.3f ms (goal <= 20 ms: %s)\n",
        BusySiteCount, busy * 1e3, busy <= GoalSeconds ? "met" : "NOT MET");
    std::printf("Timer1Timer with counter save, median tick: %.3f ms (1 tick in 61)\n",
                median("BM_TimerTickWithCounterSave") * 1e3);
    qx::bench::PrintRatio("Timer1Timer, none due", idle, median("BM_PeerLoopIdle"), "plain vector loop");
    qx::bench::PrintRatio("Timer1Timer, 8 registered", busy, median("BM_PeerLoopBusy"), "plain vector loop");
    return 0;
}
