#pragma once
// Host lookup and datagrams over POSIX sockets.

#include <netinet/in.h>

#include <optional>
#include <string>

#include "platform/Exceptions.h"

namespace qx {

// A socket call failed, or a host did not resolve.
class ESocketError : public Exception {
public:
    ESocketError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;
};

// First IPv4 address of host; none when it does not resolve. A name may wait on DNS.
std::optional<in_addr> LookupIPv4(const std::string& host);
// The same in dotted form; empty when it does not resolve.
std::string ResolveIPv4(const std::string& host);

// The machine's own IPv4 address: the first non-loopback interface that is up, else "127.0.0.1".
std::string LocalIPv4Address();

// One UDP socket that sends datagrams to any host and port.
class TUdpSender {
public:
    TUdpSender();
    ~TUdpSender();
    TUdpSender(const TUdpSender&) = delete;
    TUdpSender& operator=(const TUdpSender&) = delete;

    // Sends to an address already looked up, so that a send never waits on DNS. 0, or the errno.
    int Send(const in_addr& address, int port, const std::string& datagram) noexcept;

private:
    int Socket = -1;
};

}  // namespace qx
