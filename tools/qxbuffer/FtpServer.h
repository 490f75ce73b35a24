#pragma once
// The buffer's FTP server: one user, one flat folder, the commands a collector uses (login, TYPE,
// SYST, PASV/PORT, NLST, RETR, DELE, QUIT, NOOP) and a few that common clients send first (PWD, CWD
// to the root, SIZE). One thread per control connection. Fault switches make it refuse deletions,
// stall or break off a retrieval, or send slowly, so that a collector's failure paths can be driven.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "qxbuffer/StopSignal.h"

namespace qx::buffer {

struct TFaults {
    bool RefuseDele = false;                  // DELE answers 550
    std::optional<std::uint64_t> StallAfter;  // a RETR sends this many bytes, then nothing, open
    std::optional<std::uint64_t> CloseAfter;  // a RETR sends this many bytes, then both connections close
    std::uint64_t BytesPerSecond = 0;         // RETR throttle; 0: full speed
};

struct TFtpSettings {
    std::string Address = "127.0.0.1";  // IPv4 address or host name to listen on
    int Port = 0;                       // 0: the system picks one
    std::string User;
    std::string Password;
    std::filesystem::path Dir;
    TFaults Faults;
    bool Verbose = false;  // the control exchange to stderr
};

class TFtpServer {
public:
    TFtpServer(TFtpSettings settings, const TStopSignal& stop);
    ~TFtpServer();
    TFtpServer(const TFtpServer&) = delete;
    TFtpServer& operator=(const TFtpServer&) = delete;

    // Binds and listens; raises std::runtime_error when that fails.
    void Listen();
    std::string BoundAddress() const;  // dotted IPv4
    int BoundPort() const;

    // Accepts clients until the stop signal is raised, then ends every session (421) and returns.
    void Run();

    static constexpr std::size_t MaxSessions = 128;

private:
    struct TSessionSlot {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };
    void Reap(bool all);

    TFtpSettings Settings;
    const TStopSignal& Stop;
    TFileDescriptor ListenFd;
    sockaddr_in Bound{};
    std::list<std::unique_ptr<TSessionSlot>> Sessions;
    std::mutex LogLock;
};

}  // namespace qx::buffer
