/*
 * Wraps one non-blocking client socket with a receive buffer. Fill reads up to 64 KiB into Buffer
 * only once everything in it has been consumed. Pending and Consume let ReadLine and the DATA
 * reader take bytes from the front by moving Start, and Send loops until every byte is out. Each
 * blocking point goes through Wait, which polls the socket together with the stop event, so a stop
 * ends any wait before the idle limit.
 */
#include "collection/uSMTPConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qx {
namespace {

constexpr std::size_t ReceiveSize = 64 * 1024;

}  // namespace

TSMTPConnection::TSMTPConnection(TFileDescriptor socket, int stopEvent)
    : FSocket(std::move(socket)), StopEvent(stopEvent) {
    // recv and send must return EAGAIN rather than block, so that only Wait's poll can time out or
    // see the stop event; when F_GETFL fails the flag stays unset.
    const int flags = ::fcntl(FSocket.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(FSocket.Get(), F_SETFL, flags | O_NONBLOCK);
}

TSMTPRead TSMTPConnection::Wait(short events, int idleMs) {
    pollfd fds[2] = {{FSocket.Get(), events, 0}, {StopEvent, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, idleMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return TSMTPRead::Closed;
        }
        if (ready == 0) return TSMTPRead::TimedOut;
        // The stop event is checked first, so when both are ready Stopped wins. An error or
        // hang-up on the socket gives Ok, and the next recv or send reports it.
        if (fds[1].revents != 0) return TSMTPRead::Stopped;
        return TSMTPRead::Ok;
    }
}

// Start never ends up past the data: once all of it has been consumed, the buffer is emptied and
// Start returns to 0.
void TSMTPConnection::Consume(std::size_t count) {
    Start += count;
    if (Start >= Buffer.size()) {
        Buffer.clear();
        Start = 0;
    }
}

TSMTPRead TSMTPConnection::Fill(int idleMs) {
    // Bytes left after a line, such as pipelined commands or the start of DATA, are served without
    // a system call; only an empty buffer is refilled.
    if (Start < Buffer.size()) return TSMTPRead::Ok;
    Buffer.clear();
    Start = 0;
    for (;;) {
        Buffer.resize(ReceiveSize);
        const ssize_t received = ::recv(FSocket.Get(), Buffer.data(), ReceiveSize, 0);
        if (received > 0) {
            Buffer.resize(static_cast<std::size_t>(received));
            return TSMTPRead::Ok;
        }
        Buffer.clear();
        if (received == 0) return TSMTPRead::Closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return TSMTPRead::Closed;
        const TSMTPRead waited = Wait(POLLIN, idleMs);
        if (waited != TSMTPRead::Ok) return waited;
    }
}

TSMTPRead TSMTPConnection::ReadLine(std::string& line, std::size_t maxLength, int idleMs) {
    line.clear();
    bool tooLong = false;
    for (;;) {
        const TSMTPRead filled = Fill(idleMs);
        if (filled != TSMTPRead::Ok) return filled;
        const std::string_view pending = Pending();
        const std::size_t end = pending.find('\n');
        const std::size_t taken = end == std::string_view::npos ? pending.size() : end;
        if (!tooLong) {
            // Once the line plus this chunk would pass maxLength, the line is emptied and later
            // chunks are skipped up to the LF. The whole line is still consumed, so the next read
            // starts at the next command. A trailing CR counts towards the length.
            if (line.size() + taken > maxLength) {
                tooLong = true;
                line.clear();
            } else {
                line.append(pending.substr(0, taken));
            }
        }
        if (end == std::string_view::npos) {
            Consume(pending.size());
            continue;
        }
        Consume(end + 1);
        if (tooLong) return TSMTPRead::TooLong;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return TSMTPRead::Ok;
    }
}

bool TSMTPConnection::Send(std::string_view text, int idleMs) {
    while (!text.empty()) {
        const ssize_t sent = ::send(FSocket.Get(), text.data(), text.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            text.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (Wait(POLLOUT, idleMs) != TSMTPRead::Ok) return false;
    }
    return true;
}

}  // namespace qx
