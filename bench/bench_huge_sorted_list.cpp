// THugeSortedList against std::map: 1,000,000 inserts in random order, then 1,000,000 look-ups in
// another random order, for a site-name key compared without regard to case and for an int key.
//
// Both sides allocate every item with new and keep pointers to it. The map stores a copy of the key
// in its node (std::map<Key, Item*>), as a map user would write it; the huge list reaches the key
// through the item pointer, as the site list does.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sites/ListofLists.h"

namespace {

constexpr int ItemCount = 1'000'000;
constexpr int ListBlockSize = 1024;

unsigned char FoldCase(unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// Site names compare by ASCII letters folded to one case, then by length.
int CompareText(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int d = FoldCase(static_cast<unsigned char>(a[i])) - FoldCase(static_cast<unsigned char>(b[i]));
        if (d != 0) return d;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

struct TextLess {
    bool operator()(const std::string& a, const std::string& b) const { return CompareText(a, b) < 0; }
};

// Items carry some payload so that they spread over memory as real entries do.
struct TextItem {
    std::string Key;
    std::int64_t Payload[4] = {};
};

struct IntItem {
    std::int32_t Key = 0;
    std::int64_t Payload[4] = {};
};

class TextList : public qx::THugeSortedList<TextItem> {
  public:
    TextList() : THugeSortedList(ListBlockSize) {}
    ~TextList() override { Clear(); }
    int Compare(const TextItem* item, const TextItem* key) const override {
        return CompareText(item->Key, key->Key);
    }
};

class IntList : public qx::THugeSortedList<IntItem> {
  public:
    IntList() : THugeSortedList(ListBlockSize) {}
    ~IntList() override { Clear(); }
    int Compare(const IntItem* item, const IntItem* key) const override {
        return item->Key < key->Key ? -1 : item->Key > key->Key ? 1 : 0;
    }
};

struct TextKind {
    using Item = TextItem;
    using List = TextList;
    using Map = std::map<std::string, TextItem*, TextLess>;
    // Mixed case so that folding matters: every site is stored as "Site..." and looked up as "SITE...".
    static std::string StoredKey(int i) {
        char text[16];
        std::snprintf(text, sizeof text, "Site%07d", i);
        return text;
    }
    static std::string ProbeKey(int i) {
        char text[16];
        std::snprintf(text, sizeof text, "SITE%07d", i);
        return text;
    }
};

struct IntKind {
    using Item = IntItem;
    using List = IntList;
    using Map = std::map<std::int32_t, IntItem*>;
    // Spread out rather than dense, as identifiers usually are.
    static std::int32_t StoredKey(int i) { return i * 7 + 3; }
    static std::int32_t ProbeKey(int i) { return i * 7 + 3; }
};

// Keys in insertion order and probe items in look-up order, both shuffled with fixed seeds.
template <typename Kind>
struct Data {
    std::vector<decltype(Kind::StoredKey(0))> Keys;
    std::vector<typename Kind::Item> Probes;

    static const Data& Get() {
        static const Data data = [] {
            Data d;
            std::vector<int> order(ItemCount);
            for (int i = 0; i < ItemCount; ++i) order[static_cast<std::size_t>(i)] = i;
            std::mt19937 random(20240611);
            std::shuffle(order.begin(), order.end(), random);
            d.Keys.reserve(ItemCount);
            for (int i : order) d.Keys.push_back(Kind::StoredKey(i));
            std::shuffle(order.begin(), order.end(), random);
            d.Probes.resize(ItemCount);
            for (int i = 0; i < ItemCount; ++i) {
                d.Probes[static_cast<std::size_t>(i)].Key =
                    Kind::ProbeKey(order[static_cast<std::size_t>(i)]);
            }
            return d;
        }();
        return data;
    }
};

template <typename Kind>
std::unique_ptr<typename Kind::List> FillList(const Data<Kind>& data) {
    auto list = std::make_unique<typename Kind::List>();
    for (const auto& key : data.Keys) benchmark::DoNotOptimize(list->Add(new typename Kind::Item{key, {}}));
    return list;
}

template <typename Kind>
std::unique_ptr<typename Kind::Map> FillMap(const Data<Kind>& data) {
    auto map = std::make_unique<typename Kind::Map>();
    for (const auto& key : data.Keys) {
        auto* item = new typename Kind::Item{key, {}};
        benchmark::DoNotOptimize(map->emplace(item->Key, item));
    }
    return map;
}

template <typename Map>
void FreeMap(std::unique_ptr<Map>& map) {
    for (auto& entry : *map) delete entry.second;
    map.reset();
}

template <typename Kind>
void InsertList(benchmark::State& state) {
    const Data<Kind>& data = Data<Kind>::Get();
    for (auto _ : state) {
        auto list = FillList(data);
        state.PauseTiming();
        if (list->Count() != ItemCount) state.SkipWithError("items lost");
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ItemCount);
}

template <typename Kind>
void InsertMap(benchmark::State& state) {
    const Data<Kind>& data = Data<Kind>::Get();
    for (auto _ : state) {
        auto map = FillMap(data);
        state.PauseTiming();
        if (map->size() != ItemCount) state.SkipWithError("items lost");
        FreeMap(map);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ItemCount);
}

template <typename Kind>
void FindList(benchmark::State& state) {
    const Data<Kind>& data = Data<Kind>::Get();
    auto list = FillList(data);
    for (auto _ : state) {
        int hits = 0;
        for (const auto& probe : data.Probes) {
            const auto* item = list->FindItem(&probe);
            benchmark::DoNotOptimize(item);
            hits += item != nullptr;
        }
        if (hits != ItemCount) state.SkipWithError("look-ups missed");
    }
    state.SetItemsProcessed(state.iterations() * ItemCount);
}

template <typename Kind>
void FindMap(benchmark::State& state) {
    const Data<Kind>& data = Data<Kind>::Get();
    auto map = FillMap(data);
    for (auto _ : state) {
        int hits = 0;
        for (const auto& probe : data.Probes) {
            const auto found = map->find(probe.Key);
            const auto* item = found == map->end() ? nullptr : found->second;
            benchmark::DoNotOptimize(item);
            hits += item != nullptr;
        }
        if (hits != ItemCount) state.SkipWithError("look-ups missed");
    }
    state.SetItemsProcessed(state.iterations() * ItemCount);
    FreeMap(map);
}

// Keeps each run's times per iteration so that main can print list/map ratios. CPU time is kept
// too: on a shared machine it is the steadier of the two.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // No colour codes when the output goes to a file.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    struct Times {
        double Real = 0;
        double Cpu = 0;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
                Seconds[run.run_name.function_name] = {run.GetAdjustedRealTime() / unit,
                                                       run.GetAdjustedCPUTime() / unit};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, Times> Seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    const char* const operations[] = {"Insert", "Find"};
    const char* const kinds[] = {"Text", "Int"};
    const auto add = [](const std::string& name, void (*function)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name.c_str(), function)->Unit(benchmark::kMillisecond)->Iterations(3);
    };
    add("Insert/Text/THugeSortedList", InsertList<TextKind>);
    add("Insert/Text/std::map", InsertMap<TextKind>);
    add("Insert/Int/THugeSortedList", InsertList<IntKind>);
    add("Insert/Int/std::map", InsertMap<IntKind>);
    add("Find/Text/THugeSortedList", FindList<TextKind>);
    add("Find/Text/std::map", FindMap<TextKind>);
    add("Find/Int/THugeSortedList", FindList<IntKind>);
    add("Find/Int/std::map", FindMap<IntKind>);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-7s %-5s %22s %22s %20s\n", "", "key", "THugeSortedList", "std::map", "list/map");
    std::printf("%-7s %-5s %11s %10s %11s %10s %10s %9s\n", "", "", "real ms", "cpu ms", "real ms", "cpu ms",
                "real", "cpu");
    for (const char* operation : operations) {
        for (const char* kind : kinds) {
            const std::string prefix = std::string(operation) + "/" + kind + "/";
            const auto list = reporter.Seconds.find(prefix + "THugeSortedList");
            const auto map = reporter.Seconds.find(prefix + "std::map");
            if (list == reporter.Seconds.end() || map == reporter.Seconds.end()) continue;
            const RatioReporter::Times& l = list->second;
            const RatioReporter::Times& m = map->second;
            std::printf("%-7s %-5s %11.1f %10.1f %11.1f %10.1f %9.2fx %8.2fx\n", operation, kind,
                        l.Real * 1e3, l.Cpu * 1e3, m.Real * 1e3, m.Cpu * 1e3, l.Real / m.Real, l.Cpu / m.Cpu);
        }
    }
    return 0;
}
