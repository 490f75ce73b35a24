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

[[noreturn]] void RaiseLoopError(const char* what) {
    throw Exception(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

TEventLoop::TEventLoop() {
    QuitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (QuitFd < 0) RaiseLoopError("Cannot create the event loop");
    Sources.push_back({QuitFd, false, [this] { FQuit = true; }});
    Sources.push_back({MainThreadWakeFd(), false, [] { DrainMainThreadCalls(); }});
}

TEventLoop::~TEventLoop() {
    for (const TSource& source : Sources) {
        if (source.OwnsFd) close(source.Fd);
    }
    close(QuitFd);
}

void TEventLoop::BlockSignals(std::initializer_list<int> signals) {
    const sigset_t set = SignalSet(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TEventLoop::AddTimer(int intervalMs, std::function<void()> onTimer) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) RaiseLoopError("Cannot create a timer");
    itimerspec period{};
    period.it_interval.tv_sec = intervalMs / 1000;
    period.it_interval.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    timerfd_settime(fd, 0, &period, nullptr);
    Sources.push_back({fd, true, [fd, onTimer = std::move(onTimer)] {
                           // Missed expirations collapse into one event: a late tick is not repeated.
                           std::uint64_t expirations = 0;
                           if (read(fd, &expirations, sizeof expirations) > 0) onTimer();
                       }});
}

void TEventLoop::AddReadable(int fd, std::function<void()> onReadable) {
    Sources.push_back({fd, false, std::move(onReadable)});
}

void TEventLoop::HandleSignals(std::initializer_list<int> signals, std::function<void(int)> onSignal) {
    const sigset_t set = SignalSet(signals);
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) RaiseLoopError("Cannot watch signals");
    Sources.push_back({fd, true, [fd, onSignal = std::move(onSignal)] {
                           signalfd_siginfo info{};
                           while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                               onSignal(static_cast<int>(info.ssi_signo));
                           }
                       }});
}

void TEventLoop::Run() {
    while (!FQuit) {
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
            if (Sources[i].Fd == QuitFd) {
                std::uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = read(QuitFd, &value, sizeof value);
            }
            Sources[i].OnReadable();
        }
    }
}

void TEventLoop::Quit() {
    FQuit = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = write(QuitFd, &one, sizeof one);
}

}  // namespace qx
