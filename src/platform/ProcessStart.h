#pragma once
// Starting a program as a child process. The child starts clean whatever the starting thread has set:
// no signal blocked, every signal's action the default, and no descriptor of ours besides the three
// standard ones the caller chooses.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace qx {

// What one standard stream of the child is.
struct TChildStream {
    enum TKind { Inherited, Null, Descriptor, Pipe, SameAsOutput };
    TKind Kind = Inherited;
    int Fd = -1;  // for Descriptor: ours, handed over as it is

    static TChildStream Inherit() { return {Inherited, -1}; }
    static TChildStream DevNull() { return {Null, -1}; }
    static TChildStream From(int fd) { return {Descriptor, fd}; }
    // A new pipe; our end comes back in TStartedProcess.
    static TChildStream NewPipe() { return {Pipe, -1}; }
    // Standard error only: wherever standard output goes.
    static TChildStream LikeOutput() { return {SameAsOutput, -1}; }
};

struct TProcessSetup {
    std::vector<std::string> Arguments;  // the program first
    bool SearchPath = false;             // a program name without "/" is looked for in PATH
    bool OwnProcessGroup = false;        // a group of its own, to signal it with its children
    TChildStream Input = TChildStream::DevNull();
    TChildStream Output = TChildStream::Inherit();
    TChildStream Error = TChildStream::Inherit();
};

struct TStartedProcess {
    pid_t Pid = -1;
    // Our ends of the pipes asked for, close-on-exec; empty for the other streams.
    TFileDescriptor Input;
    TFileDescriptor Output;
    TFileDescriptor Error;
};

// 0 with started filled in, or the errno of the failure (ENOENT: no such program).
int StartProcess(const TProcessSetup& setup, TStartedProcess& started);

// Waits for the child to end and reaps it: its wait status, or -1 when it is no child to wait for.
int WaitForProcess(pid_t pid);

}  // namespace qx
