/*
 * Implements TMimeDecode as a push parser. Feed cuts the input at LF, and Take gathers each line
 * into Line, bounded by MaxLine with LineOverflow handling excess. EndLine then routes the
 * finished line by State. Header lines are unfolded into Field and filed by EndField as message or
 * part values. Boundary lines move State between OutsidePart, PartHeader and PartBody and fire the
 * part events. Body lines pass through BodyPiece to the decoder chosen at the part header's end.
 * Decoded bytes gather in Decoded, and Emit hands them to DestStream after every piece, so no body
 * data is kept between calls.
 */
#include "collection/MimeDec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

namespace qx {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Only ASCII letters change; other bytes, UTF-8 sequences included, pass unchanged, so every
// case-insensitive comparison here is ASCII-only.
char LowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = LowerChar(c);
    return lower;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    }
    return true;
}

// Blank means space or tab only; a CR or other control byte stays.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A field's leading value: up to the first blank, tab, ";", ":" or "=" outside parentheses, lower case.
std::string LeadingToken(std::string_view value) {
    value = TrimBlanks(value);
    // Parenthesised text stays in the token and may hold stop characters; an unmatched ")" is
    // ignored. Example: "Base64 (x;y)" gives "base64", "text/plain; charset=a" gives "text/plain".
    int depth = 0;
    std::size_t end = 0;
    for (; end < value.size(); ++end) {
        const char c = value[end];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0 && (IsBlank(c) || c == ';' || c == ':' || c == '=')) {
            break;
        }
    }
    return Lower(value.substr(0, end));
}

// A quoted string's text from just after its opening quote; a backslash keeps the next character.
std::string Unquote(std::string_view text) {
    // Without a closing quote the text runs to the end, and a final lone backslash is kept.
    // Example: for the text a\"b" x it returns a"b.
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < text.size()) {
            result += text[++i];
        } else {
            result += c;
        }
    }
    return result;
}

// How an unquoted value ends: Token stops at ";" or at any byte up to the blank, while RestOfLine
// takes the rest of the field value, later parameters included.
enum class TUnquoted { Token, RestOfLine };

// The value of the parameter name (ignoring case) among the ";"-separated segments of a field value
// (the first segment counts too: Content-Description carries its file name there); empty if absent.
std::string Parameter(std::string_view value, std::string_view name, TUnquoted unquoted) {
    const std::size_t n = value.size();
    std::size_t i = 0;
    // Each pass reads one segment: a name up to "=", then the value if the name matches, else a
    // skip to the next ";" outside quotes. Example: for multipart/mixed; boundary="b1" the first
    // segment has no "=", and the second gives b1.
    for (;;) {
        while (i < n && IsBlank(value[i])) ++i;
        const std::size_t nameStart = i;
        while (i < n && value[i] != '=' && value[i] != ';' && value[i] != '"') ++i;
        if (i < n && value[i] == '=') {
            const std::string_view candidate = TrimBlanks(value.substr(nameStart, i - nameStart));
            ++i;
            while (i < n && IsBlank(value[i])) ++i;
            if (EqualsIgnoringCase(candidate, name)) {
                if (i < n && value[i] == '"') return Unquote(value.substr(i + 1));
                // Example: filename=a b.txt; size=3 yields "a b.txt; size=3".
                if (unquoted == TUnquoted::RestOfLine) return std::string(TrimBlanks(value.substr(i)));
                std::size_t end = i;
                while (end < n && value[end] != ';' && static_cast<unsigned char>(value[end]) > ' ') ++end;
                return std::string(value.substr(i, end - i));
            }
        }
        // Inside quotes a backslash skips the next byte, so neither an escaped quote nor a quoted
        // ";" ends the segment.
        bool quoted = false;
        for (; i < n; ++i) {
            const char c = value[i];
            if (quoted) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    quoted = false;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ';') {
                break;
            }
        }
        // No further ";": the parameter is absent. The empty result cannot be told apart from an
        // empty value.
        if (i >= n) return {};
        ++i;
    }
}

