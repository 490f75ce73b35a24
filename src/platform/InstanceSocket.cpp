/*
 * Keeps one process listening on an abstract Unix socket and gathers short messages from later
 * starts without blocking. Acquire builds an epoll set over the listener and a timerfd. Each
 * AcceptMessages call reads ready peers, accepts new ones, drops those past their deadline and
 * rearms the timer for the front peer. HandOver is the other side: it connects, checks the
 * listener's user and sends once.
 */
#include "platform/InstanceSocket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/Exceptions.h"

namespace qx {

namespace {

// Tags 0 and 1 mark the listener and the timer, so peer ids start at 2 and only grow.
constexpr std::uint64_t ListenerId = 0;
constexpr std::uint64_t ExpiryId = 1;
constexpr std::uint64_t FirstPeerId = 2;
constexpr int ListenBacklog = 64;
// A flood of connections must not keep the loop from its other sources: the rest wait for the next turn.
constexpr int MaxAcceptsPerCall = 32;
// A holder that has bound the name but not yet listens (a collector starting at the same moment), or
// whose backlog is full, is asked again for about a second.
constexpr int HandOverAttempts = 10;
constexpr std::chrono::milliseconds HandOverRetryDelay{100};

// The returned length covers only the zero byte and the name, because an abstract name is matched
// over exactly that length, not up to a NUL.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Leading zero byte: the abstract namespace, which leaves no file behind after a crash.
    const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// The user of the process at the other end (as it connected or listened); false when unknown.
bool PeerUid(int fd, uid_t& uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    uid = credentials.uid;
    return true;
}

[[noreturn]] void RaiseSocketError(const char* what) {
    throw Exception(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

TInstanceSocket::TInstanceSocket(std::string name, std::chrono::milliseconds peerTimeout)
    : Name(std::move(name)), PeerTimeout(peerTimeout), NextPeerId(FirstPeerId) {}

bool TInstanceSocket::Acquire() {
    TFileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) RaiseSocketError("Cannot create the instance socket");
    sockaddr_un address;
    const socklen_t length = AbstractAddress(Name, address);
    // A bind failure means the name is taken; bind and listen failures both give false rather than
    // raising.
    if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener.Get(), ListenBacklog) != 0) {
        return false;
    }
    // If either raise happens here, the local listener closes on unwinding. It moves into its
    // member only after both descriptors exist.
    Poller.Reset(epoll_create1(EPOLL_CLOEXEC));
    if (!Poller) RaiseSocketError("Cannot watch the instance socket");
    Expiry.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!Expiry) RaiseSocketError("Cannot watch the instance socket");
    Listener = std::move(listener);
    Watch(Listener.Get(), ListenerId);
    Watch(Expiry.Get(), ExpiryId);
    OwnerUid = geteuid();
    return true;
}

void TInstanceSocket::Watch(int fd, std::uint64_t id) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (epoll_ctl(Poller.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        RaiseSocketError("Cannot watch the instance socket");
    }
}

void TInstanceSocket::AcceptMessages(const std::function<void(const std::string&)>& onMessage) {
    // Room for the listener, the timer and every pending peer. The zero timeout makes epoll_wait
    // return at once.
    epoll_event events[MaxPendingPeers + 2];
    const int ready = epoll_wait(Poller.Get(), events, static_cast<int>(std::size(events)), 0);
    bool connecting = false;
    for (int i = 0; i < ready; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == ListenerId) {
            connecting = true;
        } else if (id == ExpiryId) {
            std::uint64_t expirations = 0;
            // The read only clears the timer's readiness; DropExpired below removes expired peers
            // whatever the count.
            [[maybe_unused]] const ssize_t got = read(Expiry.Get(), &expirations, sizeof expirations);
        } else {
            ReadPeer(id, onMessage);
        }
    }
    // Expiry and rearming come last, so the timer reflects every peer added or removed in this
    // turn.
    if (connecting) AcceptWaiting();
    DropExpired();
    ArmExpiry();
}

void TInstanceSocket::AcceptWaiting() {
    for (int i = 0; i < MaxAcceptsPerCall; ++i) {
        // Any accept4 failure ends the batch. Connections left in the backlog keep the
        // level-triggered listener readable for the next call.
        TFileDescriptor peer(accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!peer) return;
        uid_t uid = 0;
        if (!PeerUid(peer.Get(), uid) || uid != OwnerUid) continue;  // closed unheard
        if (Pending.size() == MaxPendingPeers) Pending.erase(Pending.begin());
        const std::uint64_t id = NextPeerId++;
        Watch(peer.Get(), id);
        Pending.push_back({id, std::move(peer), std::chrono::steady_clock::now() + PeerTimeout, {}});
    }
}

void TInstanceSocket::ReadPeer(std::uint64_t id, const std::function<void(const std::string&)>& onMessage) {
    const auto peer =
        std::find_if(Pending.begin(), Pending.end(), [id](const TPeer& p) { return p.Id == id; });
    if (peer == Pending.end()) return;  // dropped earlier in this turn
    // One byte beyond the limit lets a single recv show an overlong message: 257 bytes received
    // means more than 256 were sent.
    char buffer[MaxMessageLength + 1];
    for (;;) {
        const ssize_t got = recv(peer->Fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            peer->Received.append(buffer, static_cast<std::size_t>(got));
            if (peer->Received.size() > MaxMessageLength) break;  // not one of ours
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more to come
        // A zero read is the peer's orderly close, the only point where a message is complete. An
        // empty one is dropped silently.
        if (got == 0) {
            const std::string message = std::move(peer->Received);
            Pending.erase(peer);
            if (!message.empty()) onMessage(message);
            return;
        }
        break;
    }
    Pending.erase(peer);
}

void TInstanceSocket::DropExpired() {
    const auto now = std::chrono::steady_clock::now();
    // Deadlines ascend, so the expired peers form a prefix that one range erase removes.
    const auto firstLive =
        std::find_if(Pending.begin(), Pending.end(), [now](const TPeer& p) { return p.Deadline > now; });
    Pending.erase(Pending.begin(), firstLive);
}

void TInstanceSocket::ArmExpiry() {
    itimerspec when{};  // all zero disarms
    if (!Pending.empty()) {
        // At least 1 ms, because an all-zero itimerspec would disarm the timer instead of firing
        // for a deadline already past.
        const auto wait = std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       Pending.front().Deadline - std::chrono::steady_clock::now()),
                                   std::chrono::nanoseconds(std::chrono::milliseconds(1)));
        when.it_value.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    }
    timerfd_settime(Expiry.Get(), 0, &when, nullptr);
}

TInstanceHolder TInstanceSocket::HandOver(const std::string& name, const std::string& message) {
    TInstanceHolder holder;
    sockaddr_un address;
    const socklen_t length = AbstractAddress(name, address);
    for (int attempt = 0; attempt < HandOverAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(HandOverRetryDelay);
        TFileDescriptor fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return holder;
        if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
            // Only a refused connect or a full backlog is retried. Any other error, or running out
            // of attempts, returns with Answers false.
            if (errno == ECONNREFUSED || errno == EAGAIN) continue;
            return holder;
        }
        if (!PeerUid(fd.Get(), holder.Uid)) return holder;
        holder.Answers = true;
        // The message is sent only to a holder of our effective user. It counts as delivered only
        // when one send takes all of it, and the close on return ends it for the reader.
        holder.Delivered = holder.Uid == geteuid() &&
                           send(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                               static_cast<ssize_t>(message.size());
        return holder;
    }
    return holder;
}

}  // namespace qx
