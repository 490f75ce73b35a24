#pragma once
// An event-driven MIME decoder (RFC 2045 to 2049) fed a message in pieces as it is read. It keeps
// only the line being read, the header field being unfolded and the decoding state of the current
// part, never the message: a header field is cut at MimeMaxLineBytes, a longer body line is decoded
// in pieces (and is never a boundary).
//
// Lines end at LF, a CR before it removed; a bare CR is an ordinary byte. The message header's
// Content-Type boundary makes the message multipart; boundaries that parts declare join a list, and a
// line equal to any of them (ignoring case, blanks after it allowed) ends the current part: as
// "--boundary" it starts the next one, as "--boundary--" it closes, and the lines after it are dropped
// until the next boundary. The line break before a boundary belongs to the boundary, not to the data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx {

constexpr std::size_t MimeMaxLineBytes = 64 * 1024;
constexpr std::size_t MimeMaxBoundaries = 32;

class TMimeDecode {
public:
    using TEvent = std::function<void()>;
    using TSink = std::function<void(const char* data, std::size_t size)>;

    // A smaller limit lets tests and the fuzzer reach the long-line paths with small inputs.
    explicit TMimeDecode(std::size_t maxLineBytes = MimeMaxLineBytes)
        : MaxLine(std::max<std::size_t>(maxLineBytes, 8)) {}

    void Feed(const char* data, std::size_t size);
    // The input has ended: a last line without LF is processed, then OnMessageEnd fires.
    void Finish();

    // A part starts (fired at its boundary line; the part values are reset before it).
    TEvent OnPartHeaderBegin;
    // The empty line after a part's header was read; the part values are complete.
    TEvent OnPartHeaderEnd;
    // A boundary line ended the current part, in its header or its body.
    TEvent OnPartEnd;
    TEvent OnMessageEnd;

    // Where decoded part bytes go; none drops them. May be changed by the event handlers.
    TSink DestStream;

    // The message header's Subject: the text after the colon, leading blanks removed, as written.
    const std::string& Subject() const { return FSubject; }
    bool IsMultipart() const { return FMultipart; }
    // Lower-cased "--" + boundary, in the order declared; at most MimeMaxBoundaries.
    const std::vector<std::string>& Boundaries() const { return FBoundaries; }

    // Values of the current part's header, lower case except the file name.
    const std::string& PartContentType() const { return FPartContentType; }
    const std::string& PartEncoding() const { return FPartEncoding; }
    // Content-Disposition's "filename", else Content-Description's.
    const std::string& PartFileName() const {
        return FDispositionFileName.empty() ? FDescriptionFileName : FDispositionFileName;
    }
    // A part is being read; at OnMessageEnd it means the input ended before a boundary closed it.
    bool InPart() const { return State == TState::PartHeader || State == TState::PartBody; }

private:
    enum class TState { MessageHeader, OutsidePart, PartHeader, PartBody };
    enum class TEncoding { AsRead, Base64, QuotedPrintable, UUEncode };
    enum class TQPState { Text, Equals, EqualsHex };

    void Take(const char* data, std::size_t size);
    void LineOverflow();
    void EndLine();

    void HeaderLine(const std::string& line);
    void EndField();
    void MessageField(const std::string& name, const std::string& value);
    void PartField(const std::string& name, const std::string& value);
    void AddBoundary(std::string boundary);
    // The line is a boundary: 1 opening, 2 closing; 0 when it is none.
    int MatchBoundary(const std::string& line) const;
    void BoundaryLine(bool closing);
    void ResetPart();

    // One piece of a body line; lineEnd on its last piece. The first piece of a line holds the start
    // of the line: its first MaxLine bytes (less a CR held back) when more follow.
    void BodyPiece(const char* data, std::size_t size, bool lineEnd);
    void DecodeBase64(const char* data, std::size_t size);
    void DecodeQuotedPrintable(const char* data, std::size_t size, bool lineEnd);
    void DecodeUULine(const char* data, std::size_t size);
    void StartDataLine();
    void Emit();

    const std::size_t MaxLine;
    TState State = TState::MessageHeader;
    std::string Line;       // the line being read, at most MaxLine
    bool LongLine = false;  // the line outgrew Line: header bytes beyond it dropped, body ones decoded
    bool LinePieceSent = false;
    std::string Field;  // the header field being unfolded, at most MaxLine
    bool HaveField = false;
    bool Finished = false;

    std::string FSubject;
    bool HaveSubject = false;
    bool FMultipart = false;
    std::vector<std::string> FBoundaries;

    std::string FPartContentType;
    std::string FPartEncoding;
    std::string FDispositionFileName;
    std::string FDescriptionFileName;

    TEncoding Encoding = TEncoding::AsRead;
    bool PendingLineEnd = false;  // a data line ended; its CR LF is written once another one follows
    std::uint32_t Base64Bits = 0;
    int Base64Count = 0;  // characters of the current group
    TQPState QPState = TQPState::Text;
    char QPHex = 0;
    bool UUInFile = false;
    std::string Decoded;
};

}  // namespace qx
