#include "collection/uSMTPData.h"

namespace qx {
namespace {

// Output is handed on once it reaches this size.
constexpr std::size_t PieceSize = 64 * 1024;

}  // namespace

std::size_t TDotUnstuffer::Feed(std::string_view bytes, std::string& out) {
    std::size_t at = 0;
    while (at < bytes.size() && State != TState::Ended) {
        const char c = bytes[at];
        switch (State) {
            case TState::LineStart:
                if (c == '.') {
                    State = TState::Dot;
                } else if (c == '\r') {
                    State = TState::CR;
                } else if (c == '\n') {
                    out += "\r\n";
                } else {
                    out += c;
                    State = TState::Middle;
                }
                break;
            case TState::Dot:
                if (c == '\n') {
                    State = TState::Ended;
                } else if (c == '\r') {
                    State = TState::DotCR;
                } else {
                    // ".." loses its first dot; any other line keeps it.
                    if (c != '.') out += '.';
                    out += c;
                    State = TState::Middle;
                }
                break;
            case TState::DotCR:
                if (c == '\n') {
                    State = TState::Ended;
                    break;
                }
                // A bare CR after the dot: the line goes on, and this byte is looked at again.
                out += '.';
                State = TState::CR;
                continue;
            case TState::Middle:
                if (c == '\r') {
                    State = TState::CR;
                } else if (c == '\n') {
                    out += "\r\n";
                    State = TState::LineStart;
                } else {
                    out += c;
                }
                break;
            case TState::CR:
                if (c == '\n') {
                    out += "\r\n";
                    State = TState::LineStart;
                    break;
                }
                // A bare CR is data.
                out += '\r';
                State = TState::Middle;
                continue;
            case TState::Ended:
                break;
        }
        ++at;
    }
    return at;
}

TSMTPDataEnd TSMTPDataReader::Read(const TSMTPDataSink& sink) {
    // A connection that was lost stays lost: no second wait for the idle limit.
    if (Because != TSMTPRead::Ok) return TSMTPDataEnd::Lost;
    std::string out;
    while (!Unstuffer.Ended()) {
        const TSMTPRead filled = Connection.Fill(IdleMs);
        if (filled != TSMTPRead::Ok) {
            Because = filled;
            return TSMTPDataEnd::Lost;
        }
        Connection.Consume(Unstuffer.Feed(Connection.Pending(), out));
        if (out.size() >= PieceSize || Unstuffer.Ended()) {
            if (sink && !out.empty()) sink(out);
            out.clear();
        }
    }
    return TSMTPDataEnd::Complete;
}

TSMTPDataEnd TSMTPDataReader::SkipRest() {
    return Read(nullptr);
}

}  // namespace qx
