#pragma once
// One run of pppd for one call: the process, started in a process group of its own with its messages
// on a pipe, and the thread that follows those messages, reports the call's states and, on a hang-up,
// stops the process (and kills it after a grace period). The options file of the call goes with it.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DialUpService.h"
#include "platform/FileDescriptor.h"

namespace qx {

class TPppdCall {
public:
    // Starts the program of arguments[0]; null when it cannot be started.
    static std::shared_ptr<TPppdCall> Start(TDialUpHandle handle, TDialUpNotify notify,
                                            const std::vector<std::string>& arguments,
                                            std::string optionsFile, std::chrono::milliseconds grace);
    TPppdCall(TDialUpHandle handle, TDialUpNotify notify, pid_t pid, TFileDescriptor output,
              std::string optionsFile, std::chrono::milliseconds grace);
    ~TPppdCall();
    TPppdCall(const TPppdCall&) = delete;
    TPppdCall& operator=(const TPppdCall&) = delete;

    // Starts following pppd's messages on a thread of its own.
    void Follow();
    void RequestHangUp();
    void Join();
    TDialUpStatus Status();
    // The link's addresses; false until it is up.
    bool Projection(TDialUpProjection& projection);

    const TDialUpHandle Handle;
    // Set once pppd is reaped and its last notification delivered; from then on the connection is gone.
    std::atomic<bool> Done{false};

private:
    void Run();
    void Feed(const char* data, std::size_t size);
    void HandleLine(std::string line);
    void Finish(int status);
    // Delivers a notification unless the caller hung up or the outcome was reported already.
    void Report(int state, int error);
    // A failure pppd reported: at once while dialling; with the disconnection once connected.
    void Fail(int error);
    void ReadOutput();

    const TDialUpNotify Notify;
    const pid_t Pid;
    TFileDescriptor Output;
    TFileDescriptor PidFd;
    TFileDescriptor WakeFd;
    const std::string OptionsFile;
    const std::chrono::milliseconds Grace;
    std::thread Monitor;
    std::string Partial;  // monitor thread only

    std::mutex Lock;
    int State = dsOpenPort;
    int Error = 0;
    int PendingError = 0;
    bool Connected = false;
    bool Reported = false;  // failure or disconnection delivered: nothing follows
    bool HangUpRequested = false;
    std::string LocalIp;
    std::string RemoteIp;
};

}  // namespace qx