// The value of each base64 character; -1 for every other byte.
constexpr std::array<signed char, 256> Base64Values = [] {
    // Built at compile time. "=" maps to -1 like every byte outside the alphabet; DecodeBase64
    // tests for it separately.
    std::array<signed char, 256> values{};
    values.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return values;
}();

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = LowerChar(c);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// A uuencoded character carries its byte minus 32 in six bits. The mask keeps the result in 0..63,
// so "`" (96) gives 0, like a space.
int UUValue(char c) {
    return (static_cast<unsigned char>(c) - 32) & 63;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Each LF completes a line: Take stores it and EndLine processes it. Bytes after the last LF stay
// in Line for the next call or for Finish. Example: Feed("ab\ncd") processes "ab" and holds "cd".
void TMimeDecode::Feed(const char* data, std::size_t size) {
    while (size > 0) {
        const auto* lineFeed = static_cast<const char*>(std::memchr(data, '\n', size));
        const std::size_t length = lineFeed != nullptr ? static_cast<std::size_t>(lineFeed - data) : size;
        Take(data, length);
        if (lineFeed == nullptr) return;
        EndLine();
        data += length + 1;
        size -= length + 1;
    }
}

void TMimeDecode::Finish() {
    // Later calls do nothing, so OnMessageEnd fires once.
    if (Finished) return;
    Finished = true;
    // A last line without LF is processed as if it had ended. So is one whose bytes already went
    // out as long-line pieces.
    if (!Line.empty() || LongLine) EndLine();
    // A header cut off by the input's end, with no empty line, still files its last field.
    if (State == TState::MessageHeader || State == TState::PartHeader) EndField();
    Emit();
    if (OnMessageEnd) OnMessageEnd();
}

void TMimeDecode::Take(const char* data, std::size_t size) {
    // State is read once, since nothing in this loop changes it.
    const bool inHeader = State == TState::MessageHeader || State == TState::PartHeader;
    while (size > 0) {
        if (LongLine && inHeader) return;  // the field is cut here
        const std::size_t room = MaxLine - Line.size();
        const std::size_t taken = std::min(room, size);
        Line.append(data, taken);
        data += taken;
        size -= taken;
        // Outside a header LineOverflow empties Line, so the next pass finds room. In a header the
        // early return stops the loop instead.
        if (Line.size() == MaxLine) LineOverflow();
    }
}

void TMimeDecode::LineOverflow() {
    LongLine = true;
    // A header keeps its full Line for EndLine. Outside a part the overflowing bytes are
    // discarded; in a part body they are decoded at once.
    if (State == TState::MessageHeader || State == TState::PartHeader) return;
    // A CR at the end may be the one of the line's CR LF: it waits for the next byte.
    const bool heldCR = Line.back() == '\r';
    if (State == TState::PartBody) BodyPiece(Line.data(), Line.size() - (heldCR ? 1 : 0), false);
    Line.assign(heldCR ? "\r" : "");
}

void TMimeDecode::EndLine() {
    // Only one CR before the LF is removed.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    switch (State) {
        case TState::MessageHeader:
            HeaderLine(Line);
            break;
        case TState::PartHeader:
            // A line that overflowed is never a boundary. In a part header, a boundary ends the
            // part before its empty line, and the part gets no body.
            if (const int boundary = LongLine ? 0 : MatchBoundary(Line)) {
                BoundaryLine(boundary == 2);
            } else {
                HeaderLine(Line);
            }
            break;
        case TState::OutsidePart:
            // Between parts only boundaries count; the preamble and lines after a closing boundary
            // are dropped. A message that declares no boundary has its whole body dropped here.
            if (const int boundary = LongLine ? 0 : MatchBoundary(Line)) BoundaryLine(boundary == 2);
            break;
        case TState::PartBody:
            if (const int boundary = LongLine ? 0 : MatchBoundary(Line)) {
                BoundaryLine(boundary == 2);
            } else {
                BodyPiece(Line.data(), Line.size(), true);
            }
            break;
    }
    // LongLine is cleared only at the line's end, so every piece of one long line is treated
    // alike.
    Line.clear();
    LongLine = false;
}

// ---- headers

