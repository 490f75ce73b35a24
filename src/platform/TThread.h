#pragma once
// A worker thread object: created suspended, configured by its creator, started by Resume; Execute
// polls Terminated to end early; its owner waits for it and frees it.
//
// Destruction: a C++ base destructor runs after the derived members are gone, so a thread still
// inside a derived Execute cannot be stopped safely from ~TThread. Every concrete (most-derived)
// thread class must therefore call TerminateAndWait() first thing in its own destructor. ~TThread does
// the same as a last resort only.
//
// Likewise a base constructor cannot start the thread: Execute would run before the derived object
// exists. A class that offers createSuspended = false calls AfterConstruction() at the end of its
// most-derived constructor, which then resumes the thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qx {

class TThread {
public:
    explicit TThread(bool createSuspended = true) : CreateSuspended(createSuspended) {}
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the thread; later calls do nothing.
    void Resume();
    // Asks Execute to end; it sees the request through Terminated().
    // Virtual so that a thread blocked in a wait of its own can be woken as well.
    virtual void Terminate() { FTerminated.store(true); }
    bool Terminated() const { return FTerminated.load(); }

    // Blocks until Execute (and DoTerminate) have returned, then gives ReturnValue. On the main thread
    // queued main-thread calls keep running meanwhile. A thread never resumed is not waited for. A
    // thread cannot wait for itself (Exception), and a FreeOnTerminate thread must not be waited for.
    int WaitFor();

    bool Started() const { return FStarted.load(); }
    // The thread has left Execute and DoTerminate; only its return to the system remains.
    bool ThreadFinished() const { return FFinished.load(); }
    // The message of an exception that escaped Execute or DoTerminate; empty when none did. Read it
    // once the thread has finished.
    const std::string& FatalException() const { return FFatalException; }

    // Runs call on the main thread and waits for it (see MainThread.h).
    void Synchronize(std::function<void()> call);

    // Set before Resume. When true the object deletes itself once Execute has ended; nobody else may
    // then wait for it or delete it.
    std::atomic<bool> FreeOnTerminate{false};
    // Set before Resume. Run on the main thread by the default DoTerminate after Execute.
    std::function<void(TThread* sender)> OnTerminate;

protected:
    // Resumes the thread unless it was created suspended; the last step of a most-derived constructor.
    void AfterConstruction() {
        if (!CreateSuspended) Resume();
    }

    virtual void DoTerminate();
    virtual void Execute() = 0;

    // Requests termination and waits for the thread to end; does nothing for a thread never resumed
    // or when called from the thread itself. Concrete classes call it in their destructors.
    void TerminateAndWait();

    int ReturnValue = 0;  // set by Execute, returned by WaitFor

private:
    void Run();
    bool IsSelf() const;  // the caller is this object's thread; JoinLock held

    const bool CreateSuspended;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FFinished{false};
    std::string FFatalException;

    std::thread Handle;
    std::mutex JoinLock;   // Handle: starting, joining, detaching
    std::mutex StartLock;  // keeps Run from starting before Resume has stored Handle
};

}  // namespace qx
