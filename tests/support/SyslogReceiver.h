#pragma once
// A real syslog receiver on a loopback UDP port, for the log handler's copies of each line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qx::test {

class SyslogReceiver {
public:
    SyslogReceiver() {
        Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
        timeval timeout{5, 0};
        ::setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~SyslogReceiver() { ::close(Socket); }
    SyslogReceiver(const SyslogReceiver&) = delete;
    SyslogReceiver& operator=(const SyslogReceiver&) = delete;

    // The next datagram, or "<none>" after five seconds.
    std::string Receive() {
        char buffer[4096];
        const ssize_t n = ::recv(Socket, buffer, sizeof buffer, 0);
        return n < 0 ? "<none>" : std::string(buffer, static_cast<std::size_t>(n));
    }
    // Nothing is waiting.
    bool Quiet() {
        char buffer[16];
        return ::recv(Socket, buffer, sizeof buffer, MSG_DONTWAIT) < 0;
    }
    // Every datagram received so far, without waiting.
    std::vector<std::string> Drain() {
        std::vector<std::string> datagrams;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(Socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) break;
            datagrams.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return datagrams;
    }

    int Socket = -1;
    int Port = 0;
};

}  // namespace qx::test