void TMimeDecode::HeaderLine(const std::string& line) {
    if (line.empty()) {
        EndField();
        // The message header's end leads to OutsidePart, not to a body: the message itself is read
        // only through its boundaries.
        if (State == TState::MessageHeader) {
            State = TState::OutsidePart;
        } else {
            // The encoding comes from the lower-cased leading token, so "Base64 (x)" selects
            // base64. Any other value, such as "7bit" or an unknown word, passes the bytes as
            // read.
            Encoding = FPartEncoding == "base64"             ? TEncoding::Base64
                       : FPartEncoding == "quoted-printable" ? TEncoding::QuotedPrintable
                       : FPartEncoding == "x-uuencode"       ? TEncoding::UUEncode
                                                             : TEncoding::AsRead;
            State = TState::PartBody;
            if (OnPartHeaderEnd) OnPartHeaderEnd();
        }
        return;
    }
    if (IsBlank(line[0])) {
        // A continuation; without a field to continue it is dropped.
        if (HaveField && Field.size() < MaxLine) {
            // Unfolding joins lines with one space. Field never passes MaxLine: the check admits
            // the space, and the append is cut to what remains.
            Field += ' ';
            Field.append(line, 0, MaxLine - Field.size());
        }
        return;
    }
    // A new field first files the one before it.
    EndField();
    Field = line;
    HaveField = true;
}

void TMimeDecode::EndField() {
    if (!HaveField) return;
    HaveField = false;
    const std::size_t colon = Field.find(':');
    // A field without a colon is dropped.
    if (colon == std::string::npos) return;
    const std::string name = Lower(TrimBlanks(std::string_view(Field).substr(0, colon)));
    std::string value = Field.substr(colon + 1);
    // Only leading blanks go; trailing ones stay. An all-blank value becomes empty because npos is
    // clamped to the size.
    value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
    if (State == TState::MessageHeader) {
        MessageField(name, value);
    } else {
        PartField(name, value);
    }
}

void TMimeDecode::MessageField(const std::string& name, const std::string& value) {
    if (name == "subject") {
        // Only the first Subject counts, even an empty one.
        if (!HaveSubject) FSubject = value;
        HaveSubject = true;
    } else if (name == "content-type") {
        // An absent or empty boundary leaves the message non-multipart.
        std::string boundary = Parameter(value, "boundary", TUnquoted::Token);
        if (!boundary.empty()) {
            FMultipart = true;
            AddBoundary(std::move(boundary));
        }
    }
}

void TMimeDecode::PartField(const std::string& name, const std::string& value) {
    // Each value overwrites the previous one, so the last field of a name wins. A nested
    // multipart's boundary joins the message-wide list.
    if (name == "content-type") {
        FPartContentType = LeadingToken(value);
        std::string boundary = Parameter(value, "boundary", TUnquoted::Token);
        if (!boundary.empty()) AddBoundary(std::move(boundary));
    } else if (name == "content-transfer-encoding") {
        FPartEncoding = LeadingToken(value);
    } else if (name == "content-disposition") {
        // A Content-Disposition without filename clears the name, and PartFileName then falls back
        // to Content-Description's.
        FDispositionFileName = Parameter(value, "filename", TUnquoted::RestOfLine);
    } else if (name == "content-description") {
        FDescriptionFileName = Parameter(value, "filename", TUnquoted::RestOfLine);
    }
}

// ---- boundaries

void TMimeDecode::AddBoundary(std::string boundary) {
    // Stored lower-cased with its "--" so MatchBoundary compares directly. A duplicate, or any
    // boundary past MimeMaxBoundaries, is ignored, and lines using it are read as data.
    boundary = "--" + Lower(boundary);
    if (FBoundaries.size() >= MimeMaxBoundaries) return;
    if (std::find(FBoundaries.begin(), FBoundaries.end(), boundary) != FBoundaries.end()) return;
    FBoundaries.push_back(std::move(boundary));
}

int TMimeDecode::MatchBoundary(const std::string& line) const {
    // Example with the boundary --abc: "--ABC  " gives 1 and "--abc--" gives 2. "--abcd" gives 0
    // because its length is neither 5 nor 7.
    if (line.size() < 3 || line[0] != '-' || line[1] != '-') return 0;
    std::string_view text(line);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    // Boundaries are tried in declaration order, and the first match decides.
    for (const std::string& boundary : FBoundaries) {
        if (text.size() != boundary.size() && text.size() != boundary.size() + 2) continue;
        if (!EqualsIgnoringCase(text.substr(0, boundary.size()), boundary)) continue;
        if (text.size() == boundary.size()) return 1;
        if (text.substr(boundary.size()) == "--") return 2;
    }
    return 0;
}

