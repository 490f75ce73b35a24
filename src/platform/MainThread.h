#pragma once
// The main thread's call queue. Workers hand calls to the main thread (status lines for the operator,
// termination notices) and wait until they have run; the main thread runs them from its event loop,
// and also while it waits for a worker to end, so that a worker reporting while it is being stopped
// cannot deadlock the wait.

#include <functional>

namespace qx {

// Records the calling thread as the main thread. Until it is called, the main thread is the one that
// ran the program's static initialisation.
void SetMainThread();
bool IsMainThread();

// On the main thread runs call at once. From any other thread queues it, wakes the main thread and
// blocks until the main thread has run it; an exception thrown by call is rethrown here. When the
// queue is closed a worker gets Exception("The main thread no longer takes calls") instead.
void Synchronize(std::function<void()> call);

// Runs every queued call, in queue order; returns how many ran. Only the main thread runs calls: from
// any other thread it does nothing. Resets the wake descriptor.
int DrainMainThreadCalls();

// An eventfd that becomes readable when a call is queued, for the event loop's poll. It stays open for
// the life of the process; DrainMainThreadCalls reads it back to unreadable.
int MainThreadWakeFd();

// For shutdown: after CloseMainThreadCalls, calls queued but not yet run are refused and workers that
// call Synchronize get the exception at once rather than waiting for a loop that no longer runs.
// OpenMainThreadCalls takes calls again.
void CloseMainThreadCalls();
void OpenMainThreadCalls();

// Keeps running queued calls on the main thread until done() is true. done is evaluated under the
// queue's lock, and re-evaluated whenever a call is queued or WakeMainThread is called, so whatever
// makes it true must call WakeMainThread afterwards. From any other thread it only waits for done().
void RunMainThreadCallsUntil(const std::function<bool()>& done);
void WakeMainThread();

}  // namespace qx
