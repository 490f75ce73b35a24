// UpdatePending over 100,000 FTP sites, against the same rule as a bare loop over a vector of
// records (no list, no lock): the floor for this arithmetic on this machine.

#include <cstdint>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "sites/uSiteLists.h"

namespace {

// Number of sites that both benchmarks visit.
constexpr int SiteCount = 100000;

// Day flags use the low seven bits; StartA falls in the first 12 hours and EndA at most 12 hours
// later, so the window ends within the day. About one A interval in eight is -1 (due once at
// StartA) and about one B interval in four is 0 (never due); the others are whole minutes in
// seconds.
qx::TSiteRecord RandomSchedule(std::mt19937& random, int i) {
    qx::TSiteRecord r;
    char name[16];
    // Zero-padded so the names are distinct and sort in index order.
    std::snprintf(name, sizeof name, "Site%06d", i);
    r.Name = name;
    r.Device = "10.0.0.1";
    r.DayFlagsA = static_cast<std::uint8_t>(random() & 0x7F);
    r.StartA = static_cast<std::int32_t>(random() % 43200);
    r.EndA = r.StartA + static_cast<std::int32_t>(random() % 43200);
    r.IntervalA = random() % 8 == 0 ? -1 : static_cast<std::int32_t>(60 * (1 + random() % 120));
    r.IntervalB = random() % 4 == 0 ? 0 : static_cast<std::int32_t>(60 * (1 + random() % 600));
    return r;
}

struct Fixture {
    Fixture() {
        // A fixed seed gives every run the same schedules.
        std::mt19937 random(42);
        for (int i = 0; i < SiteCount; ++i) {
            auto* entry = new qx::TSiteEntry;
            entry->Config = RandomSchedule(random, i);
            // Between 0 and 999 minutes before Now, counted in days: 720 minutes is 0.5.
            entry->LastCollection = Now - static_cast<double>(random() % 1000) / 1440.0;
            // Plain holds copies, so the vector loop sets Pending on its own records and never on
            // the list's entries.
            Plain.push_back(*entry);
            Sites.Add(entry);
        }
    }
    // A fixed instant keeps results apart from the clock; its time of day is 49032 seconds.
    qx::TDateTime Now = qx::EncodeDateTime(2024, 3, 6, 13, 37, 12, 0);
    qx::TSiteList Sites;
    std::vector<qx::TSiteEntry> Plain;
};

// Built once, on first use, and shared, so the fixture is never timed.
Fixture& Data() {
    static Fixture fixture;
    return fixture;
}

void BM_UpdatePending(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        f.Sites.UpdatePending(f.Now);  // a site already pending costs the same as a new one
    }
}

// The peer: the same rule, written inline over contiguous records.
void BM_PlainVectorLoop(benchmark::State& state) {
    Fixture& f = Data();
    const qx::DateTimeParts p = qx::DecodeDateTime(f.Now);
    // Day numbers 1 to 7 map to bits 0 to 6, the same bits RandomSchedule sets.
    const unsigned dayBit = 1u << (qx::DayOfTheWeek(f.Now) - 1);
    const std::int64_t s = p.Hour * 3600 + p.Minute * 60 + p.Second;
    const double today = qx::DateOf(f.Now);
    for (auto _ : state) {
        for (qx::TSiteEntry& e : f.Plain) {
            const qx::TSiteRecord& c = e.Config;
            if (c.Mode != qx::smFTP) continue;
            // Window A applies on a flagged day when s lies in [StartA, EndA) with a positive
            // interval, or when s is at or after StartA with interval -1.
            const bool a = (c.DayFlagsA & dayBit) && ((c.IntervalA > 0 && c.StartA <= s && s < c.EndA) ||
                                                      (c.IntervalA == -1 && s >= c.StartA));
            const std::int64_t anchor = a ? c.StartA : c.EndA, step = a ? c.IntervalA : c.IntervalB;
            // A step of 0, or one below -1, means no schedule.
            if (step == 0 || step < -1) continue;
            std::int64_t due = anchor;
            if (step != -1) {
                // due is the last point of anchor + k*step at or before s: anchor 3600, step 1800,
                // s 49032 gives r 432 and due 48600. With anchor 50000, r is -968, becomes 832,
                // and due is 48200.
                std::int64_t r = (s - anchor) % step;
                if (r < 0) r += step;
                due = s - r;
            }
            // Only sets Pending and never clears it.
            if (e.LastCollection < today + static_cast<double>(due) / 86400.0) e.Pending = true;
        }
        // Keeps the stores from being optimized away.
        benchmark::DoNotOptimize(f.Plain.data());
    }
}

}  // namespace

// The median of 15 runs is what main reads.
BENCHMARK(BM_UpdatePending)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainVectorLoop)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    const auto seconds = qx::bench::RunBenchmarks(argc, argv);
    const double ours = seconds.at("BM_UpdatePending"), peer = seconds.at("BM_PlainVectorLoop");
    // The goal of 0.020 s is 20 ms.
    std::printf("\nUpdatePending, 100,000 FTP sites, median per call: %.3f ms (goal <= 20 ms: %s)\n",
                ours * 1e3, ours <= 0.020 ? "met" : "NOT MET");
    qx::bench::PrintRatio("UpdatePending", ours, peer, "plain vector loop");
    return 0;
}
