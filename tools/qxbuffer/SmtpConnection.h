#pragma once
// The client end of one SMTP connection: connecting, sending, and reading replies, each bounded by a
// time limit and cut short by the stop signal. It knows nothing of the conversation itself.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"
#include "qxbuffer/StopSignal.h"

namespace qx::buffer {

// The connection cannot go on: refused, timed out, closed by the peer, or a reply that is no reply.
class ESmtpConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The stop signal was raised while waiting.
class ESmtpStopped : public std::runtime_error {
public:
    ESmtpStopped() : std::runtime_error("stopped") {}
};

struct TSmtpReply {
    int Code = 0;
    std::string Text;  // every line, without the codes, joined by " / "
    std::string Shown() const { return std::to_string(Code) + " " + Text; }
};

class TSmtpConnection {
public:
    using TLog = std::function<void(const std::string&)>;

    // timeout bounds connecting, each reply and each wait for room to send.
    TSmtpConnection(const TStopSignal& stop, std::chrono::milliseconds timeout, TLog log);

    void Connect(const std::string& host, int port);
    // shown replaces the line in the log (for secrets).
    void Command(const std::string& line, const std::string& shown = "");
    void SendRaw(std::string_view bytes);
    TSmtpReply ReadReply();
    // Sends nothing more and waits, without a time limit, until the peer closes the connection;
    // whatever it sends meanwhile is read and dropped. Raises ESmtpStopped on the stop signal.
    void WaitForPeerToClose();
    void Close() { Socket.Reset(); }

    static constexpr std::size_t MaxReplyLine = 4096;
    static constexpr int MaxReplyLines = 100;

private:
    // Waits for events on the socket; raises on the stop signal, or, with a limit, when it runs out.
    void Wait(short events, bool limited, const char* what);
    bool ReadLine(std::string& line);

    const TStopSignal& Stop;
    std::chrono::milliseconds Timeout;
    TLog Log;
    TFileDescriptor Socket;
    std::string Input;
};

}  // namespace qx::buffer
