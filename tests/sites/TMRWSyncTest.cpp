#include "sites/TMRWSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qx {
namespace {

using namespace std::chrono_literals;

enum class Mode { Read, Write };

void Begin(TmpReadWriteSync& sync, Mode mode) {
    if (mode == Mode::Read)
        sync.BeginRead();
    else
        sync.BeginWrite();
}

void End(TmpReadWriteSync& sync, Mode mode) {
    if (mode == Mode::Read)
        sync.EndRead();
    else
        sync.EndWrite();
}

// State shared with a thread that may stay blocked if the lock is broken: it is kept alive by the
// thread itself, which is then detached rather than joined.
struct TShared {
    TmpReadWriteSync Sync;
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Started = false;
    bool Entered = false;
    bool HolderReleased = false;
    bool SawHolderReleased = false;

    template <typename Predicate>
    bool WaitFor(std::chrono::milliseconds limit, Predicate done) {
        std::unique_lock lock(Mutex);
        return Changed.wait_for(lock, limit, done);
    }
    void Set(bool TShared::*flag) {
        {
            std::lock_guard lock(Mutex);
            this->*flag = true;
        }
        Changed.notify_all();
    }
};

// Runs body on its own thread; true when it finished within the limit.
bool RunsWithin(const std::shared_ptr<TShared>& shared, std::chrono::milliseconds limit,
                std::function<void(TShared&)> body) {
    auto done = std::make_shared<bool>(false);
    std::thread worker([shared, done, body] {
        body(*shared);
        std::lock_guard lock(shared->Mutex);
        *done = true;
        shared->Changed.notify_all();
    });
    const bool finished = shared->WaitFor(limit, [&] { return *done; });
    if (finished)
        worker.join();
    else
        worker.detach();
    return finished;
}

TEST(TmpReadWriteSyncTest, WriterMayReadAndWriteAgainOnItsOwnThread) {
    auto shared = std::make_shared<TShared>();
    EXPECT_TRUE(RunsWithin(shared, 10s, [](TShared& s) {
        s.Sync.BeginWrite();
        s.Sync.BeginRead();
        s.Sync.BeginWrite();
        s.Sync.EndWrite();
        s.Sync.EndRead();
        s.Sync.EndWrite();
    }));
    // Every begin was matched by one end, so another thread gets in.
    EXPECT_TRUE(RunsWithin(shared, 10s, [](TShared& s) {
        s.Sync.BeginRead();
        s.Sync.EndRead();
    }));
}

TEST(TmpReadWriteSyncTest, HolderExcludesEveryOtherThread) {
    const struct {
        Mode holder;
        Mode waiter;
    } cases[] = {
        {Mode::Read, Mode::Read},  // readers exclude each other too
        {Mode::Read, Mode::Write},
        {Mode::Write, Mode::Read},
        {Mode::Write, Mode::Write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "holder " << (c.holder == Mode::Read ? "read" : "write")
                                        << ", waiter " << (c.waiter == Mode::Read ? "read" : "write"));
        auto shared = std::make_shared<TShared>();
        Begin(shared->Sync, c.holder);
        const Mode waiter = c.waiter;
        std::thread contender([shared, waiter] {
            shared->Set(&TShared::Started);
            Begin(shared->Sync, waiter);
            {
                std::lock_guard lock(shared->Mutex);
                shared->SawHolderReleased = shared->HolderReleased;
                shared->Entered = true;
            }
            shared->Changed.notify_all();
            End(shared->Sync, waiter);
        });
        ASSERT_TRUE(shared->WaitFor(10s, [&] { return shared->Started; }));
        // Give a broken lock the chance to let the contender in while we hold it.
        shared->WaitFor(100ms, [&] { return shared->Entered; });

        shared->Set(&TShared::HolderReleased);
        End(shared->Sync, c.holder);
        const bool entered = shared->WaitFor(10s, [&] { return shared->Entered; });
        EXPECT_TRUE(entered);
        if (entered)
            contender.join();
        else
            contender.detach();
        std::lock_guard lock(shared->Mutex);
        EXPECT_TRUE(shared->SawHolderReleased) << "the contender got in while the lock was held";
    }
}

TEST(TmpReadWriteSyncTest, ScopedHoldersReleaseOnException) {
    auto shared = std::make_shared<TShared>();
    // On a thread of its own, so that a lock that does not re-enter fails the test instead of hanging it.
    EXPECT_TRUE(RunsWithin(shared, 10s, [](TShared& s) {
        try {
            TWriteLock write(s.Sync);
            TReadLock read(s.Sync);
            throw std::runtime_error("fail");
        } catch (const std::runtime_error&) {
        }
    }));
    EXPECT_TRUE(RunsWithin(shared, 10s, [](TShared& s) { TWriteLock write(s.Sync); }));
}

}  // namespace
}  // namespace qx
