#include "platform/TThread.h"

#include <exception>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/MainThread.h"

namespace qx {

TThread::~TThread() {
    bool self = false;
    {
        std::lock_guard<std::mutex> lock(JoinLock);
        // A FreeOnTerminate thread deleting itself: there is nobody left to join it.
        if (IsSelf()) {
            Handle.detach();
            self = true;
        }
    }
    if (!self) TerminateAndWait();
}

void TThread::Resume() {
    std::lock_guard<std::mutex> join(JoinLock);
    if (FStarted.load()) return;
    std::lock_guard<std::mutex> start(StartLock);
    FStarted.store(true);
    Handle = std::thread(&TThread::Run, this);
}

void TThread::Run() {
    // Wait until Resume has stored Handle: a FreeOnTerminate thread detaches it before deleting itself.
    { std::lock_guard<std::mutex> start(StartLock); }
    try {
        Execute();
    } catch (const std::exception& e) {
        FFatalException = e.what();
    } catch (...) {
        FFatalException = "Unknown exception";
    }
    try {
        DoTerminate();
    } catch (const std::exception& e) {
        if (FFatalException.empty()) FFatalException = e.what();
    } catch (...) {
        if (FFatalException.empty()) FFatalException = "Unknown exception";
    }
    const bool freeSelf = FreeOnTerminate.load();
    FFinished.store(true);
    // From here on a waiter may free the object: touch only process-wide state, unless we free it.
    WakeMainThread();
    if (freeSelf) delete this;
}

bool TThread::IsSelf() const { return Handle.joinable() && Handle.get_id() == std::this_thread::get_id(); }

int TThread::WaitFor() {
    {
        std::lock_guard<std::mutex> lock(JoinLock);
        if (IsSelf()) throw Exception("A thread cannot wait for itself");
    }
    if (FStarted.load() && IsMainThread()) RunMainThreadCallsUntil([this] { return FFinished.load(); });
    std::lock_guard<std::mutex> lock(JoinLock);
    if (Handle.joinable()) Handle.join();
    return ReturnValue;
}

void TThread::TerminateAndWait() {
    Terminate();
    {
        std::lock_guard<std::mutex> lock(JoinLock);
        if (!FStarted.load() || IsSelf()) return;
    }
    WaitFor();
}

void TThread::Synchronize(std::function<void()> call) { qx::Synchronize(std::move(call)); }

void TThread::DoTerminate() {
    if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

}  // namespace qx
