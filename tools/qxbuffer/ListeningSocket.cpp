/*
 * Resolves an IPv4 address or host name, binds a TCP socket with SO_REUSEADDR to the first result
 * at the requested port, listens, and reads the actual address back with getsockname. With port 0
 * the caller learns the port the system chose.
 */
#include "qxbuffer/ListeningSocket.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qx::buffer {

TFileDescriptor ListenOn(const std::string& address, int port, int backlog, sockaddr_in& bound) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string where = address + ":" + std::to_string(port);
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error("cannot resolve " + address);
    }
    // Only the first result is used. Its address is copied out before freeaddrinfo releases the
    // list, and the port is set afterwards because getaddrinfo was given no service.
    sockaddr_in target = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    target.sin_port = htons(static_cast<std::uint16_t>(port));

    TFileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    socklen_t length = sizeof bound;
    if (!listener || ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        ::listen(listener.Get(), backlog) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throw std::runtime_error("cannot listen on " + where + ": " + std::strerror(errno));
    }
    return listener;
}

}  // namespace qx::buffer
