#pragma once
// A raw SMTP client for the collector's tests: whatever bytes a test wants, and the server's replies
// line by line, each wait bounded so a server that never answers fails the test instead of hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace qx::test {

class SMTPPeer {
  public:
    explicit SMTPPeer(int port) {
        Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Close();
    }
    ~SMTPPeer() { Close(); }
    SMTPPeer(const SMTPPeer&) = delete;
    SMTPPeer& operator=(const SMTPPeer&) = delete;

    bool Connected() const { return Socket >= 0; }
    void Close() {
        if (Socket >= 0) ::close(Socket);
        Socket = -1;
    }
    // Half-closes: the server sees the end of the stream.
    void ShutdownWrite() { ::shutdown(Socket, SHUT_WR); }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(Socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    bool SendLine(const std::string& line) { return Send(line + "\r\n"); }

    // One line without CR LF; "<closed>" when the server hung up, "<timeout>" after waitMs.
    std::string Line(int waitMs = 20000) {
        for (;;) {
            const std::size_t end = Buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = Buffer.substr(0, end);
                Buffer.erase(0, end + 2);
                return line;
            }
            pollfd ready{Socket, POLLIN, 0};
            if (::poll(&ready, 1, waitMs) <= 0) return "<timeout>";
            char chunk[4096];
            const ssize_t received = ::recv(Socket, chunk, sizeof chunk, 0);
            if (received <= 0) return "<closed>";
            Buffer.append(chunk, static_cast<std::size_t>(received));
        }
    }
    // A whole reply: its lines joined by "\n" (EHLO's three lines, for one).
    std::string Reply(int waitMs = 20000) {
        std::string reply;
        for (;;) {
            const std::string line = Line(waitMs);
            reply += line;
            if (line.size() < 4 || line[3] != '-') return reply;
            reply += "\n";
        }
    }
    // Sends a line and gives the reply to it.
    std::string Command(const std::string& line) {
        SendLine(line);
        return Reply();
    }
    // Whether the server has closed the connection (after reading what is left).
    bool ClosedByServer(int waitMs = 20000) {
        for (;;) {
            const std::string line = Line(waitMs);
            if (line == "<closed>") return true;
            if (line == "<timeout>") return false;
        }
    }

    int Socket = -1;

  private:
    std::string Buffer;
};

// A listening socket on every local address and a free port, as another mail server would hold it:
// IPv6 and IPv4 together where the machine has IPv6. The socket, and the port in port; -1 on failure.
inline int HoldPort(int& port) {
    int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (holder >= 0) {
        const int off = 0;
        ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        length = sizeof *v6;
    } else {
        holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *v4;
    }
    if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(holder, 1) != 0) {
        if (holder >= 0) ::close(holder);
        return -1;
    }
    length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return holder;
}

}  // namespace qx::test
