/*
 * Tests the collector thread base: status lines filed into a site's messages and handed to
 * OnStatus on the main thread, site lookup by name, the CollectorThreads registry's find, free and
 * terminate operations, and the shared modem token. The fixture marks the test thread as main,
 * opens the main-thread call queue and installs a two-site list as SiteList. Teardown terminates
 * leftover collectors, reopens the queue, releases the modem and clears DialingThread, so a
 * failing test cannot leak global state into the next one. Collectors are built through
 * TTestCollector, which registers itself and sets Finished last so FreeFinished can reclaim it.
 */
#include "collection/uCollectors.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "support/Watchdog.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "sites/TMRWSync.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// A collector the way the real ones are built: it loads its site and asks to end at once when the
// site is gone, registers itself, does its work unless terminated, and sets Finished last.
class TTestCollector : public TCollectorThread {
public:
    using TWork = std::function<void(TTestCollector&)>;
    // LoadSite runs before Register, so a collector for a missing site is already terminated when
    // it first appears in CollectorThreads, and Execute then skips its work. Work and the
    // Destroyed counter are optional; a null counter means nobody counts destructions.
    TTestCollector(const std::string& site, TWork work = {}, std::atomic<int>* destroyed = nullptr)
        : TCollectorThread(site), Work(std::move(work)), Destroyed(destroyed) {
        SiteFound = LoadSite(site);
        if (!SiteFound) Terminate();
        Register();
    }
    // TerminateAndWait comes before the counter is bumped, so a test that sees Destroyed rise
    // knows the thread has also ended.
    ~TTestCollector() override {
        TerminateAndWait();
        if (Destroyed != nullptr) ++*Destroyed;
    }
    using TCollectorThread::GetSite;

    // SiteFound is the LoadSite result at construction. DidWork is atomic because the worker
    // writes it while the test thread may read it.
    bool SiteFound = false;
    std::atomic<bool> DidWork{false};

protected:
    // Finished is set after any work, and also when terminated before starting, because
    // FreeFinished frees only finished collectors. A collector for a missing site therefore
    // finishes without calling Work.
    void Execute() override {
        if (!Terminated()) {
            DidWork = true;
            if (Work) Work(*this);
        }
        Finished = true;
    }

private:
    TWork Work;
    std::atomic<int>* Destroyed;
};

// A distinct dynamic type, so that TerminateAll<TOtherCollector> has something to pick out among
// plain TTestCollectors.
class TOtherCollector : public TTestCollector {
public:
    using TTestCollector::TTestCollector;
    ~TOtherCollector() override { TerminateAndWait(); }
};

// This modem collector never calls Register, so it stays out of CollectorThreads. The tests call
// ParseDevice, Dial and HangUp on it directly from the test thread, and its Execute only finishes.
class TTestModemCollector : public TCollectorModemThread {
public:
    explicit TTestModemCollector(const std::string& site) : TCollectorModemThread(site) { LoadSite(site); }
    ~TTestModemCollector() override { TerminateAndWait(); }

protected:
    void Execute() override { Finished = true; }
};

