#include "platform/InstanceSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/Exceptions.h"

namespace qx {

namespace {

// Messages are short names; anything longer is not ours.
constexpr std::size_t MaxMessageLength = 256;
constexpr int PeerTimeoutMs = 200;

socklen_t AbstractAddress(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Leading zero byte: the abstract namespace, which leaves no file behind after a crash.
    const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

TInstanceSocket::TInstanceSocket(std::string name) : Name(std::move(name)) {}

TInstanceSocket::~TInstanceSocket() {
    if (ListenFd >= 0) close(ListenFd);
}

bool TInstanceSocket::Acquire() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw Exception(std::string("Cannot create the instance socket: ") + std::strerror(errno));
    sockaddr_un address;
    const socklen_t length = AbstractAddress(Name, address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return false;
    }
    ListenFd = fd;
    return true;
}

void TInstanceSocket::AcceptMessages(const std::function<void(const std::string&)>& onMessage) {
    for (;;) {
        const int peer = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string message;
        char buffer[MaxMessageLength];
        pollfd p{peer, POLLIN, 0};
        while (message.size() < MaxMessageLength && poll(&p, 1, PeerTimeoutMs) > 0) {
            const ssize_t got = read(peer, buffer, sizeof buffer);
            if (got <= 0) break;
            message.append(buffer, static_cast<std::size_t>(got));
        }
        close(peer);
        if (!message.empty() && message.size() <= MaxMessageLength) onMessage(message);
    }
}

bool TInstanceSocket::Send(const std::string& name, const std::string& message) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address;
    const socklen_t length = AbstractAddress(name, address);
    bool sent = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    close(fd);
    return sent;
}

}  // namespace qx
