/*
 * Carries an SMTP conversation over one non-blocking IPv4 socket. Connect resolves the host and
 * waits for the connection. Command and SendRaw write whole lines, ReadLine buffers received bytes
 * in Input and splits them at line feeds, and ReadReply joins the lines of one reply. Every wait
 * goes through Wait, which polls the socket together with the stop signal: a raised stop ends any
 * step with ESmtpStopped, and a silent peer ends it with ESmtpConnectionError after Timeout.
 */
#include "qxbuffer/SmtpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/Network.h"

namespace qx::buffer {

TSmtpConnection::TSmtpConnection(const TStopSignal& stop, std::chrono::milliseconds timeout, TLog log)
    : Stop(stop), Timeout(timeout), Log(std::move(log)) {}

// The deadline is fixed once per call, so retries after EINTR wait only for what is left. With
// limited false the poll has no time limit, and only readiness or the stop signal ends it.
void TSmtpConnection::Wait(short events, bool limited, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        int left = -1;
        if (limited) {
            // Clamped at 0: a passed deadline then gives a poll that returns at once, not a
            // negative timeout, which poll would treat as no limit.
            left = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count()));
        }
        pollfd p[2]{{Socket.Get(), events, 0}, {Stop.Handle(), POLLIN, 0}};
        const int n = ::poll(p, 2, left);
        if (n < 0 && errno == EINTR) continue;
        // Checked before the timeout, so a stop raised while the socket stays quiet is reported as
        // stopped.
        if (p[1].revents != 0) throw ESmtpStopped();
        if (n == 0) {
            throw ESmtpConnectionError(std::string("no ") + what + " within " +
                                       std::to_string(Timeout.count()) + " ms");
        }
        return;  // ready, or an error that the following call reports
    }
}

void TSmtpConnection::Connect(const std::string& host, int port) {
    const std::string where = host + ":" + std::to_string(port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const std::string resolved = ResolveIPv4(host);
    if (resolved.empty() || ::inet_pton(AF_INET, resolved.c_str(), &address.sin_addr) != 1) {
        throw ESmtpConnectionError("cannot resolve " + host);
    }
    // Bytes left from an earlier connection would otherwise be read as replies on the new one.
    Input.clear();
    Socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!Socket) throw ESmtpConnectionError(std::string("cannot create a socket: ") + std::strerror(errno));
    int error = 0;
    if (::connect(Socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        // EINTR from a non-blocking connect leaves the attempt running, so it is treated like
        // EINPROGRESS: wait for writability, then read the outcome from SO_ERROR.
        if (error == EINPROGRESS || error == EINTR) {
            Wait(POLLOUT, true, "connection");
            socklen_t length = sizeof error;
            if (::getsockopt(Socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
    }
    if (error != 0) throw ESmtpConnectionError("cannot connect to " + where + ": " + std::strerror(error));
    // Commands are short single writes: without this each one waits for the delayed ACK of the last.
    const int on = 1;
    ::setsockopt(Socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Log("connected to " + where);
}

void TSmtpConnection::SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(Socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Wait(POLLOUT, true, "room to send");
        } else {
            throw ESmtpConnectionError(std::string("connection lost while sending: ") + std::strerror(errno));
        }
    }
}

// A non-empty shown replaces the line in the log only; the peer always gets line itself, followed
// by CR LF.
void TSmtpConnection::Command(const std::string& line, const std::string& shown) {
    Log("> " + (shown.empty() ? line : shown));
    SendRaw(line + "\r\n");
}

// One line without its line end (CR LF, or a bare LF); false when the peer has closed.
bool TSmtpConnection::ReadLine(std::string& line) {
    for (;;) {
        const std::size_t end = Input.find('\n');
        if (end != std::string::npos) {
            // Bytes after the line feed stay in Input, so one recv that holds two replies serves
            // both.
            line.assign(Input, 0, end);
            Input.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // Checked only while no line feed has come, so Input may pass MaxReplyLine by up to one
        // block before this throws.
        if (Input.size() > MaxReplyLine) throw ESmtpConnectionError("a reply line longer than 4096 bytes");
        Wait(POLLIN, true, "reply");
        char block[4096];
        const ssize_t n = ::recv(Socket.Get(), block, sizeof block, 0);
        // A spurious wakeup after poll just goes back through Wait.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) throw ESmtpConnectionError(std::string("connection lost: ") + std::strerror(errno));
        if (n == 0) return false;
        Input.append(block, static_cast<std::size_t>(n));
    }
}

// A reply is one or more lines "ddd-text", the last one "ddd text" (or "ddd" alone), all of one code.
TSmtpReply TSmtpConnection::ReadReply() {
    // Example: "250-first" then "250 second" gives Code 250 and Text "first / second"; a bare
    // "354" gives Code 354 and empty Text.
    TSmtpReply reply;
    std::string line;
    for (int count = 0; count < MaxReplyLines; ++count) {
        if (!ReadLine(line)) throw ESmtpConnectionError("connection closed by the receiver");
        Log("< " + line);
        const bool coded = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, [](char c) {
                               return std::isdigit(static_cast<unsigned char>(c));
                           });
        const char separator = line.size() > 3 ? line[3] : ' ';
        if (!coded || (separator != ' ' && separator != '-')) {
            throw ESmtpConnectionError("not an SMTP reply: '" + line.substr(0, 80) + "'");
        }
        const int code = std::stoi(line.substr(0, 3));
        // Every line after the first must repeat the first line's code.
        if (count > 0 && code != reply.Code) throw ESmtpConnectionError("a reply that changes its code");
        reply.Code = code;
        if (count > 0) reply.Text += " / ";
        reply.Text += line.size() > 4 ? line.substr(4) : std::string();
        if (separator == ' ') return reply;
    }
    throw ESmtpConnectionError("a reply of more than 100 lines");
}

void TSmtpConnection::WaitForPeerToClose() {
    for (;;) {
        // No time limit: it returns when the peer closes or on a receive error, and anything
        // received meanwhile is discarded; a raised stop still ends it by ESmtpStopped.
        Wait(POLLIN, false, "end");
        char block[4096];
        const ssize_t n = ::recv(Socket.Get(), block, sizeof block, 0);
        if (n == 0) return;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    }
}

}  // namespace qx::buffer
