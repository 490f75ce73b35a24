#pragma once
// A program run by a test as a user runs it: started through the process-start helper, its standard
// output and error read until they close, its exit code taken.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProcessStart.h"

namespace qx::test {

struct TRun {
    int ExitCode = -1;
    std::string Out, Err;
};

inline int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads whatever the pipes have until both close; past the deadline the program is killed and the
// test fails.
inline void DrainOutput(pid_t pid, int out, int err, TRun& run, std::chrono::steady_clock::time_point deadline,
                        const std::string& what) {
    pollfd p[2]{{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* sink[2]{&run.Out, &run.Err};
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << what << " did not end";
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char block[4096];
            const ssize_t n = ::read(p[i].fd, block, sizeof block);
            if (n > 0) {
                sink[i]->append(block, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                p[i].fd = -1;
            }
        }
    }
}

// Starts args (the program first) with both output streams on pipes.
inline TStartedProcess StartWithPipes(std::vector<std::string> args, bool searchPath = false) {
    TProcessSetup setup;
    setup.Arguments = std::move(args);
    setup.SearchPath = searchPath;
    setup.Output = TChildStream::NewPipe();
    setup.Error = TChildStream::NewPipe();
    TStartedProcess started;
    if (StartProcess(setup, started) != 0) throw std::runtime_error("cannot start " + setup.Arguments[0]);
    return started;
}

// Runs args to their end, or kills the program after bound.
inline TRun RunProgram(std::vector<std::string> args, std::chrono::milliseconds bound, bool searchPath = false) {
    const std::string what = args.empty() ? std::string() : args[0];
    TStartedProcess started = StartWithPipes(std::move(args), searchPath);
    TRun run;
    DrainOutput(started.Pid, started.Output.Get(), started.Error.Get(), run, std::chrono::steady_clock::now() + bound,
                what);
    run.ExitCode = ExitCodeOf(WaitForProcess(started.Pid));
    return run;
}

}  // namespace qx::test
