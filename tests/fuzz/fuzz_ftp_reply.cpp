// Feeds arbitrary bytes to the FTP reply reader as a control connection's stream, once whole and once
// in small pieces, under the client's limits and under tiny ones that the inputs can reach. Both
// feedings must give the same replies and the same error; each reply keeps a 1xx..5xx code and no
// more text than the limits allow. A failure other than EFTPConnectionError aborts the run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "collection/uFTPReply.h"

namespace {

using qx::fuzz::Check;

struct TOutcome {
    std::vector<qx::TFTPReply> Replies;
    std::string Error;  // empty: the stream ended without one
};

// Reads replies until the stream ends or breaks; piece gives the size of each Feed call.
template <typename TPiece>
TOutcome ReadAll(const char* data, std::size_t size, const qx::TFTPReplyLimits& limits, TPiece piece) {
    TOutcome outcome;
    qx::TFTPReplyReader reader(limits);
    std::size_t at = 0;
    std::size_t replyStart = 0;
    try {
        while (at < size) {
            const std::size_t offered = std::min(piece(at), size - at);
            const std::size_t taken = reader.Feed(data + at, offered);
            Check(taken <= offered, "takes no more than offered");
            at += taken;
            if (reader.Complete()) {
                Check(at - replyStart <= limits.Bytes, "a reply takes no more than the byte limit");
                Check(at > replyStart, "a reply takes bytes");
                outcome.Replies.push_back(reader.Take());
                replyStart = at;
            } else {
                Check(taken == offered, "an incomplete reply takes all it is offered");
            }
        }
    } catch (const qx::EFTPConnectionError& e) {
        outcome.Error = e.what();
        Check(!outcome.Error.empty(), "an error says what");
    } catch (...) {
        Check(false, "only EFTPConnectionError");
    }
    return outcome;
}

void CheckReply(const qx::TFTPReply& reply, const qx::TFTPReplyLimits& limits) {
    Check(reply.Code >= 100 && reply.Code <= 599, "reply code 100..599");
    Check(!reply.Lines.empty(), "a reply has its first line");
    std::size_t kept = 0;
    for (const std::string& line : reply.Lines) {
        Check(line.size() <= limits.LineKept, "a kept line within the line limit");
        for (const char c : line) {
            Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control bytes kept");
        }
        kept += line.size() + 1;
    }
    Check(kept <= limits.TextKept + limits.LineKept, "kept text within the text limit and one line");
}

bool SameReplies(const TOutcome& a, const TOutcome& b) {
    if (a.Error != b.Error || a.Replies.size() != b.Replies.size()) return false;
    for (std::size_t i = 0; i < a.Replies.size(); ++i) {
        if (a.Replies[i].Code != b.Replies[i].Code || a.Replies[i].Lines != b.Replies[i].Lines) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    for (const qx::TFTPReplyLimits limits : {qx::TFTPReplyLimits{}, qx::TFTPReplyLimits{200, 24, 60}}) {
        const TOutcome whole = ReadAll(data, size, limits, [size](std::size_t) { return size; });
        // Piece sizes of 1 to 7 from the data itself, so the cuts move with the input.
        const TOutcome pieces =
            ReadAll(data, size, limits, [bytes](std::size_t at) { return std::size_t{1} + bytes[at] % 7; });
        Check(SameReplies(whole, pieces), "the pieces make no difference");
        for (const qx::TFTPReply& reply : whole.Replies) CheckReply(reply, limits);
    }
    return 0;
}
