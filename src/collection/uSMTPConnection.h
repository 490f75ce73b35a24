#pragma once
// One SMTP client's socket as the session sees it: bounded command lines, the bytes of DATA in
// pieces, and replies, each wait ending at the idle limit or at once when the server stops.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace qx {

enum class TSMTPRead {
    Ok,        // bytes (or a line) arrived
    TooLong,   // a command line over the limit was thrown away up to its line end
    Closed,    // the client hung up, or the socket failed
    TimedOut,  // the client was silent for the whole idle limit
    Stopped,   // the server is stopping
};

class TSMTPConnection {
  public:
    // Takes the socket (made non-blocking here); stopEvent becomes readable when the server stops.
    TSMTPConnection(TFileDescriptor socket, int stopEvent);

    int Socket() const { return FSocket.Get(); }

    // The next line without its LF (and a CR before it). A longer line than maxLength is discarded up
    // to its LF and TooLong returned; a connection that ends inside a line gives Closed.
    TSMTPRead ReadLine(std::string& line, std::size_t maxLength, int idleMs);
    // Makes sure there is at least one unread byte in Pending.
    TSMTPRead Fill(int idleMs);
    // Bytes received and not yet consumed; Consume drops the first count of them.
    std::string_view Pending() const { return std::string_view(Buffer).substr(Start); }
    void Consume(std::size_t count);

    // Sends the whole text; false when the client is gone, silent for idleMs or the server stops.
    bool Send(std::string_view text, int idleMs);
    // One reply line: text followed by CR LF.
    bool Reply(std::string_view text, int idleMs) { return Send(std::string(text) + "\r\n", idleMs); }

  private:
    // Waits for events on the socket or for the stop event.
    TSMTPRead Wait(short events, int idleMs);

    TFileDescriptor FSocket;
    int StopEvent;
    std::string Buffer;
    std::size_t Start = 0;
};

}  // namespace qx
