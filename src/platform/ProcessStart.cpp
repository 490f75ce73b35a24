#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qx {
namespace {

// The spawn's attributes and file actions, released on every path.
class TSpawnPlan {
public:
    TSpawnPlan() {
        posix_spawnattr_init(&Attributes);
        posix_spawn_file_actions_init(&Actions);
    }
    ~TSpawnPlan() {
        posix_spawn_file_actions_destroy(&Actions);
        posix_spawnattr_destroy(&Attributes);
    }
    TSpawnPlan(const TSpawnPlan&) = delete;
    TSpawnPlan& operator=(const TSpawnPlan&) = delete;

    posix_spawnattr_t Attributes;
    posix_spawn_file_actions_t Actions;
};

// Plans standard stream target of the child; the child's end of a new pipe goes to childEnd, ours to
// ourEnd. 0 or an errno.
int PlanStream(TSpawnPlan& plan, const TChildStream& stream, int target, int outputTarget,
               TFileDescriptor& childEnd, TFileDescriptor& ourEnd) {
    switch (stream.Kind) {
        case TChildStream::Inherited:
            return 0;
        case TChildStream::Null:
            return posix_spawn_file_actions_addopen(&plan.Actions, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        case TChildStream::Descriptor:
            return posix_spawn_file_actions_adddup2(&plan.Actions, stream.Fd, target);
        case TChildStream::SameAsOutput:
            return posix_spawn_file_actions_adddup2(&plan.Actions, outputTarget, target);
        case TChildStream::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
            // The child reads its standard input from the read end and writes the others.
            childEnd.Reset(target == 0 ? ends[0] : ends[1]);
            ourEnd.Reset(target == 0 ? ends[1] : ends[0]);
            return posix_spawn_file_actions_adddup2(&plan.Actions, childEnd.Get(), target);
        }
    }
    return EINVAL;
}

}  // namespace

int StartProcess(const TProcessSetup& setup, TStartedProcess& started) {
    started = TStartedProcess();
    if (setup.Arguments.empty()) return EINVAL;
    TSpawnPlan plan;

    // Blocked and handled signals are the parent's business; the program gets the defaults.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (setup.OwnProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&plan.Attributes, 0);
    }
    posix_spawnattr_setsigmask(&plan.Attributes, &none);
    posix_spawnattr_setsigdefault(&plan.Attributes, &all);
    posix_spawnattr_setflags(&plan.Attributes, flags);

    TFileDescriptor childEnds[3];
    TFileDescriptor ourEnds[3];
    const TChildStream* streams[3] = {&setup.Input, &setup.Output, &setup.Error};
    for (int target = 0; target < 3; ++target) {
        if (const int error =
                PlanStream(plan, *streams[target], target, 1, childEnds[target], ourEnds[target]);
            error != 0)
            return error;
    }
    // A descriptor someone opened without close-on-exec (a library, another thread) stays ours.
    if (const int error = posix_spawn_file_actions_addclosefrom_np(&plan.Actions, 3); error != 0)
        return error;

    std::vector<char*> argv;
    for (const std::string& argument : setup.Arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error =
        setup.SearchPath
            ? ::posix_spawnp(&pid, argv[0], &plan.Actions, &plan.Attributes, argv.data(), environ)
            : ::posix_spawn(&pid, argv[0], &plan.Actions, &plan.Attributes, argv.data(), environ);
    if (error != 0) return error;
    started.Pid = pid;
    started.Input = std::move(ourEnds[0]);
    started.Output = std::move(ourEnds[1]);
    started.Error = std::move(ourEnds[2]);
    return 0;
}

int WaitForProcess(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace qx
