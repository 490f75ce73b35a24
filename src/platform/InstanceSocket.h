#pragma once
// One running collector per machine: the first instance binds an abstract Unix-domain socket and
// listens on it; a later start finds the name taken and hands its message to the running one.
// Anyone may connect to an abstract name, so both sides check the other's user.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace qx {

// What a later start found holding the name.
struct TInstanceHolder {
    bool Answers = false;    // it listens, so its user is known
    uid_t Uid = 0;           // the user it listens as
    bool Delivered = false;  // the message went out: only to a holder of our own user
};

class TInstanceSocket {
public:
    static constexpr std::size_t MaxMessageLength = 256;  // messages are short names
    static constexpr std::size_t MaxPendingPeers = 8;

    explicit TInstanceSocket(std::string name,
                             std::chrono::milliseconds peerTimeout = std::chrono::seconds(1));
    TInstanceSocket(const TInstanceSocket&) = delete;
    TInstanceSocket& operator=(const TInstanceSocket&) = delete;

    // Binds and listens; false when another process holds the name. Raises when no socket can be made.
    bool Acquire();
    // For the event loop: readable when a peer connects, a waiting peer sends, or one runs out of time.
    int Fd() const { return Poller.Get(); }
    // Serves what is ready and never waits. Peers of another user are closed unheard; a message is
    // complete when its peer closes, and goes to onMessage. A peer that stays silent for the peer
    // timeout, or sends more than MaxMessageLength, is dropped, and so is the oldest waiting one
    // when MaxPendingPeers wait.
    void AcceptMessages(const std::function<void(const std::string&)>& onMessage);

    // Connects to the holder of name without blocking and sends message when it runs as our user.
    static TInstanceHolder HandOver(const std::string& name, const std::string& message);

private:
    struct TPeer {
        std::uint64_t Id;
        TFileDescriptor Fd;
        std::chrono::steady_clock::time_point Deadline;
        std::string Received;
    };

    void AcceptWaiting();
    void ReadPeer(std::uint64_t id, const std::function<void(const std::string&)>& onMessage);
    void Watch(int fd, std::uint64_t id);
    void DropExpired();
    void ArmExpiry();

    std::string Name;
    std::chrono::milliseconds PeerTimeout;
    uid_t OwnerUid = 0;
    TFileDescriptor Listener;
    TFileDescriptor Poller;      // epoll over the listener, the expiry timer and the waiting peers
    TFileDescriptor Expiry;      // fires at the first waiting peer's deadline
    std::vector<TPeer> Pending;  // oldest first, so deadlines ascend
    std::uint64_t NextPeerId;
};

}  // namespace qx
