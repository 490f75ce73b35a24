/*
 * Tests the worker-thread class against the main-thread call queue. A small subclass runs a
 * test-supplied function as Execute, and workers call Synchronize to hand work to the main thread.
 * The main thread either blocks in WaitFor, which must keep running those queued calls, or behaves
 * like an event loop: it waits on the wake descriptor and then drains the queue. SetUp marks the
 * test thread as main, opens the queue and drains leftovers, so each test starts with an empty
 * queue; TearDown reopens the queue because one test closes it. The tests cover exception
 * transport between threads, termination, self-deletion, destruction while running and refusal of
 * calls once the queue is closed.
 */
#include "platform/TThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "support/Watchdog.h"
#include "platform/Exceptions.h"
#include "platform/MainThread.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// A thread whose Execute is a function given by the test.
class TFuncThread : public TThread {
public:
    using TBody = std::function<void(TFuncThread&)>;
    // destroyed is optional; when non-null it is incremented once, at the very end of the
    // destructor, so a test can see that deletion really happened.
    explicit TFuncThread(TBody body, std::atomic<int>* destroyed = nullptr)
        : Body(std::move(body)), Destroyed(destroyed) {}
    // Members of this class are destroyed before the base destructor runs, so the worker must be
    // stopped here; otherwise Execute could still be calling Body after Body is gone.
    ~TFuncThread() override {
        TerminateAndWait();
        // Counting only after TerminateAndWait means a value of 1 proves the thread had already
        // been stopped and joined.
        if (Destroyed != nullptr) ++*Destroyed;
    }
    // Sets the value that WaitFor later returns on the waiting thread; the tests expect 7 and 3
    // from it.
    void SetReturnValue(int value) { ReturnValue = value; }

protected:
    // Runs on the worker thread; passing *this lets the body reach Synchronize, Terminated and
    // SetReturnValue.
    void Execute() override { Body(*this); }

private:
    TBody Body;
    std::atomic<int>* Destroyed;
};

// A timeout of 0 only checks the current state, while -1 blocks until a call is queued; the result
// is true only when poll reports the single descriptor with POLLIN set.
bool WakeFdReadable(int timeoutMs) {
    pollfd p{MainThreadWakeFd(), POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

class TThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first, so that IsMainThread and the Synchronize shortcut treat the test thread
        // as main.
        SetMainThread();
        OpenMainThreadCalls();
        // Discards any calls a previous test left queued, which also clears the wake descriptor
        // before the next check.
        DrainMainThreadCalls();
    }
    // One test closes the queue; reopening it here keeps later tests independent of the order in
    // which they run.
    void TearDown() override { OpenMainThreadCalls(); }

    test::Watchdog Guard;
    // Initialised when the fixture is built on the test thread, so it is the same thread that
    // SetUp marks as main.
    const std::thread::id MainId = std::this_thread::get_id();
};

// If WaitFor did not service queued calls, the worker would block inside Synchronize while main
// blocks in WaitFor; the test expects all 5 calls to run on main and the value 7 to come back.
TEST_F(TThreadTest, WorkerSynchronizingWhileMainWaitsDoesNotDeadlock) {
    // A plain vector is enough because every push_back runs inside a synchronized call on the main
    // thread.
    std::vector<std::thread::id> ranOn;  // touched on the main thread only
    TFuncThread worker([&](TFuncThread& self) {
        for (int i = 0; i < 5; ++i) self.Synchronize([&] { ranOn.push_back(std::this_thread::get_id()); });
        self.SetReturnValue(7);
    });
    worker.Resume();
    EXPECT_EQ(worker.WaitFor(), 7);
    EXPECT_TRUE(worker.ThreadFinished());
    ASSERT_EQ(ranOn.size(), 5u);
    for (const std::thread::id id : ranOn) EXPECT_EQ(id, MainId);
}

