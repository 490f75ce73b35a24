/*
 * Runs one pppd and follows it on a monitor thread until it ends. Start launches the process in a
 * group of its own, with stdout and stderr sharing one non-blocking pipe. Follow starts Run, which
 * polls that pipe, a pidfd and an eventfd written by RequestHangUp. Feed splits the output into
 * lines, and HandleLine turns them into state reports. Report, Status and Projection share the
 * state, error, addresses and flags under Lock. When pppd exits, Finish derives the final error,
 * removes the options file, sends the last report and sets Done.
 */
#include "platform/PppdProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sstream>
#include <utility>

#include "platform/MainThread.h"
#include "platform/PppdDialUp.h"
#include "platform/ProcessStart.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string IpAddressAfter(const std::string& line, const std::string& keyword) {
    std::istringstream words(line.substr(line.find(keyword) + keyword.size()));
    std::string address;
    words >> address;
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 ? address : std::string();
}

// The error of a pppd that ended by itself, from its documented exit codes.
int ExitError(int status, bool connected) {
    // A pppd that did not exit normally, for example one killed by a signal, counts as a plain end
    // once the link was up and as PppdLinkTerminated before.
    if (!WIFEXITED(status)) return connected ? 0 : PppdLinkTerminated;
    const int code = WEXITSTATUS(status);
    if (connected) {
        if (code == 0 || code == 5) return 0;  // the peer's request, or stopped by a signal
        // Once connected, only 16 gets its own error; every other nonzero code, for example 1,
        // becomes PppdConnectionLost.
        return code == 16 ? PppdModemHangup : PppdConnectionLost;
    }
    // Before the link was up, each listed code maps to the matching error, and any unlisted code
    // becomes PppdLinkTerminated.
    switch (code) {
        case 1:
        case 3:
        case 4:
        case 9:
        case 126:
        case 127:
            return PppdProgramFailed;
        case 2:
            return PppdOptionsInvalid;
        case 6:
        case 7:
            return PppdPortNotAvailable;
        case 8:
        case 18:
            return PppdConnectScriptFailed;
        case 10:
        case 17:
            return PppdNegotiationFailed;
        case 11:
        case 19:
            return PppdAuthenticationFailed;
        case 16:
            return PppdModemHangup;
        default:
            return PppdLinkTerminated;
    }
}

}  // namespace

std::shared_ptr<TPppdCall> TPppdCall::Start(TDialUpHandle handle, TDialUpNotify notify,
                                            const std::vector<std::string>& arguments,
                                            std::string optionsFile, std::chrono::milliseconds grace) {
    TProcessSetup setup;
    setup.Arguments = arguments;
    // A group of its own to stop it with its children (a connect script, a stand-in's).
    setup.OwnProcessGroup = true;
    setup.Input = TChildStream::DevNull();
    setup.Output = TChildStream::NewPipe();
    setup.Error = TChildStream::LikeOutput();
    TStartedProcess started;
    if (StartProcess(setup, started) != 0) return nullptr;
    ::fcntl(started.Output.Get(), F_SETFL, ::fcntl(started.Output.Get(), F_GETFL) | O_NONBLOCK);
    return std::make_shared<TPppdCall>(handle, notify, started.Pid, std::move(started.Output),
                                       std::move(optionsFile), grace);
}

TPppdCall::TPppdCall(TDialUpHandle handle, TDialUpNotify notify, pid_t pid, TFileDescriptor output,
                     std::string optionsFile, std::chrono::milliseconds grace)
    : Handle(handle),
      Notify(notify),
      Pid(pid),
      Output(std::move(output)),
      PidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
      WakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      OptionsFile(std::move(optionsFile)),
      Grace(grace) {}

TPppdCall::~TPppdCall() {
    // The monitor thread uses this object through a raw pointer, so the object must not go away
    // before that thread ends.
    if (Monitor.joinable()) Monitor.join();
}

void TPppdCall::Follow() {
    // This must be called once, after the object is owned by a shared_ptr; a second call would
    // assign to a running thread.
    Monitor = std::thread([this] { Run(); });
}

