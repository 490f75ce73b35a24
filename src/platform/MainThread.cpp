#include "platform/MainThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Exceptions.h"

namespace qx {
namespace {

// A call waiting for the main thread. It lives on the stack of the worker that waits for it; the main
// thread touches it only until it sets Done under the queue's lock.
struct PendingCall {
    std::function<void()>* Call = nullptr;
    std::exception_ptr Error;
    bool Done = false;
};

struct CallQueue {
    CallQueue() : WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    std::mutex Lock;
    std::condition_variable MainWake;  // the main thread waiting in RunMainThreadCallsUntil
    std::condition_variable CallDone;  // workers waiting for their calls
    std::deque<PendingCall*> Calls;
    bool Closed = false;
    const int WakeFd;
};

// Never destroyed: a worker may still report while static objects are torn down at exit.
CallQueue& Queue() {
    static CallQueue* const queue = new CallQueue;
    return *queue;
}

std::atomic<std::thread::id> MainThreadId{std::this_thread::get_id()};

const char* const ClosedMessage = "The main thread no longer takes calls";

void SignalWakeFd(const CallQueue& queue) {
    if (queue.WakeFd < 0) return;
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, and then the descriptor is readable anyway.
    [[maybe_unused]] const ssize_t written = ::write(queue.WakeFd, &one, sizeof one);
}

void ResetWakeFd(const CallQueue& queue) {
    if (queue.WakeFd < 0) return;
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(queue.WakeFd, &count, sizeof count);
}

}  // namespace

void SetMainThread() { MainThreadId.store(std::this_thread::get_id()); }

bool IsMainThread() { return MainThreadId.load() == std::this_thread::get_id(); }

void Synchronize(std::function<void()> call) {
    if (IsMainThread()) {
        call();
        return;
    }
    CallQueue& queue = Queue();
    PendingCall pending;
    pending.Call = &call;
    {
        std::unique_lock<std::mutex> lock(queue.Lock);
        if (queue.Closed) throw Exception(ClosedMessage);
        queue.Calls.push_back(&pending);
        SignalWakeFd(queue);
        queue.MainWake.notify_all();
        queue.CallDone.wait(lock, [&] { return pending.Done; });
    }
    if (pending.Error) std::rethrow_exception(pending.Error);
}

int DrainMainThreadCalls() {
    if (!IsMainThread()) return 0;
    CallQueue& queue = Queue();
    // Reset before taking the calls: a call queued after the swap signals again, so none is missed.
    ResetWakeFd(queue);
    std::deque<PendingCall*> calls;
    {
        std::lock_guard<std::mutex> lock(queue.Lock);
        calls.swap(queue.Calls);
    }
    for (PendingCall* pending : calls) {
        try {
            (*pending->Call)();
        } catch (...) {
            pending->Error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(queue.Lock);
            pending->Done = true;
        }
        queue.CallDone.notify_all();
    }
    return static_cast<int>(calls.size());
}

int MainThreadWakeFd() { return Queue().WakeFd; }

void CloseMainThreadCalls() {
    CallQueue& queue = Queue();
    {
        std::lock_guard<std::mutex> lock(queue.Lock);
        queue.Closed = true;
        for (PendingCall* pending : queue.Calls) {
            pending->Error = std::make_exception_ptr(Exception(ClosedMessage));
            pending->Done = true;
        }
        queue.Calls.clear();
    }
    queue.CallDone.notify_all();
    ResetWakeFd(queue);
}

void OpenMainThreadCalls() {
    CallQueue& queue = Queue();
    std::lock_guard<std::mutex> lock(queue.Lock);
    queue.Closed = false;
}

void RunMainThreadCallsUntil(const std::function<bool()>& done) {
    CallQueue& queue = Queue();
    const bool mainThread = IsMainThread();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(queue.Lock);
            queue.MainWake.wait(lock, [&] { return done() || (mainThread && !queue.Calls.empty()); });
            if (done()) return;
        }
        DrainMainThreadCalls();
    }
}

void WakeMainThread() {
    CallQueue& queue = Queue();
    // Taking the lock orders the caller's change before the waiter's next look at done().
    { std::lock_guard<std::mutex> lock(queue.Lock); }
    queue.MainWake.notify_all();
}

}  // namespace qx
