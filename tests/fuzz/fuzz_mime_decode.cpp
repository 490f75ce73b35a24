// Feeds arbitrary bytes to the MIME decoder as a stored message, once whole and once in small pieces,
// under the collector's line limit and under a tiny one that the inputs can reach. Both feedings must
// report the same parts, values and decoded bytes; events come in order; nothing is decoded outside a
// part; the decoded bytes stay within twice the input (an empty line becomes CR LF); values and the
// boundary list keep to their limits. Any exception aborts the run: the decoder raises none itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collection/MimeDec.h"

namespace {

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct TPart {
    std::string ContentType, Encoding, FileName, Data;
    bool HeaderEnded = false;
    bool Ended = false;
    bool operator==(const TPart&) const = default;
};

struct TOutcome {
    std::string Subject;
    bool Multipart = false;
    std::vector<std::string> Boundaries;
    std::vector<TPart> Parts;
    bool EndedInPart = false;
    std::size_t Decoded = 0;
    bool operator==(const TOutcome&) const = default;
};

template <typename TPiece>
TOutcome DecodeAll(const char* data, std::size_t size, std::size_t maxLine, TPiece piece) {
    TOutcome outcome;
    qx::TMimeDecode decoder(maxLine);
    bool inPart = false;
    bool messageEnded = false;
    decoder.DestStream = [&](const char* bytes, std::size_t length) {
        Check(inPart && outcome.Parts.back().HeaderEnded, "bytes decoded only in a part's body");
        Check(length > 0, "no empty writes");
        outcome.Parts.back().Data.append(bytes, length);
        outcome.Decoded += length;
    };
    decoder.OnPartHeaderBegin = [&] {
        Check(!inPart, "a part begins after the last one ended");
        Check(decoder.PartContentType().empty() && decoder.PartEncoding().empty() &&
                  decoder.PartFileName().empty(),
              "part values reset");
        outcome.Parts.emplace_back();
        inPart = true;
    };
    decoder.OnPartHeaderEnd = [&] {
        Check(inPart && !outcome.Parts.back().HeaderEnded, "one header end per part");
        TPart& part = outcome.Parts.back();
        part.ContentType = decoder.PartContentType();
        part.Encoding = decoder.PartEncoding();
        part.FileName = decoder.PartFileName();
        part.HeaderEnded = true;
    };
    decoder.OnPartEnd = [&] {
        Check(inPart, "a part ends once");
        outcome.Parts.back().Ended = true;
        inPart = false;
    };
    decoder.OnMessageEnd = [&] {
        Check(!messageEnded, "the message ends once");
        messageEnded = true;
        Check(decoder.InPart() == inPart, "InPart agrees with the events");
    };
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min(piece(at), size - at);
        decoder.Feed(data + at, length);
        at += length;
    }
    decoder.Finish();
    decoder.Finish();  // a second Finish does nothing
    Check(messageEnded, "the message ends");
    outcome.Subject = decoder.Subject();
    outcome.Multipart = decoder.IsMultipart();
    outcome.Boundaries = decoder.Boundaries();
    outcome.EndedInPart = inPart;
    return outcome;
}

void CheckLimits(const TOutcome& outcome, std::size_t size, std::size_t maxLine) {
    Check(outcome.Decoded <= 2 * size, "decoded bytes within twice the input");
    Check(outcome.Subject.size() <= maxLine, "subject within the line limit");
    Check(outcome.Boundaries.size() <= qx::MimeMaxBoundaries, "at most 32 boundaries");
    Check(outcome.Multipart || outcome.Parts.empty(), "parts only in a multipart message");
    for (const std::string& boundary : outcome.Boundaries) {
        Check(boundary.size() > 2 && boundary.size() <= maxLine + 2, "boundary within the line limit");
        for (const char c : boundary) Check(!(c >= 'A' && c <= 'Z'), "boundary in lower case");
    }
    for (const TPart& part : outcome.Parts) {
        Check(part.ContentType.size() <= maxLine && part.FileName.size() <= maxLine,
              "part values within the limit");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    for (const std::size_t maxLine : {qx::MimeMaxLineBytes, std::size_t{24}}) {
        const TOutcome whole = DecodeAll(data, size, maxLine, [size](std::size_t) { return size; });
        // Piece sizes of 1 to 7 from the data itself, so the cuts move with the input.
        const TOutcome pieces = DecodeAll(data, size, maxLine,
                                          [bytes](std::size_t at) { return std::size_t{1} + bytes[at] % 7; });
        Check(whole == pieces, "the pieces make no difference");
        CheckLimits(whole, size, maxLine);
    }
    return 0;
}