void TPppdCall::RequestHangUp() {
    {
        std::lock_guard<std::mutex> lock(Lock);
        // The flag is set under the lock before the eventfd write, so the woken loop always sees
        // it.
        HangUpRequested = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(WakeFd.Get(), &one, sizeof one);
}

void TPppdCall::Join() {
    // Joining on the monitor thread itself would throw, so the join is skipped there, for example
    // when a notification handler leads to Forget.
    if (Monitor.joinable() && Monitor.get_id() != std::this_thread::get_id()) Monitor.join();
}

TDialUpStatus TPppdCall::Status() {
    std::lock_guard<std::mutex> lock(Lock);
    return {State, Error};
}

bool TPppdCall::Projection(TDialUpProjection& projection) {
    std::lock_guard<std::mutex> lock(Lock);
    if (!Connected) return false;
    projection.IpAddress = LocalIp;
    projection.ServerIpAddress = RemoteIp;
    return true;
}

// State is always updated, and Error only by a nonzero value, so a zero never clears an earlier
// error. Notifications stop after a hang-up request, and after the first one that carries an error
// or dsDisconnected.
void TPppdCall::Report(int state, int error) {
    {
        std::lock_guard<std::mutex> lock(Lock);
        State = state;
        if (error != 0) Error = error;
        if (HangUpRequested || Reported) return;
        if (error != 0 || state == dsDisconnected) Reported = true;
    }
    // Notify is called outside the lock, so a handler may call Status or Projection without
    // deadlocking.
    if (Notify != nullptr) Notify(Handle, DialUpStateMessage, state, static_cast<unsigned>(error), 0);
}

void TPppdCall::Fail(int error) {
    // Once connected, the first error is held in PendingError and reported with the disconnection.
    // Before that, it is reported at once with the current state.
    int state = 0;
    {
        std::lock_guard<std::mutex> lock(Lock);
        if (Connected) {
            if (PendingError == 0) PendingError = error;
            return;
        }
        state = State;
    }
    Report(state, error);
}

void TPppdCall::HandleLine(std::string line) {
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    if (StartsWith(line, "Serial connection established")) {
        Report(dsDeviceConnected, 0);
    } else if (StartsWith(line, "Connect: ")) {
        Report(dsAllDevicesConnected, 0);
    } else if (Contains(line, "authentication succeeded")) {
        Report(dsAuthenticated, 0);
    } else if (Contains(line, "authentication failed") || Contains(line, "failed PAP authentication") ||
               Contains(line, "failed CHAP authentication")) {
        Fail(PppdAuthenticationFailed);
    } else if (StartsWith(line, "local ") && Contains(line, "IP address")) {
        const std::string address = IpAddressAfter(line, "IP address");
        std::lock_guard<std::mutex> lock(Lock);
        LocalIp = address;
    } else if (StartsWith(line, "remote IP address")) {
        const std::string address = IpAddressAfter(line, "IP address");
        if (address.empty()) return;
        {
            std::lock_guard<std::mutex> lock(Lock);
            RemoteIp = address;
        }
        // dsProjected is reported before Connected is set and dsConnected after it, so Projection
        // returns false until the link counts as up.
        Report(dsProjected, 0);
        {
            std::lock_guard<std::mutex> lock(Lock);
            Connected = true;
        }
        Report(dsConnected, 0);
    } else if (StartsWith(line, "Connect script failed")) {
        Fail(PppdConnectScriptFailed);
    } else if (StartsWith(line, "Modem hangup")) {
        Fail(PppdModemHangup);
    } else if (StartsWith(line, "LCP: timeout sending Config-Requests")) {
        Fail(PppdNegotiationFailed);
    } else if (Contains(line, " is locked by pid ") || StartsWith(line, "Failed to open ")) {
        Fail(PppdPortNotAvailable);
    } else if (StartsWith(line, "Connection terminated")) {
        int pending = 0;
        {
            std::lock_guard<std::mutex> lock(Lock);
            // Before the link was up the exit code tells more; it follows at once.
            if (!Connected) return;
            pending = PendingError;
        }
        // For example, after "Modem hangup" on a live link, the disconnection carries
        // PppdModemHangup.
        Report(dsDisconnected, pending);
    }
}

void TPppdCall::Feed(const char* data, std::size_t size) {
    // A line without an end is cut at this length rather than held without bound.
    constexpr std::size_t MaxLine = 4096;
    for (std::size_t i = 0; i < size; ++i) {
        // A line with no newline is cut into pieces. For 5000 bytes, the first 4096 are handled as
        // one line and the last 904 start the next.
        if (data[i] == '\n' || Partial.size() >= MaxLine) {
            HandleLine(std::exchange(Partial, {}));
            // The newline itself is never stored in Partial.
            if (data[i] == '\n') continue;
        }
        Partial += data[i];
    }
}

void TPppdCall::ReadOutput() {
    char buffer[4096];
    // Reading stops at EAGAIN or at end of file. At end of file Output is reset, which takes the
    // pipe out of the poll set.
    while (Output) {
        const ssize_t n = ::read(Output.Get(), buffer, sizeof buffer);
        if (n > 0) {
            Feed(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) Output.Reset();  // else EAGAIN: nothing more for now
            return;
        }
    }
}

void TPppdCall::Run() {
    Report(dsOpenPort, 0);
    Report(dsConnectDevice, 0);  // pppd runs the connect script first thing
    bool termSent = false;
    bool killSent = false;
    Clock::time_point killAt{};
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {WakeFd.Get(), POLLIN, 0};
        if (PidFd) fds[count++] = {PidFd.Get(), POLLIN, 0};
        if (Output) fds[count++] = {Output.Get(), POLLIN, 0};
        // Without a pidfd or a wake descriptor, look for the exit and a hang-up now and then.
        int timeout = PidFd && WakeFd ? -1 : 20;
        if (termSent && !killSent) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count();
            // The wait is clamped: a deadline already passed gives 0, and no single wait is longer
            // than 60 s.
            const int wait = static_cast<int>(std::clamp<long long>(left, 0, 60000));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        // A poll error other than EINTR leaves the loop, and pppd is still killed and reaped
        // below.
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;

        std::uint64_t wakes = 0;
        // Reading the eventfd resets its counter, so a single hang-up request does not keep poll
        // returning at once.
        [[maybe_unused]] const ssize_t got = ::read(WakeFd.Get(), &wakes, sizeof wakes);
        bool hangUp = false;
        {
            std::lock_guard<std::mutex> lock(Lock);
            hangUp = HangUpRequested;
        }
        // The whole process group: a stand-in or a connect script of pppd's goes with it.
        if (hangUp && !termSent) {
            ::kill(-Pid, SIGTERM);
            termSent = true;
            // With the default grace of 10000 ms, SIGKILL follows 10 s after SIGTERM if pppd is
            // still running.
            killAt = Clock::now() + Grace;
        }
        if (termSent && !killSent && Clock::now() >= killAt) {
            ::kill(-Pid, SIGKILL);
            killSent = true;
        }
        // The pipe is read on every pass, whichever descriptor woke the poll.
        ReadOutput();

        // Looked at without reaping, so that its process group cannot be another's when signalled.
        siginfo_t info{};
        // The loop ends only when pppd has exited or poll has failed.
        if (::waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == Pid) {
            break;
        }
    }
    // Output written just before the exit may still be in the pipe, and a last line without a
    // newline is handled too.
    ReadOutput();
    if (!Partial.empty()) HandleLine(std::exchange(Partial, {}));
    ::kill(-Pid, SIGKILL);  // whatever pppd left running in its group
    // The exit status from WaitForProcess drives Finish's error.
    Finish(WaitForProcess(Pid));
}

void TPppdCall::Finish(int status) {
    Output.Reset();
    if (!OptionsFile.empty()) ::unlink(OptionsFile.c_str());
    int state = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(Lock);
        if (Connected) {
            state = dsDisconnected;
            // Once connected, an error seen in the output takes precedence over the exit status.
            error = PendingError != 0 ? PendingError : ExitError(status, true);
        } else {
            state = State;
            // Before the link was up, the exit code decides Error even when a line had already
            // reported one. The notification for it goes out only if none had gone out before.
            error = ExitError(status, false);
        }
    }
    Report(state, error);
    // Done is set after the last report, so a waiter that sees it also sees the final state.
    Done = true;
    // WakeMainThread is called after Done is set, as RunMainThreadCallsUntil requires of whatever
    // makes its condition true.
    WakeMainThread();  // a destructor waiting on the main thread looks again
}

}  // namespace qx