void TMimeDecode::BoundaryLine(bool closing) {
    // The current part is finished first: a field still being unfolded is filed, and buffered
    // bytes go out before OnPartEnd.
    if (InPart()) {
        if (State == TState::PartHeader) EndField();
        Emit();
        if (OnPartEnd) OnPartEnd();
    }
    // After a closing boundary, lines are dropped until another boundary; the boundary list is
    // kept.
    if (closing) {
        State = TState::OutsidePart;
        return;
    }
    // ResetPart also drops a pending line end, so the CR LF before the boundary never reaches the
    // data.
    ResetPart();
    State = TState::PartHeader;
    if (OnPartHeaderBegin) OnPartHeaderBegin();
}

void TMimeDecode::ResetPart() {
    FPartContentType.clear();
    FPartEncoding.clear();
    FDispositionFileName.clear();
    FDescriptionFileName.clear();
    HaveField = false;
    // Decoder state starts fresh for each part, so a base64 group or an escape cut off by a
    // boundary does not carry over.
    Encoding = TEncoding::AsRead;
    PendingLineEnd = false;
    LinePieceSent = false;
    Base64Bits = 0;
    Base64Count = 0;
    QPState = TQPState::Text;
    UUInFile = false;
}

// ---- body

void TMimeDecode::BodyPiece(const char* data, std::size_t size, bool lineEnd) {
    // LinePieceSent stays true while a long line has pieces to come, so lineStart marks only the
    // line's first piece.
    const bool lineStart = !LinePieceSent;
    LinePieceSent = !lineEnd;
    switch (Encoding) {
        // Base64 ignores line structure: line breaks add no bytes.
        case TEncoding::Base64:
            DecodeBase64(data, size);
            break;
        case TEncoding::QuotedPrintable:
            if (lineStart) StartDataLine();
            DecodeQuotedPrintable(data, size, lineEnd);
            break;
        case TEncoding::UUEncode:
            // A line's count reaches 84 characters at most: only its first piece matters.
            if (lineStart) DecodeUULine(data, size);
            break;
        // Data lines are joined by a CR LF written at the next line's start. The break before a
        // boundary or before the input's end is never written.
        case TEncoding::AsRead:
            if (lineStart) StartDataLine();
            Decoded.append(data, size);
            if (lineEnd) PendingLineEnd = true;
            break;
    }
    Emit();
}

void TMimeDecode::StartDataLine() {
    if (PendingLineEnd) Decoded += "\r\n";
    PendingLineEnd = false;
}

void TMimeDecode::Emit() {
    if (Decoded.empty()) return;
    if (DestStream) DestStream(Decoded.data(), Decoded.size());
    Decoded.clear();
}

void TMimeDecode::DecodeBase64(const char* data, std::size_t size) {
    // Groups run on across lines; bytes are written as soon as their bits are in.
    const std::size_t start = Decoded.size();
    Decoded.resize(start + size);  // a character gives a byte at most
    char* out = Decoded.data() + start;
    const auto* in = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size;) {
        // Fast path: four valid characters at a group's start give three bytes at once. A -1 from
        // any of them makes the OR negative, which sends the group byte by byte.
        if (Base64Count == 0 && i + 4 <= size) {
            const int a = Base64Values[in[i]], b = Base64Values[in[i + 1]];
            const int c = Base64Values[in[i + 2]], d = Base64Values[in[i + 3]];
            if ((a | b | c | d) >= 0) {
                const auto bits = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
                *out++ = static_cast<char>(bits >> 16);
                *out++ = static_cast<char>(bits >> 8);
                *out++ = static_cast<char>(bits);
                i += 4;
                continue;
            }
        }
        const unsigned char ch = in[i++];
        // Padding ends the group: its leftover bits are dropped, and its complete bytes were
        // already written.
        if (ch == '=') {
            Base64Count = 0;
            continue;
        }
        const int value = Base64Values[ch];
        if (value < 0) continue;
        Base64Bits = (Base64Bits << 6) | static_cast<std::uint32_t>(value);
        // The n-th character after a group's first completes a byte at shift 6 - 2n; only the low
        // byte counts, so older bits carried in Base64Bits do no harm. Example: T(19) then W(22)
        // give 1238, and 1238 >> 4 is 77, "M". E(4) then gives 79236, and >> 2 leaves 97, "a", in
        // the low byte. So "TWE=" yields "Ma".
        if (Base64Count > 0) *out++ = static_cast<char>(Base64Bits >> (6 - 2 * Base64Count));
        Base64Count = (Base64Count + 1) % 4;
    }
    // The string is cut back to the bytes actually written.
    Decoded.resize(static_cast<std::size_t>(out - Decoded.data()));
}

