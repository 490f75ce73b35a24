/*
 * Checks that StartProcess launches programs with no blocked or ignored signals and no inherited
 * stray descriptor, sends their standard streams where the setup says, and honours the
 * process-group and PATH options. RunToEnd attaches a pipe to the program's output, starts it,
 * drains that pipe with ReadAll until end-of-file, and only then reaps it with WaitForProcess. The
 * signal checks parse the hex masks in /proc/self/status, printed by cat running as the child.
 */
#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace qx {
namespace {

// Reads until end-of-file, retrying only reads interrupted by a signal; any other failed read
// returns what was gathered so far.
std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

// Runs the program to its end: its output, and its exit code in exitCode.
std::string RunToEnd(TProcessSetup setup, int& exitCode) {
    setup.Output = TChildStream::NewPipe();
    TStartedProcess started;
    EXPECT_EQ(StartProcess(setup, started), 0) << setup.Arguments[0];
    // A failed start leaves no positive Pid, so this returns empty output and leaves exitCode
    // untouched, still holding the caller's -1.
    if (started.Pid <= 0) return {};
    const std::string output = ReadAll(started.Output.Get());
    const int status = WaitForProcess(started.Pid);
    // A child killed by a signal reports -1 rather than an exit code.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

// A signal set line of /proc/PID/status ("SigBlk:\t0000000000004000") as a number.
std::uint64_t SignalSet(const std::string& status, const std::string& name) {
    // The leading newline keeps a longer name ending in the same letters from matching.
    const std::size_t at = status.find("\n" + name + ":");
    // A missing line yields all bits set, so a check that expects zero fails instead of passing.
    if (at == std::string::npos) return ~std::uint64_t{0};
    // The offset skips the newline, the name and the colon, and strtoull skips the tab;
    // "\nSigBlk:\t0000000000004000" parses as 0x4000.
    return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
}

// Signal N is bit N-1 of these masks, so signal 1 is bit 0.
std::uint64_t Bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

// The collector blocks its stop signals and ignores others on the threads that start programs; the
// programs must not inherit that, nor a descriptor someone opened without close-on-exec.
TEST(ProcessStart, TheChildStartsWithNoBlockedOrIgnoredSignalAndNoStrayDescriptor) {
    // Blocks SIGTERM and SIGHUP on this thread only; the child must still start with an empty
    // mask.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction {};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previousAction), 0);
    // Gives the lowest free descriptor at or above 200, without FD_CLOEXEC, so a plain exec would
    // keep it open.
    const int stray = ::fcntl(STDERR_FILENO, F_DUPFD, 200);  // no close-on-exec
    ASSERT_GE(stray, 200);

    TProcessSetup status;
    status.Arguments = {"/bin/cat", "/proc/self/status"};
    int exitCode = -1;
    const std::string text = RunToEnd(status, exitCode);
    TProcessSetup link;
    // readlink fails on the child's /proc/self/fd/N when N is not open there, so a nonzero exit
    // and no output mean the descriptor was closed.
    link.Arguments = {"/usr/bin/readlink", "/proc/self/fd/" + std::to_string(stray)};
    int linkExit = -1;
    const std::string linked = RunToEnd(link, linkExit);

    ::close(stray);
    ::sigaction(SIGUSR1, &previousAction, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    // The mask, handler and descriptor are restored before any expectation is checked.
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(SignalSet(text, "SigBlk"), 0u) << text;
    // Only the bit this test set to ignored is checked.
    EXPECT_EQ(SignalSet(text, "SigIgn") & Bit(SIGUSR1), 0u) << text;
    EXPECT_NE(linkExit, 0) << "descriptor " << stray << " reached the child as " << linked;
    EXPECT_EQ(linked, "");
}

TEST(ProcessStart, StreamsGoWhereTheCallerSays) {
    TProcessSetup setup;
    // The shell copies its input to its output, writes one line to error, then exits with 3.
    setup.Arguments = {"/bin/sh", "-c", "cat; echo to-error >&2; exit 3"};
    setup.Input = TChildStream::NewPipe();
    setup.Output = TChildStream::NewPipe();
    // Error shares the output pipe, so both lines arrive in one stream and no separate error end
    // is returned.
    setup.Error = TChildStream::LikeOutput();
    TStartedProcess started;
    ASSERT_EQ(StartProcess(setup, started), 0);
    EXPECT_FALSE(started.Error);
    // Our ends do not leak into programs started later either.
    for (const TFileDescriptor* end : {&started.Input, &started.Output}) {
        ASSERT_TRUE(*end);
        EXPECT_NE(::fcntl(end->Get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    ASSERT_EQ(::write(started.Input.Get(), "to-output\n", 10), 10);
    // Closing our write end gives cat end-of-file; without it the script never finishes and
    // ReadAll blocks.
    started.Input.Reset();
    EXPECT_EQ(ReadAll(started.Output.Get()), "to-output\nto-error\n");
    const int status = WaitForProcess(started.Pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The first wait already reaped the child, so waiting again on the same pid returns -1.
    EXPECT_EQ(WaitForProcess(started.Pid), -1) << "reaped once only";

    // Standard input defaults to /dev/null: a reader sees its end at once.
    TProcessSetup reader;
    reader.Arguments = {"/bin/cat"};
    int exitCode = -1;
    EXPECT_EQ(RunToEnd(reader, exitCode), "");
    EXPECT_EQ(exitCode, 0);
}

TEST(ProcessStart, AProcessGroupOfItsOwnAndThePathLookUp) {
    TProcessSetup grouped;
    // ps prints the shell's process group and echo its pid; equal numbers mean the shell leads its
    // own group.
    grouped.Arguments = {"/bin/sh", "-c", "ps -o pgid= -p $$; echo $$"};
    grouped.OwnProcessGroup = true;
    int exitCode = -1;
    const std::string text = RunToEnd(grouped, exitCode);
    const std::size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos) << text;
    EXPECT_EQ(std::atoi(text.c_str()), std::atoi(text.c_str() + newline + 1)) << text;
    EXPECT_NE(std::atoi(text.c_str()), ::getpgrp());

    TProcessSetup searched;
    searched.Arguments = {"true"};
    TStartedProcess started;
    // A bare name fails to start without SearchPath.
    EXPECT_NE(StartProcess(searched, started), 0) << "no PATH look-up unless asked for";
    searched.SearchPath = true;
    EXPECT_EQ(RunToEnd(searched, exitCode), "");
    EXPECT_EQ(exitCode, 0);

    TProcessSetup missing;
    missing.Arguments = {"/nonexistent/program"};
    // The exec failure comes back from StartProcess as ENOENT with Pid -1, not as a child exit
    // code.
    EXPECT_EQ(StartProcess(missing, started), ENOENT);
    EXPECT_EQ(started.Pid, -1);
}

}  // namespace
}  // namespace qx
