#pragma once
// One stop request for the whole program. An eventfd that is written once and never read stays
// readable, so every thread that polls it wakes, however many there are; writing it is safe from a
// signal handler.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "platform/FileDescriptor.h"

namespace qx::buffer {

class TStopSignal {
public:
    TStopSignal() : Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!Fd) throw std::runtime_error("cannot create an eventfd");
    }
    TStopSignal(const TStopSignal&) = delete;
    TStopSignal& operator=(const TStopSignal&) = delete;

    // Async-signal-safe.
    void Raise() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(Fd.Get(), &one, sizeof one);
    }
    bool IsRaised() const { return WaitFor(std::chrono::milliseconds(0)); }
    // True when the stop was requested before the time ran out.
    bool WaitFor(std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{Fd.Get(), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (n > 0) return true;
            if (n == 0 || errno != EINTR) return false;  // a signal only cuts the wait short
        }
    }
    // For callers that poll it together with their own descriptors.
    int Handle() const { return Fd.Get(); }

private:
    TFileDescriptor Fd;
};

}  // namespace qx::buffer
