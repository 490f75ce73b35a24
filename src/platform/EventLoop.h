#pragma once
// The main thread's event loop when no windows are shown: periodic timers, readable descriptors,
// the main-thread call queue, and the termination signals, all served from one poll.

#include <atomic>
#include <csignal>
#include <functional>
#include <initializer_list>
#include <vector>

#include "platform/FileDescriptor.h"

namespace qx {

class TEventLoop {
public:
    TEventLoop();
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // Blocks the signals in the calling thread, so that threads created afterwards inherit the mask
    // and the signals reach only the loop. Call before any other thread exists.
    static void BlockSignals(std::initializer_list<int> signals);

    // A periodic timer; the first event comes one interval after Run starts.
    void AddTimer(int intervalMs, std::function<void()> onTimer);
    void AddReadable(int fd, std::function<void()> onReadable);
    // The signals must be blocked (BlockSignals) before; onSignal gets the signal number.
    void HandleSignals(std::initializer_list<int> signals, std::function<void(int)> onSignal);

    // Serves events on the calling thread until Quit.
    void Run();
    // Callable from any thread and from a signal-free context; Run returns after the current event.
    void Quit();
    bool Quitting() const { return FQuit; }

private:
    struct TSource {
        int Fd;
        std::function<void()> OnReadable;
    };
    std::vector<TSource> Sources;
    std::vector<TFileDescriptor> OwnedFds;  // the timers and signal watches made here
    TFileDescriptor QuitFd;
    std::atomic<bool> FQuit{false};
};

}  // namespace qx
