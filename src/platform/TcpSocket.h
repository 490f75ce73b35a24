#pragma once
// The steps of a non-blocking TCP endpoint over POSIX sockets: every socket is close-on-exec (pppd and
// other children must not inherit a link), never raises SIGPIPE, and never waits in a call.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qx {

// A dotted IPv4 address ("a.b.c.d", decimal, nothing else); none for any other text.
std::optional<in_addr> ParseDottedIPv4(const std::string& text);
std::string DottedIPv4(const in_addr& address);

// A new non-blocking, close-on-exec IPv4 stream socket, or -errno.
int NewTcpSocket();
// Binds to every local address at port (reusable at once after a close) and listens. 0, or the errno.
int ListenOnPort(int fd, std::uint16_t port, int backlog);
// Takes one waiting connection (non-blocking, close-on-exec) and its peer. The descriptor, or -errno
// (-EAGAIN when none waits).
int AcceptConnection(int listener, sockaddr_in& peer);
// Starts a connection. 0 when made at once, EINPROGRESS while under way, else the errno.
int StartConnect(int fd, const in_addr& address, std::uint16_t port);
// The outcome of a connection that was under way: 0 made, EINPROGRESS still under way, else the errno.
int ConnectOutcome(int fd);
// The kernel's send buffer size, or 0 when it cannot be read.
std::size_t SendBufferSize(int fd);
int PeerAddress(int fd, sockaddr_in& peer);

// One receive or send that never waits: the count (0 = the peer ended its stream, receive only), or
// -errno (-EAGAIN when the socket is not ready).
long ReceiveSome(int fd, void* buffer, std::size_t n);
long SendSome(int fd, const void* buffer, std::size_t n);
// Ends our sending half (the peer reads the end of the stream). 0, or the errno.
int ShutdownSending(int fd);

}  // namespace qx