void TMimeDecode::DecodeQuotedPrintable(const char* data, std::size_t size, bool lineEnd) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (QPState) {
            case TQPState::Text:
                if (c == '=') {
                    QPState = TQPState::Equals;
                } else {
                    Decoded += c;
                }
                break;
            case TQPState::Equals:
                // After "=", a hex digit of either case starts an escape. "==" writes one "=" and
                // waits for the escape after the second.
                if (HexValue(c) >= 0) {
                    QPHex = c;
                    QPState = TQPState::EqualsHex;
                } else if (c != '=') {
                    // No escape: the "=" stays as written.
                    Decoded += '=';
                    Decoded += c;
                    QPState = TQPState::Text;
                } else {
                    Decoded += '=';
                }
                break;
            case TQPState::EqualsHex:
                // Example: "=41" gives A, "=4G" is written as it stands, and "=4=41" gives "=4A".
                if (HexValue(c) >= 0) {
                    Decoded += static_cast<char>(HexValue(QPHex) * 16 + HexValue(c));
                } else {
                    Decoded += '=';
                    Decoded += QPHex;
                    if (c == '=') {
                        QPState = TQPState::Equals;
                        break;
                    }
                    Decoded += c;
                }
                QPState = TQPState::Text;
                break;
        }
    }
    // A piece that is not the line's last keeps the state, so an escape split across pieces still
    // decodes.
    if (!lineEnd) return;
    if (QPState == TQPState::Equals) {
        QPState = TQPState::Text;  // a soft line break: the lines join
        return;
    }
    // An escape cut off by the line end is written as read.
    if (QPState == TQPState::EqualsHex) {
        Decoded += '=';
        Decoded += QPHex;
        QPState = TQPState::Text;
    }
    // A hard line break is held until StartDataLine writes it.
    PendingLineEnd = true;
}

void TMimeDecode::DecodeUULine(const char* data, std::size_t size) {
    const std::string_view line(data, size);
    // Lines before a "begin " line are skipped, the begin line included. Decoding then runs until
    // an "end" line.
    if (!UUInFile) {
        UUInFile = StartsWith(line, "begin ");
        return;
    }
    if (StartsWith(line, "end")) {
        // An "end" line that also holds "--" and "cut here" is a marker, and decoding goes on past
        // it.
        const bool cutMark =
            line.find("--") != std::string_view::npos && line.find("cut here") != std::string_view::npos;
        if (!cutMark) UUInFile = false;
        return;
    }
    if (line.empty()) return;
    // The count says how many bytes the line holds, but never more than its characters carry.
    const std::size_t characters = line.size() - 1;
    // Example: "M" claims 45 bytes, which a full line of 60 characters carries (60 * 6 / 8 = 45).
    // A line of "M" plus 8 characters yields only 6.
    std::size_t count = std::min<std::size_t>(UUValue(line[0]), characters * 6 / 8);
    for (std::size_t i = 1; count > 0; i += 4) {
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // Characters past the line's end read as 0, so a short last group still completes.
            bits = (bits << 6) | static_cast<std::uint32_t>(i + k < line.size() ? UUValue(line[i + k]) : 0);
        }
        // Each group of four characters gives up to three bytes, highest first, until count runs
        // out.
        for (int shift = 16; shift >= 0 && count > 0; shift -= 8, --count) {
            Decoded += static_cast<char>(bits >> shift);
        }
    }
}

}  // namespace qx
