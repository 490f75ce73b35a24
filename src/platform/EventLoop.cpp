/*
 * Serves the main thread's sources from one poll, where each source is a descriptor with a handler
 * called when it becomes readable. The constructor registers the quit eventfd and the wake
 * descriptor of the main-thread call queue. Timers and signal watches become timerfd and signalfd
 * descriptors that the loop owns, while descriptors passed to AddReadable stay with the caller.
 * Signals reach their signalfd only after BlockSignals has blocked them.
 */
#include "platform/EventLoop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Exceptions.h"
#include "platform/MainThread.h"

namespace qx {

namespace {

sigset_t SignalSet(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    return set;
}

// Reads errno, so it must be called right after the failing system call.
[[noreturn]] void RaiseLoopError(const char* what) {
    throw Exception(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

TEventLoop::TEventLoop() {
    QuitFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!QuitFd) RaiseLoopError("Cannot create the event loop");
    // Registered first; Quit both sets the flag and makes this descriptor readable.
    Sources.push_back({QuitFd.Get(), [this] { FQuit = true; }});
    Sources.push_back({MainThreadWakeFd(), [] { DrainMainThreadCalls(); }});
}

TEventLoop::~TEventLoop() = default;

void TEventLoop::BlockSignals(std::initializer_list<int> signals) {
    const sigset_t set = SignalSet(signals);
    // pthread_sigmask changes only the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TEventLoop::AddTimer(int intervalMs, std::function<void()> onTimer) {
    TFileDescriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer) RaiseLoopError("Cannot create a timer");
    const int fd = timer.Get();
    itimerspec period{};
    period.it_interval.tv_sec = intervalMs / 1000;
    // 1500 ms becomes 1 s and 500000000 ns. Setting it_value to the interval starts the timer now,
    // and an interval of 0 leaves the timer disarmed.
    period.it_interval.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    timerfd_settime(fd, 0, &period, nullptr);
    OwnedFds.push_back(std::move(timer));
    Sources.push_back({fd, [fd, onTimer = std::move(onTimer)] {
                           // Missed expirations collapse into one event: a late tick is not repeated.
                           std::uint64_t expirations = 0;
                           if (read(fd, &expirations, sizeof expirations) > 0) onTimer();
                       }});
}

void TEventLoop::AddReadable(int fd, std::function<void()> onReadable) {
    Sources.push_back({fd, std::move(onReadable)});
}

void TEventLoop::HandleSignals(std::initializer_list<int> signals, std::function<void(int)> onSignal) {
    const sigset_t set = SignalSet(signals);
    TFileDescriptor watch(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!watch) RaiseLoopError("Cannot watch signals");
    const int fd = watch.Get();
    OwnedFds.push_back(std::move(watch));
    Sources.push_back({fd, [fd, onSignal = std::move(onSignal)] {
                           signalfd_siginfo info{};
                           // The descriptor is non-blocking, so reading stops at the first short
                           // or failed read. Every queued signal is delivered in turn, but repeats
                           // of one standard signal that was already pending arrive as a single
                           // one.
                           while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                               onSignal(static_cast<int>(info.ssi_signo));
                           }
                       }});
}

void TEventLoop::Run() {
    while (!FQuit) {
        // Rebuilt on each pass, so a source added by a handler is polled from the next pass on.
        // fds.size() is fixed for this pass, and Sources is indexed rather than iterated, so
        // growth of the vector does not invalidate the loop.
        std::vector<pollfd> fds;
        fds.reserve(Sources.size());
        for (const TSource& source : Sources) fds.push_back({source.Fd, POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            RaiseLoopError("The event loop failed");
        }
        // Sources may be added by a handler; index, not iterators.
        for (std::size_t i = 0; i < fds.size() && !FQuit; ++i) {
            if (fds[i].revents == 0) continue;
            // The eventfd counter is read to reset it before the handler sets FQuit. Once FQuit is
            // set, the remaining ready sources of this pass are skipped.
            if (Sources[i].Fd == QuitFd.Get()) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = read(QuitFd.Get(), &value, sizeof value);
            }
            Sources[i].OnReadable();
        }
    }
}

void TEventLoop::Quit() {
    // The flag is set before the write, so a Run woken by the write sees it.
    FQuit = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = write(QuitFd.Get(), &one, sizeof one);
}

}  // namespace qx
