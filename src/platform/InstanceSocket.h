#pragma once
// One running collector per machine: the first instance binds an abstract Unix-domain socket and
// listens on it; a later start finds the name taken and hands its message to the running one.

#include <functional>
#include <string>

namespace qx {

class TInstanceSocket {
public:
    explicit TInstanceSocket(std::string name);
    ~TInstanceSocket();
    TInstanceSocket(const TInstanceSocket&) = delete;
    TInstanceSocket& operator=(const TInstanceSocket&) = delete;

    // Binds and listens; false when another process holds the name. Raises when no socket can be made.
    bool Acquire();
    // For the event loop: readable when a later instance connects.
    int Fd() const { return ListenFd; }
    // Accepts every waiting connection and hands each complete message to onMessage. Never blocks
    // for long: a peer that sends nothing within a short time is dropped.
    void AcceptMessages(const std::function<void(const std::string&)>& onMessage);

    // Connects to the running instance and sends message; whether it was delivered.
    static bool Send(const std::string& name, const std::string& message);

private:
    std::string Name;
    int ListenFd = -1;
};

}  // namespace qx
