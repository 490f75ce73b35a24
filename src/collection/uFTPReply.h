#pragma once
// The control connection's text, without the socket: replies assembled from received bytes, and the
// address of a passive (227) reply.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exceptions.h"

namespace qx {

// What a reply may take in all before it counts as one that never ends; a 100 KB line fits.
constexpr std::size_t FTPMaxReplyBytes = 1024 * 1024;
// What is kept of one reply line, and of one reply, for messages; the rest is read and dropped.
constexpr std::size_t FTPMaxReplyLineKept = 1024;
constexpr std::size_t FTPMaxReplyTextKept = 8 * 1024;

// One reply of the server: its code and the text of its lines without the codes.
struct TFTPReply {
    int Code = 0;
    std::vector<std::string> Lines;
    // The lines joined by blanks.
    std::string Text() const;
};

// The server answered with a reply the exchange does not accept. The message is the reply's text.
class EFTPReplyError : public Exception {
  public:
    EFTPReplyError(std::string message, int code) : Exception(std::move(message)), Code(code) {}
    int Code;
};

// The connection failed: refused, timed out, closed, or a reply that breaks the protocol.
class EFTPConnectionError : public Exception {
  public:
    using Exception::Exception;
};

struct TFTPReplyLimits {
    std::size_t Bytes = FTPMaxReplyBytes;
    std::size_t LineKept = FTPMaxReplyLineKept;
    // Each kept line counts its length plus one, so a flood of empty lines is bounded too. The line
    // that crosses the limit is still kept whole.
    std::size_t TextKept = FTPMaxReplyTextKept;
};

// Assembles one reply from the bytes of the control connection: "123 text", or "123-first line", any
// lines, then "123 last line". Lines end at LF, a CR before it dropped; control bytes become blanks.
// A first line that is no reply, or a reply longer than the limit, raises EFTPConnectionError.
class TFTPReplyReader {
  public:
    explicit TFTPReplyReader(TFTPReplyLimits limits = {}) : Limits(limits) {}

    // Takes bytes until the reply is complete; the number taken, so the rest stays for the next reply.
    std::size_t Feed(const char* data, std::size_t size);
    bool Complete() const { return State == TState::Complete; }
    // The complete reply; the reader starts on the next one.
    TFTPReply Take();

  private:
    enum class TState { FirstLine, MoreLines, Complete };
    void EndLine();
    void Keep(std::string text);

    TFTPReplyLimits Limits;
    TState State = TState::FirstLine;
    std::size_t Used = 0;  // bytes of this reply so far
    std::size_t KeptTotal = 0;
    std::string Line;  // the line being read, as kept
    std::string Code;
    TFTPReply Reply;
};

// Where a passive reply sends the data connection.
struct TFTPPassiveAddress {
    std::string Host;  // dotted quad, as the server named it
    int Port = 0;
};

// The six numbers h1,h2,h3,h4,p1,p2 (each 0..255) of a 227 reply, wherever they stand in its text;
// nothing when there are none.
std::optional<TFTPPassiveAddress> ParsePassiveReply(const std::string& text);

}  // namespace qx