// Waits up to timeoutMs for the main-thread wake descriptor to become readable. It is true only
// when poll reports that one descriptor with POLLIN, and the stress test uses it to decide when to
// drain queued main-thread calls.
bool WakeFdReadable(int timeoutMs) {
    pollfd p{MainThreadWakeFd(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

class CollectorsTest : public ::testing::Test {
protected:
    // The registry is global, so it must start empty; a nonzero count means an earlier test left a
    // collector registered.
    void SetUp() override {
        SetMainThread();
        OpenMainThreadCalls();
        AddSite("Alpha", "alpha.example");
        AddSite("Beta", "$555$dial$secret");
        SiteList = &Sites;
        ASSERT_EQ(CollectorThreads.Count(), 0);
    }
    // The queue is reopened because a test may have closed it. The modem token and DialingThread
    // are process-wide, so both are reset here as well.
    void TearDown() override {
        CollectorThreads.TerminateAll();  // whatever a failed test left running
        EXPECT_EQ(CollectorThreads.Count(), 0);
        SiteList = nullptr;
        OpenMainThreadCalls();
        ReleaseModem();
        DialingThread = nullptr;
    }

    // Each entry is allocated and added under the write lock, with only Name and Device filled in.
    void AddSite(const std::string& name, const std::string& device) {
        TWriteLock lock(Sites.Sync);
        auto* entry = new TSiteEntry;
        entry->Config.Name = name;
        entry->Config.Device = device;
        Sites.Add(entry);
    }
    // Returns a copy made under the read lock, so the test can inspect lines while workers keep
    // appending. An unknown site gives an empty vector.
    std::vector<std::string> Messages(const std::string& name) {
        TReadLock lock(Sites.Sync);
        std::vector<std::string> lines;
        if (const TSiteEntry* entry = Sites.FindSite(name)) lines = entry->Messages;
        return lines;
    }
    // An unknown site counts as inactive rather than failing.
    bool Active(const std::string& name) {
        TReadLock lock(Sites.Sync);
        const TSiteEntry* entry = Sites.FindSite(name);
        return entry != nullptr && entry->Active;
    }

    test::Watchdog Guard;
    TSiteList Sites;
    // Shared by the collectors a test creates; each destructor adds one.
    std::atomic<int> Destroyed{0};
};

// The line must be "<c date-time>>" + mark + text, the date-time one read between before and after.
void ExpectStatusLine(const std::string& line, TDateTime before, TDateTime after, char mark,
                      const std::string& text) {
    // Splits the line into stamp and tail. For mark '*' and text "a > b" the tail is ">*a > b",
    // and everything in front of it must be the time, so a '>' inside the text cannot confuse the
    // split.
    const std::string tail = std::string(">") + mark + text;
    ASSERT_GE(line.size(), tail.size()) << line;
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    const std::string stamp = line.substr(0, line.size() - tail.size());
    // `after` is tried first because the loop steps whole seconds (1/SecsPerDay of a day) from
    // `before`, and may step past `after` without ever landing on it.
    bool matched = stamp == DateTimeToStr(after);
    for (TDateTime t = before; !matched && t <= after; t += 1.0 / SecsPerDay) {
        matched = stamp == DateTimeToStr(t);
    }
    EXPECT_TRUE(matched) << "\"" << stamp << "\" is not the time of the status";
}

// Each SetStatus prepends one line, so after case i the site holds i+1 lines with the newest at
// the front. The empty text and the text containing '>' check that the format holds for odd texts.
// Beta must stay untouched.
TEST_F(CollectorsTest, StatusLineCarriesTheTimeTheErrorMarkAndTheText) {
    struct Case {
        bool Error;
        std::string Text;
        char Mark;
    };
    const std::vector<Case> cases = {
        {false, "Connecting to alpha.example", ' '},
        {true, "Login failed", '*'},
        {false, "", ' '},
        {true, "a > b", '*'},
    };
    TTestCollector collector("alpha");  // filed under the site whatever the case
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Text);
        const TDateTime before = Now();
        // The collector is never resumed, so SetStatus runs on the test thread itself, between the
        // two clock readings.
        collector.SetStatus(c.Error, c.Text);
        const TDateTime after = Now();
        EXPECT_EQ(collector.StatusError(), c.Error);
        EXPECT_EQ(collector.StatusText(), c.Text);
        const std::vector<std::string> lines = Messages("Alpha");
        ASSERT_EQ(lines.size(), i + 1);  // newest first
        ExpectStatusLine(lines.front(), before, after, c.Mark, c.Text);
    }
    EXPECT_TRUE(Messages("Beta").empty());
}

// The worker counts each SetStatus that has returned, and OnStatus records that count. Seeing
// exactly i for the i-th status shows that SetStatus blocks until the main thread has run
// OnStatus. All three entries exist once WaitFor returns, so WaitFor must run queued main-thread
// calls while it waits.
TEST_F(CollectorsTest, OnStatusRunsOnTheMainThreadWhileTheWorkerWaits) {
    std::atomic<int> returned{0};
    struct Seen {
        TCollectorThread* Sender;
        bool Error;
        std::string Text;
        bool OnMain;
        int ReturnedBefore;
    };
    std::vector<Seen> seen;  // main thread only
    auto* collector = new TTestCollector("Alpha", [&](TTestCollector& self) {
        for (int i = 0; i < 3; ++i) {
            self.SetStatus(i == 1, "step " + std::to_string(i));
            ++returned;
        }
    });
    collector->OnStatus = [&](TCollectorThread* sender, bool error, const std::string& text) {
        seen.push_back({sender, error, text, IsMainThread(), returned.load()});
    };
    collector->Resume();
    collector->WaitFor();
    ASSERT_EQ(seen.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const Seen& s = seen[static_cast<std::size_t>(i)];
        EXPECT_EQ(s.Sender, collector);
        EXPECT_EQ(s.Error, i == 1);
        EXPECT_EQ(s.Text, "step " + std::to_string(i));
        EXPECT_TRUE(s.OnMain);
        EXPECT_EQ(s.ReturnedBefore, i) << "SetStatus returned before OnStatus ran";
    }
    EXPECT_EQ(Messages("Alpha").size(), 3u);
    delete collector;
}

// OnStatus throws a std exception, a qx Exception or a plain int, or the queue is closed so
// OnStatus never runs. In every case the worker carries on to its end, no fatal exception is
// recorded, and both lines are still filed. Messages are cleared at the end of each case so the
// next case again expects exactly two.
TEST_F(CollectorsTest, FailedStatusDeliveryIsSwallowedAndTheLineStays) {
    struct Case {
        const char* Name;
        std::function<void()> Handler;  // what OnStatus does
        bool CloseQueue;
        int ExpectedCalls;
    };
    const std::vector<Case> cases = {
        {"std exception", [] { throw std::runtime_error("display gone"); }, false, 2},
        {"qx exception", [] { throw Exception("display gone"); }, false, 2},
        {"anything", [] { throw 42; }, false, 2},
        {"queue closed", [] {}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<bool> carriedOn{false};
        int calls = 0;
        auto* collector = new TTestCollector("Beta", [&](TTestCollector& self) {
            self.SetStatus(true, "Dial failed");
            self.SetStatus(false, "Done");
            carriedOn = true;
        });
        collector->OnStatus = [&](TCollectorThread*, bool, const std::string&) {
            ++calls;
            c.Handler();
        };
        // Closed before Resume, so both SetStatus calls find it closed. It is reopened straight
        // after WaitFor so later cases and teardown can deliver.
        if (c.CloseQueue) CloseMainThreadCalls();
        collector->Resume();
        collector->WaitFor();
        OpenMainThreadCalls();
        EXPECT_TRUE(carriedOn.load());
        EXPECT_EQ(collector->FatalException(), "");
        EXPECT_EQ(calls, c.ExpectedCalls);
        const std::vector<std::string> lines = Messages("Beta");
        ASSERT_EQ(lines.size(), 2u);
        // Newest first: "Done" with the blank mark, then "Dial failed" with the error mark.
        EXPECT_NE(lines[0].find("> Done"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(">*Dial failed"), std::string::npos) << lines[1];
        delete collector;
        TWriteLock lock(Sites.Sync);
        Sites.FindSite("Beta")->Messages.clear();
    }
}

// Lookup ignores case. SiteName keeps the spelling that was asked for, while Config holds the
// entry's own, and Config is a copy that later edits to the entry do not reach. A failed load
// still sets SiteName but empties Config.
TEST_F(CollectorsTest, LoadSiteCopiesTheSiteRegardlessOfCase) {
    TTestCollector collector("ALPHA");
    EXPECT_TRUE(collector.SiteFound);
    EXPECT_EQ(collector.SiteName(), "ALPHA");
    EXPECT_EQ(collector.GetSite().Config.Name, "Alpha");
    EXPECT_EQ(collector.GetSite().Config.Device, "alpha.example");

    {
        TWriteLock lock(Sites.Sync);
        Sites.FindSite("Alpha")->Config.Device = "edited.example";
    }
    EXPECT_EQ(collector.GetSite().Config.Device, "alpha.example");  // a copy, not the entry

    EXPECT_FALSE(collector.LoadSite("Gone"));
    EXPECT_EQ(collector.SiteName(), "Gone");
    EXPECT_EQ(collector.GetSite().Config.Name, "");
    EXPECT_EQ(collector.GetSite().Config.Device, "");

    // Without a site list nothing is found and no line is filed.
    SiteList = nullptr;
    EXPECT_FALSE(collector.LoadSite("Alpha"));
    // With SiteList null, LoadSite fails and SetStatus files nothing, which the empty Alpha list
    // confirms once the list is back.
    collector.SetStatus(false, "nowhere to go");
    SiteList = &Sites;
    EXPECT_TRUE(Messages("Alpha").empty());
}

// The constructor terminates the collector yet still registers it, giving a count of 1. Resume
// runs Execute, which skips the work and sets Finished, so a single FreeFinished call deletes it:
// it returns 1, and the destructor bumps Destroyed.
TEST_F(CollectorsTest, CollectorForAMissingSiteFinishesAtOnceAndIsFreed) {
    auto* collector = new TTestCollector(
        "Gone", [](TTestCollector& self) { self.SetStatus(false, "working"); }, &Destroyed);
    EXPECT_FALSE(collector->SiteFound);
    EXPECT_TRUE(collector->Terminated());
    EXPECT_EQ(CollectorThreads.Count(), 1);
    collector->Resume();
    collector->WaitFor();
    EXPECT_TRUE(collector->Finished.load());
    EXPECT_FALSE(collector->DidWork.load());
    EXPECT_EQ(CollectorThreads.FreeFinished(), 1);
    EXPECT_EQ(Destroyed.load(), 1);
    EXPECT_EQ(CollectorThreads.Count(), 0);
    TReadLock lock(Sites.Sync);
    EXPECT_EQ(Sites.Count(), 2);  // nothing filed or created for the missing site
}

// Matching ignores case and returns the earliest registered of several matches. An empty name
// matches nothing. Deleting the first Alpha collector removes it from the registry, which is why
// the later "ALPHA" one is found next and the count falls to 2.
TEST_F(CollectorsTest, FindBySiteIgnoresCaseAndTakesTheFirstRegistered) {
    auto* first = new TTestCollector("Alpha", {}, &Destroyed);
    auto* beta = new TTestCollector("beta", {}, &Destroyed);
    auto* second = new TTestCollector("ALPHA", {}, &Destroyed);
    EXPECT_EQ(CollectorThreads.FindBySite("alpha"), first);
    EXPECT_EQ(CollectorThreads.FindBySite("BETA"), beta);
    EXPECT_EQ(CollectorThreads.FindBySite("Gamma"), nullptr);
    EXPECT_EQ(CollectorThreads.FindBySite(""), nullptr);
    delete first;
    EXPECT_EQ(CollectorThreads.FindBySite("aLpHa"), second);
    EXPECT_EQ(CollectorThreads.Count(), 2);
    delete beta;
    delete second;
    EXPECT_EQ(CollectorThreads.Count(), 0);
    EXPECT_EQ(Destroyed.load(), 3);
}

// Three states: quick has finished, held runs until terminated, and suspended is never resumed.
// Each FreeFinished call frees only those whose Finished is set. Suspended never runs Execute, so
// it is never freed this way and has to be deleted directly.
TEST_F(CollectorsTest, FreeFinishedFreesOnlyFinishedThreads) {
    // Polls every millisecond, so Terminate ends the work promptly.
    auto holdUntilTerminated = [](TTestCollector& self) {
        while (!self.Terminated()) std::this_thread::sleep_for(1ms);
    };
    auto* quick = new TTestCollector("Alpha", {}, &Destroyed);
    auto* held = new TTestCollector("Beta", holdUntilTerminated, &Destroyed);
    auto* suspended = new TTestCollector("Alpha", {}, &Destroyed);
    held->Resume();
    quick->Resume();
    quick->WaitFor();

    // Only quick has set Finished at this point.
    EXPECT_EQ(CollectorThreads.FreeFinished(), 1);
    EXPECT_EQ(Destroyed.load(), 1);
    EXPECT_EQ(CollectorThreads.Count(), 2);
    EXPECT_EQ(CollectorThreads.FindBySite("Beta"), held);
    EXPECT_EQ(CollectorThreads.FindBySite("Alpha"), suspended);

    held->Terminate();
    held->WaitFor();
    // Held's Execute set Finished once it saw the termination; the call straight after finds
    // nothing left to free.
    EXPECT_EQ(CollectorThreads.FreeFinished(), 1);
    EXPECT_EQ(Destroyed.load(), 2);
    EXPECT_EQ(CollectorThreads.FindBySite("Beta"), nullptr);
    EXPECT_EQ(CollectorThreads.FreeFinished(), 0);

    delete suspended;
    EXPECT_EQ(CollectorThreads.Count(), 0);
}

TEST_F(CollectorsTest, TerminateAllStopsAndFreesTheChosenClass) {
    constexpr int Running = 4;
    constexpr int OthersRunning = 2;
    // Counted down once by each of the six resumed workers; try_wait turns true only when all of
    // them are inside their loop.
    std::latch started(Running + OthersRunning);
    std::atomic<int> cleanExits{0};
    // Incremented by OnStatus on the main thread, so it is a plain int rather than an atomic.
    int finalStatuses = 0;  // main thread only
    auto work = [&](TTestCollector& self) {
        started.count_down();
        while (!self.Terminated()) {
            self.SetStatus(false, "working");
            std::this_thread::sleep_for(1ms);
        }
        self.SetStatus(false, "stopping");  // reported while the main thread waits for it
        ++cleanExits;
    };
    auto onStatus = [&](TCollectorThread*, bool, const std::string& text) {
        if (text == "stopping") ++finalStatuses;
    };
    auto start = [&](TTestCollector* collector) {
        collector->OnStatus = onStatus;
        collector->Resume();
    };
    for (int i = 0; i < Running; ++i) start(new TTestCollector("Alpha", work, &Destroyed));
    for (int i = 0; i < OthersRunning; ++i) start(new TOtherCollector("Beta", work, &Destroyed));
    new TTestCollector("Alpha", work, &Destroyed);  // never resumed; registered, so freed below
    // A finished base-class collector on Beta, the same site the TOtherCollectors use, so the
    // typed TerminateAll must filter by class rather than by site.
    auto* done = new TTestCollector("Beta", {}, &Destroyed);
    done->Resume();
    done->WaitFor();
    // 4 + 2 running, plus the never-resumed one and the finished one: 8 registered.
    ASSERT_EQ(CollectorThreads.Count(), Running + OthersRunning + 2);

    // The workers block in SetStatus until the main thread runs OnStatus, so wait while draining;
    // each count_down is followed by a status, whose call wakes the wait to look again.
    RunMainThreadCallsUntil([&] { return started.try_wait(); });

    // Destroyed and cleanExits already equal 2 when it returns, so the typed TerminateAll waits
    // for those workers to leave their loops and then frees them before returning.
    CollectorThreads.TerminateAll<TOtherCollector>();
    EXPECT_EQ(Destroyed.load(), OthersRunning);
    EXPECT_EQ(cleanExits.load(), OthersRunning);
    EXPECT_EQ(CollectorThreads.Count(), Running + 2);
    EXPECT_EQ(CollectorThreads.FindBySite("Beta"), done);  // of the base class: left alone

    // The untyped call also frees the never-resumed and the finished collectors. Every running
    // worker's "stopping" status is delivered during this wait, so finalStatuses reaches 6.
    CollectorThreads.TerminateAll();
    EXPECT_EQ(CollectorThreads.Count(), 0);
    EXPECT_EQ(Destroyed.load(), Running + OthersRunning + 2);
    EXPECT_EQ(cleanExits.load(), Running + OthersRunning);
    EXPECT_EQ(finalStatuses, Running + OthersRunning);
}

// Eight threads each try TryAcquireModem in 200 lock-step rounds. Exactly one winner per round
// means the acquire is an atomic test-and-set, and ModemBusy must read true while the winner holds
// the token.
TEST_F(CollectorsTest, ModemGoesToExactlyOneThreadPerRound) {
    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    std::atomic<int> winners{0};
    std::array<int, Rounds> winnersPerRound{};
    std::array<bool, Rounds> busyWhileHeld{};
    int round = 0;
    // Runs once per round, after every thread has tried and before any tries again.
    auto endRound = [&]() noexcept {
        // The completion step runs on one thread after all eight have arrived. exchange(0) reads
        // and resets the count in one step, and ReleaseModem frees the token so the next round
        // starts clear. std::barrier requires this completion function to be noexcept.
        winnersPerRound[static_cast<std::size_t>(round)] = winners.exchange(0);
        busyWhileHeld[static_cast<std::size_t>(round)] = ModemBusy.load();
        ++round;
        ReleaseModem();
    };
    std::barrier sync(Threads, endRound);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < Rounds; ++r) {
                if (TryAcquireModem()) ++winners;
                sync.arrive_and_wait();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(round, Rounds);
    for (int r = 0; r < Rounds; ++r) {
        EXPECT_EQ(winnersPerRound[static_cast<std::size_t>(r)], 1) << "round " << r;
        EXPECT_TRUE(busyWhileHeld[static_cast<std::size_t>(r)]) << "round " << r;
    }
    EXPECT_FALSE(ModemBusy.load());
}

// A plain host device gives UseModem false, so Dial succeeds without the modem and marks the site
// active. HangUp always clears Active, but gives back the modem token and DialingThread only when
// this thread is the one holding them.
TEST_F(CollectorsTest, HangUpGivesBackOnlyWhatThisThreadHolds) {
    TTestModemCollector modem("Alpha");
    TTestModemCollector other("Beta");
    modem.ParseDevice("alpha.example");
    EXPECT_FALSE(modem.UseModem);
    EXPECT_EQ(modem.Host, "alpha.example");
    ASSERT_TRUE(modem.Dial());
    EXPECT_TRUE(Active("Alpha"));

    // Another thread holds the modem and receives the notifications: left alone.
    ASSERT_TRUE(TryAcquireModem());
    DialingThread = &other;
    modem.HangUp();
    EXPECT_FALSE(Active("Alpha"));
    EXPECT_TRUE(ModemBusy.load());
    EXPECT_EQ(DialingThread.load(), &other);

    // This thread holds them: given back.
    DialingThread = &modem;
    // OwnsModem is set by hand, adopting the token acquired above, so this HangUp has a hold of
    // its own to give back.
    modem.OwnsModem = true;
    ASSERT_TRUE(modem.Dial());
    modem.HangUp();
    EXPECT_FALSE(ModemBusy.load());
    EXPECT_FALSE(modem.OwnsModem);
    EXPECT_EQ(DialingThread.load(), nullptr);
    EXPECT_FALSE(Active("Alpha"));
}

// The trimming of a site's messages: cut back to 75 whenever they exceed 100.
int LinesAfter(int added) {
    // Replays the trimming one line at a time. With a limit of 100 and a trim to 75, 120 lines end
    // at 94: the 101st drops the count to 75, and 19 more follow.
    int lines = 0;
    for (int i = 0; i < added; ++i) {
        if (++lines > MaxMessageLines) lines = TrimmedMessageLines;
    }
    return lines;
}

// Twenty-four collectors report statuses while two helper threads register, look up and delete
// collectors of their own, and the main thread drains calls and frees finished collectors. The
// final counts check that no delivery, destruction or registry entry is lost or duplicated.
TEST_F(CollectorsTest, ManyCollectorsReportWhileOthersRegisterFindAndFree) {
    constexpr int Collectors = 24;
    constexpr int StatusesEach = 30;
    constexpr int SiteCount = 4;
    constexpr int Helpers = 2;
    constexpr int HelperRounds = 150;
    for (int s = 0; s < SiteCount; ++s) AddSite("S" + std::to_string(s), "s.example");

    int delivered = 0;  // main thread only
    std::array<int, SiteCount> perSite{};
    int present = 0;
    for (int i = 0; i < Collectors; ++i) {
        // Every sixth collector (i = 5, 11, 17, 23) names a missing site, leaving 20 present.
        // Sites follow i % 4, so S0 and S2 get 6 collectors (180 statuses) each, and S1 and S3 get
        // 4 (120) each.
        const bool missing = i % 6 == 5;
        const std::string site =
            missing ? "Missing" + std::to_string(i) : "S" + std::to_string(i % SiteCount);
        if (!missing) {
            ++present;
            perSite[static_cast<std::size_t>(i % SiteCount)] += StatusesEach;
        }
        auto* collector = new TTestCollector(
            site,
            [](TTestCollector& self) {
                for (int k = 0; k < StatusesEach; ++k) {
                    self.SetStatus(k % 3 == 0, "status " + std::to_string(k));
                }
            },
            &Destroyed);
        // Missing-site collectors never reach their work, so the expected total is 20 × 30 = 600
        // deliveries.
        collector->OnStatus = [&](TCollectorThread*, bool, const std::string&) { ++delivered; };
        collector->Resume();
    }

    // Helpers register never-started collectors of their own, find them among the running ones and
    // free them again, while the main thread frees the finished ones.
    std::atomic<int> helperDestroyed{0};
    std::atomic<int> helperMisses{0};
    std::vector<std::thread> helpers;
    for (int h = 0; h < Helpers; ++h) {
        helpers.emplace_back([&, h] {
            for (int r = 0; r < HelperRounds; ++r) {
                const std::string name = "H" + std::to_string(h) + "-" + std::to_string(r);
                auto* own = new TTestCollector(name, {}, &helperDestroyed);
                // The lookup uses a lower-case first letter, so it must still find `own` despite
                // the case difference; its name is unique to this helper and round.
                if (CollectorThreads.FindBySite("h" + name.substr(1)) != own) ++helperMisses;
                // These results are ignored; the calls only put concurrent reads on the registry.
                CollectorThreads.FindBySite("s1");
                CollectorThreads.Count();
                delete own;
            }
        });
    }

    int freed = 0;
    // Workers block in SetStatus until the main thread drains, so this loop must drain as well as
    // free, or they would never finish. The helpers' collectors are never resumed and never
    // finish, so FreeFinished counts only the 24.
    while (freed < Collectors) {
        if (WakeFdReadable(10)) DrainMainThreadCalls();
        freed += CollectorThreads.FreeFinished();
    }
    for (std::thread& helper : helpers) helper.join();

    EXPECT_EQ(delivered, present * StatusesEach);
    EXPECT_EQ(Destroyed.load(), Collectors);
    EXPECT_EQ(helperDestroyed.load(), Helpers * HelperRounds);
    EXPECT_EQ(helperMisses.load(), 0);
    EXPECT_EQ(CollectorThreads.Count(), 0);
    // Each site's line count must match the trimming replay for its share of statuses.
    for (int s = 0; s < SiteCount; ++s) {
        EXPECT_EQ(static_cast<int>(Messages("S" + std::to_string(s)).size()),
                  LinesAfter(perSite[static_cast<std::size_t>(s)]))
            << "S" << s;
    }
}

}  // namespace
}  // namespace qx