// On the main thread Synchronize runs its function inline: nothing is queued, the descriptor stays
// unreadable, a drain finds 0 calls, and an exception propagates directly to the caller.
TEST_F(TThreadTest, SynchronizeOnTheMainThreadRunsAtOnce) {
    bool ran = false;
    Synchronize([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(WakeFdReadable(0));
    EXPECT_EQ(DrainMainThreadCalls(), 0);
    EXPECT_THROW(Synchronize([] { throw Exception("direct"); }), Exception);
}

// A throw inside the call running on main must reach the worker as the same type with the same
// text, for both the library Exception and a standard exception; because the worker catches both,
// FatalException stays empty.
TEST_F(TThreadTest, ExceptionOfASynchronizedCallReachesTheWorker) {
    std::string qxMessage, rangeMessage;
    bool otherThreadBeforeCall = false, mainThreadInCall = false;
    TFuncThread worker([&](TFuncThread& self) {
        otherThreadBeforeCall = !IsMainThread();
        try {
            self.Synchronize([&] {
                mainThreadInCall = IsMainThread();
                throw Exception("boom");
            });
        } catch (const Exception& e) {
            qxMessage = e.Message;
        }
        try {
            self.Synchronize([] { throw std::out_of_range("range"); });
        } catch (const std::out_of_range& e) {
            rangeMessage = e.what();
        }
    });
    worker.Resume();
    worker.WaitFor();
    EXPECT_TRUE(otherThreadBeforeCall);
    EXPECT_TRUE(mainThreadInCall);
    EXPECT_EQ(qxMessage, "boom");
    EXPECT_EQ(rangeMessage, "range");
    EXPECT_EQ(worker.FatalException(), "");
}

TEST_F(TThreadTest, PollingExecuteSeesTerminate) {
    // The promise ensures the body is already running before ThreadFinished is checked, so a false
    // result cannot come from a thread that has not started.
    std::promise<void> running;
    TFuncThread worker([&](TFuncThread& self) {
        running.set_value();
        while (!self.Terminated()) std::this_thread::sleep_for(1ms);
        self.SetReturnValue(3);
    });
    worker.Resume();
    running.get_future().wait();
    EXPECT_FALSE(worker.ThreadFinished());
    // Termination is cooperative: Terminate only sets the flag that the body polls, and the body
    // still sets its return value before ending.
    worker.Terminate();
    EXPECT_EQ(worker.WaitFor(), 3);
    EXPECT_TRUE(worker.ThreadFinished());
}

// Without Resume the thread never starts: WaitFor returns 0 at once, delete runs the destructor
// exactly once, and the body never runs.
TEST_F(TThreadTest, NeverResumedThreadIsDestroyedWithoutRunning) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> ran{false};
    auto* thread = new TFuncThread([&](TFuncThread&) { ran = true; }, &destroyed);
    EXPECT_FALSE(thread->Started());
    EXPECT_EQ(thread->WaitFor(), 0);  // nothing to wait for
    delete thread;
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(ran.load());
}

TEST_F(TThreadTest, ExceptionEscapingExecuteIsKeptAndTheNoticeStillRuns) {
    struct Case {
        const char* Name;
        std::function<void()> Body;
        std::string Expected;
    };
    // The cases cover no throw, the library Exception, a standard exception and a thrown int; a
    // type that is not an exception is kept as the text "Unknown exception".
    const std::vector<Case> cases = {
        {"none", [] {}, ""},
        {"qx", [] { throw Exception("bad site"); }, "bad site"},
        {"std", [] { throw std::runtime_error("io"); }, "io"},
        {"other", [] { throw 42; }, "Unknown exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::atomic<bool> executeEnded{false};
        TThread* noticeSender = nullptr;
        bool noticeOnMain = false, noticeAfterExecute = false;
        TFuncThread worker([&](TFuncThread&) {
            // The destructor of this guard runs when the body is left, whether by return or by
            // throw, so the flag proves that the notice came after Execute had fully ended.
            struct Mark {
                std::atomic<bool>& Flag;
                ~Mark() { Flag = true; }
            } mark{executeEnded};
            c.Body();
        });
        // The notice is expected on the main thread, with the thread object itself as sender, for
        // every case including those that threw.
        worker.OnTerminate = [&](TThread* sender) {
            noticeSender = sender;
            noticeOnMain = IsMainThread();
            noticeAfterExecute = executeEnded.load();
        };
        worker.Resume();
        worker.WaitFor();
        EXPECT_TRUE(worker.ThreadFinished());
        EXPECT_EQ(worker.FatalException(), c.Expected);
        EXPECT_EQ(noticeSender, &worker);
        EXPECT_TRUE(noticeOnMain);
        EXPECT_TRUE(noticeAfterExecute);
    }
}

// A WaitFor issued from the worker on itself must throw instead of blocking forever; the main
// thread's WaitFor then returns normally.
TEST_F(TThreadTest, ThreadCannotWaitForItself) {
    std::string message;
    TFuncThread worker([&](TFuncThread& self) {
        try {
            self.WaitFor();
        } catch (const Exception& e) {
            message = e.Message;
        }
    });
    worker.Resume();
    worker.WaitFor();
    EXPECT_EQ(message, "A thread cannot wait for itself");
}

// With FreeOnTerminate set, the thread deletes itself after Execute, on its own thread, so the
// test must not touch the pointer after Resume.
TEST_F(TThreadTest, FreeOnTerminateThreadDeletesItself) {
    class TSelfFreeing : public TThread {
    public:
        explicit TSelfFreeing(std::shared_ptr<std::promise<std::thread::id>> deletedOn)
            : DeletedOn(std::move(deletedOn)) {}
        ~TSelfFreeing() override {
            TerminateAndWait();
            DeletedOn->set_value(std::this_thread::get_id());
        }

    protected:
        void Execute() override {}

    private:
        // Shared, so that the promise outlives set_value even when the test has already returned.
        std::shared_ptr<std::promise<std::thread::id>> DeletedOn;
    };
    // The test keeps only the future; gone.get blocks until the destructor has run and reports the
    // thread it ran on.
    auto deletedOn = std::make_shared<std::promise<std::thread::id>>();
    std::future<std::thread::id> gone = deletedOn->get_future();
    auto* thread = new TSelfFreeing(deletedOn);
    thread->FreeOnTerminate = true;
    thread->Resume();  // from here on the thread owns itself
    // Freed by its own thread; a leak or a second free would be reported by the sanitizers.
    EXPECT_NE(gone.get(), MainId);
}

// delete on a running worker asks it to stop; the test expects the worker's Synchronize calls,
// including the one made while it is being stopped, to keep running on main until it ends.
TEST_F(TThreadTest, DestroyingARunningThreadStopsItWhileItStillReports) {
    std::atomic<int> destroyed{0};
    int reports = 0;  // main thread only
    bool finalReport = false;
    auto* worker = new TFuncThread(
        [&](TFuncThread& self) {
            while (!self.Terminated()) self.Synchronize([&] { ++reports; });
            self.Synchronize([&] { finalReport = true; });  // a status while being stopped
        },
        &destroyed);
    worker->Resume();
    // The event loop's way: wait on the wake descriptor, then run the calls.
    while (reports < 3) {
        ASSERT_TRUE(WakeFdReadable(-1));
        DrainMainThreadCalls();
    }
    delete worker;
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_TRUE(finalReport);
}

// A queued call makes the descriptor readable; one drain runs exactly that one call and resets the
// descriptor, so it stays unreadable after the worker finishes.
TEST_F(TThreadTest, WakeFdIsReadableWhileACallWaitsAndDrainResetsIt) {
    bool ran = false;
    TFuncThread worker([&](TFuncThread& self) { self.Synchronize([&] { ran = true; }); });
    worker.Resume();
    ASSERT_TRUE(WakeFdReadable(-1));
    EXPECT_EQ(DrainMainThreadCalls(), 1);
    EXPECT_TRUE(ran);
    worker.WaitFor();
    EXPECT_FALSE(WakeFdReadable(0));
}

// Closing the queue refuses a call that is already waiting and any later call, with the same
// message and without running them; reopening the queue makes calls work again.
TEST_F(TThreadTest, ClosedQueueRefusesWaitingAndLaterCalls) {
    // Builds a body that writes into the test's locals by reference, so each worker reports
    // whether its call ran or what message refused it.
    auto reporter = [](bool& ran, std::string& message) {
        return [&](TFuncThread& self) {
            try {
                self.Synchronize([&] { ran = true; });
            } catch (const Exception& e) {
                message = e.Message;
            }
        };
    };
    const std::string refused = "The main thread no longer takes calls";

    bool waitingRan = false;
    std::string waitingMessage;
    TFuncThread waiting(reporter(waitingRan, waitingMessage));
    waiting.Resume();
    // Waiting until the descriptor is readable ensures the first worker's call is already queued
    // when the queue closes, which separates the waiting case from the late one.
    ASSERT_TRUE(WakeFdReadable(-1));  // its call is queued
    CloseMainThreadCalls();
    waiting.WaitFor();
    EXPECT_FALSE(waitingRan);
    EXPECT_EQ(waitingMessage, refused);
    // Closing the queue also clears the wake descriptor, since the refused call no longer counts
    // as pending.
    EXPECT_FALSE(WakeFdReadable(0));

    bool lateRan = false;
    std::string lateMessage;
    TFuncThread late(reporter(lateRan, lateMessage));
    late.Resume();
    late.WaitFor();
    EXPECT_FALSE(lateRan);
    EXPECT_EQ(lateMessage, refused);

    OpenMainThreadCalls();
    bool againRan = false;
    std::string againMessage;
    TFuncThread again(reporter(againRan, againMessage));
    again.Resume();
    again.WaitFor();
    EXPECT_TRUE(againRan);
    EXPECT_EQ(againMessage, "");
}

// Sixteen workers each make 100 calls, so 1600 calls in all; every one must run on main, and no
// worker may lose or duplicate a call.
TEST_F(TThreadTest, ManyWorkersSynchronizingAtOnce) {
    constexpr int Workers = 16;
    constexpr int CallsEach = 100;
    int total = 0;  // main thread only: the sanitizer checks the hand-over
    std::vector<int> perWorker(Workers, 0);
    std::atomic<int> offMain{0};
    // The latch holds every worker until all sixteen have arrived, so their Synchronize calls
    // compete at the same moment.
    std::latch start(Workers);
    std::vector<std::unique_ptr<TFuncThread>> threads;
    for (int w = 0; w < Workers; ++w) {
        threads.push_back(std::make_unique<TFuncThread>([&, w](TFuncThread& self) {
            start.arrive_and_wait();
            for (int i = 0; i < CallsEach; ++i) {
                // w is captured by value because the loop variable changes before the queued calls
                // run.
                self.Synchronize([&, w] {
                    if (!IsMainThread()) ++offMain;
                    ++total;
                    ++perWorker[static_cast<std::size_t>(w)];
                });
            }
        }));
    }
    for (auto& thread : threads) thread->Resume();
    for (auto& thread : threads) thread->WaitFor();
    EXPECT_EQ(total, Workers * CallsEach);
    for (const int count : perWorker) EXPECT_EQ(count, CallsEach);
    EXPECT_EQ(offMain.load(), 0);
}

}  // namespace
}  // namespace qx
