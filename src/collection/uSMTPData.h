#pragma once
// The content of DATA: read from the connection in pieces up to the line that holds "." alone,
// with the leading "." of a ".." line removed and every line end written as CR LF. No line is ever
// held whole, however long it is.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "collection/uSMTPConnection.h"

namespace qx {

using TSMTPDataSink = std::function<void(std::string_view bytes)>;

// The line rules as a byte-by-byte machine, so that the stream can be cut anywhere.
class TDotUnstuffer {
  public:
    // Feeds bytes until the terminating line has been seen; how many were taken (those after the
    // terminator are left for the next command). Output goes to out, which the caller flushes.
    std::size_t Feed(std::string_view bytes, std::string& out);
    bool Ended() const { return State == TState::Ended; }

  private:
    enum class TState { LineStart, Dot, DotCR, Middle, CR, Ended };
    TState State = TState::LineStart;
};

enum class TSMTPDataEnd {
    Complete,  // the terminating "." arrived
    Lost,      // the client hung up, fell silent or the server stopped first
};

class TSMTPDataReader {
  public:
    TSMTPDataReader(TSMTPConnection& connection, int idleMs) : Connection(connection), IdleMs(idleMs) {}

    // Hands the content to sink in pieces (a sink that raises stops the reading and the exception
    // goes on; SkipRest then reads on to the end).
    TSMTPDataEnd Read(const TSMTPDataSink& sink);
    // Reads on, discarding, to the terminating line.
    TSMTPDataEnd SkipRest();
    // How the reading ended so far; Lost also when it never started.
    bool Complete() const { return Unstuffer.Ended(); }
    TSMTPRead LostBecause() const { return Because; }

  private:
    TSMTPConnection& Connection;
    const int IdleMs;
    TDotUnstuffer Unstuffer;
    TSMTPRead Because = TSMTPRead::Ok;
};

}  // namespace qx
