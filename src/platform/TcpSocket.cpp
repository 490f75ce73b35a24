/*
 * Thin wrappers over POSIX socket calls for a non-blocking IPv4 TCP endpoint. Calls that yield a
 * descriptor or a count return it, or -errno. Status calls return 0 or the errno. An interrupted
 * call is retried, or for a connect reported as still under way, and EWOULDBLOCK is folded into
 * EAGAIN so that callers test for one value.
 */
#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

std::optional<in_addr> ParseDottedIPv4(const std::string& text) {
    in_addr address{};
    // inet_pton returns 1 only for a valid dotted address; both 0 (bad text) and -1 give none.
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return address;
}

std::string DottedIPv4(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

int NewTcpSocket() {
    // The flags make the descriptor non-blocking and close-on-exec in the same call that creates
    // it, with no gap between the two steps.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // The errno is negated so that the caller can tell it from a descriptor, which is never
    // negative.
    return fd >= 0 ? fd : -errno;
}

int ListenOnPort(int fd, std::uint16_t port, int backlog) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    // Unlike NewTcpSocket, a failure here comes back as the positive errno, for example EADDRINUSE
    // when another socket holds the port.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
    if (::listen(fd, backlog) != 0) return errno;
    return 0;
}

int AcceptConnection(int listener, sockaddr_in& peer) {
    socklen_t length = sizeof peer;
    for (;;) {
        const int fd =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // A connection that died while waiting is no error of the listener.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // -EAGAIN is the single "none waits" answer, even on systems where EWOULDBLOCK has its own
        // value.
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

int StartConnect(int fd, const in_addr& address, std::uint16_t port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr = address;
    target.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) return 0;
    // An interrupted connect goes on in the background, so it is reported as under way and its
    // result is read later through ConnectOutcome.
    return errno == EINTR ? EINPROGRESS : errno;
}

int ConnectOutcome(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    // A zero timeout makes poll return at once. A writable socket means the connection attempt has
    // ended, either made or failed.
    const int ready = ::poll(&entry, 1, 0);
    if (ready < 0) return errno == EINTR ? EINPROGRESS : errno;
    if (ready == 0) return EINPROGRESS;
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the connect's result: 0 when the connection was made, otherwise an errno such
    // as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

std::size_t SendBufferSize(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size < 0) return 0;
    return static_cast<std::size_t>(size);
}

int PeerAddress(int fd, sockaddr_in& peer) {
    socklen_t length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? 0 : errno;
}

long ReceiveSome(int fd, void* buffer, std::size_t n) {
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, n, 0);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

long SendSome(int fd, const void* buffer, std::size_t n) {
    for (;;) {
        // With MSG_NOSIGNAL, a send to a peer that has closed returns -EPIPE instead of raising
        // SIGPIPE.
        const ssize_t sent = ::send(fd, buffer, n, MSG_NOSIGNAL);
        if (sent >= 0) return sent;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

int ShutdownSending(int fd) {
    return ::shutdown(fd, SHUT_WR) == 0 ? 0 : errno;
}

}  // namespace qx
