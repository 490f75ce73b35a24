#pragma once
// The SMTP listener: every local address on one port, a thread per session, at most MaxSessions of
// them (554 for the next). A port that cannot be bound is retried every 10 seconds. Stopping wakes
// the listener and every session at once and joins their threads.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "collection/uSMTPSession.h"
#include "platform/FileDescriptor.h"

namespace qx {

constexpr int SMTPMaxSessions = 50;
constexpr int SMTPBindRetryMs = 10000;

class TSMTPServerDecoder {
  public:
    TSMTPServerDecoder();
    ~TSMTPServerDecoder();
    TSMTPServerDecoder(const TSMTPServerDecoder&) = delete;
    TSMTPServerDecoder& operator=(const TSMTPServerDecoder&) = delete;

    // Starts the listener thread, which binds the port (retrying) and serves. Settings and handlers
    // are read by the sessions from then on: change them only while stopped.
    void Start();
    // Stops listening, ends every session and waits for all their threads.
    void Stop();
    bool Listening() const;

    // 0 asks the system for a free port; BoundPort then tells which (0 while not bound).
    std::uint16_t Port() const { return FPort.load(); }
    // Stops a listening server, changes the port and starts listening again.
    void SetPort(std::uint16_t port);
    std::uint16_t BoundPort() const { return FBoundPort.load(); }
    int MaxSessions = SMTPMaxSessions;
    int BindRetryMs = SMTPBindRetryMs;
    TSMTPSettings Settings;
    TSMTPHandlers Handlers;

    // Open sessions now.
    int SessionCount() const;

  private:
    struct TSessionThread {
        std::thread Thread;
        std::atomic<bool> Done{false};
    };

    // Serves on listener, binding first (and again every BindRetryMs) while it is not valid.
    void Listen(TFileDescriptor listener);
    // Start and Stop with ControlLock held.
    void StartLocked();
    void StopLocked();
    // A listening socket on every local address; invalid with errno set when it cannot be bound.
    TFileDescriptor Bind();
    void Accept(int listener);
    // Joins the threads of sessions that have ended; the lock is held.
    void ReapFinished();

    // Start, Stop and SetPort may come from different threads (the collector's and the controller's).
    std::mutex ControlLock;
    std::atomic<std::uint16_t> FPort{25};
    TFileDescriptor StopEvent;
    std::thread Listener;
    std::atomic<bool> Running{false};
    std::atomic<std::uint16_t> FBoundPort{0};
    mutable std::mutex SessionsLock;
    std::list<std::unique_ptr<TSessionThread>> Sessions;
};

}  // namespace qx
