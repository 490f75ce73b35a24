/*
 * Assembles FTP replies from control-connection bytes and finds the passive data address in a 227
 * reply's text. Feed hands each byte to the current line, and each LF passes that line to EndLine,
 * which moves the reader from first line to more lines to complete. Keep bounds how much text is
 * stored, and Take returns the reply and resets the reader. ParsePassiveReply works on text alone
 * and needs no reader.
 */
#include "collection/uFTPReply.h"

#include <utility>

namespace qx {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Replies start with 1 to 5; anything else is no FTP server talking.
bool IsReplyLine(const std::string& line) {
    const bool coded =
        line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && IsDigit(line[1]) && IsDigit(line[2]);
    // "220 ready" and "230-hello" pass, while "2200" fails because the fourth character must be a
    // blank or a dash.
    return coded && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

std::string TFTPReply::Text() const {
    std::string text;
    for (const std::string& line : Lines) {
        if (line.empty()) continue;
        if (!text.empty()) text += ' ';
        text += line;
    }
    return text;
}

std::size_t TFTPReplyReader::Feed(const char* data, std::size_t size) {
    std::size_t taken = 0;
    while (taken < size && State != TState::Complete) {
        // Used counts every byte, including those dropped beyond LineKept, so a reply that never
        // ends still stops at Limits.Bytes.
        if (Used == Limits.Bytes) throw EFTPConnectionError("The server's reply is too long");
        ++Used;
        const char c = data[taken++];
        if (c == '\n') {
            EndLine();
        } else if (Line.size() < Limits.LineKept) {
            Line.push_back(c);
        }
    }
    return taken;
}

TFTPReply TFTPReplyReader::Take() {
    TFTPReply reply = std::move(Reply);
    *this = TFTPReplyReader(Limits);
    return reply;
}

void TFTPReplyReader::Keep(std::string text) {
    // The limit is checked before adding, so the line that crosses it is stored whole.
    if (KeptTotal >= Limits.TextKept) return;
    KeptTotal += text.size() + 1;
    Reply.Lines.push_back(std::move(text));
}

void TFTPReplyReader::EndLine() {
    // Only the line's end is seen: a CR cut off by the kept limit stays cut off.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // Control bytes would garble the status lines that show the text.
    for (char& k : Line) {
        if (static_cast<unsigned char>(k) < 0x20 || k == 0x7f) k = ' ';
    }
    std::string line = std::move(Line);
    Line.clear();

    if (State == TState::FirstLine) {
        if (!IsReplyLine(line))
            throw EFTPConnectionError("Unexpected reply from the server: " + line.substr(0, 80));
        Code = line.substr(0, 3);
        Reply.Code = std::stoi(Code);
        const bool multiLine = line.size() > 3 && line[3] == '-';
        Keep(line.size() > 4 ? line.substr(4) : std::string());
        State = multiLine ? TState::MoreLines : TState::Complete;
        return;
    }
    const bool sameCode = line.compare(0, 3, Code) == 0;
    // Only the same code followed by a blank, or nothing, ends a multi-line reply; any other line
    // continues it.
    if (sameCode && (line.size() == 3 || line[3] == ' ')) {
        Keep(line.size() > 4 ? line.substr(4) : std::string());
        State = TState::Complete;
        return;
    }
    // A "123-" prefix of the same code is stripped, and other lines are kept as sent.
    Keep(sameCode && line.size() > 3 && line[3] == '-' ? line.substr(4) : line);
}

std::optional<TFTPPassiveAddress> ParsePassiveReply(const std::string& text) {
    for (std::size_t start = 0; start < text.size(); ++start) {
        // Scanning starts only where a number begins, never inside one.
        if (!IsDigit(text[start]) || (start > 0 && IsDigit(text[start - 1]))) continue;
        int numbers[6] = {};
        std::size_t at = start;
        int count = 0;
        while (count < 6) {
            // Every digit belongs to the number; a long one only needs to be known as too large.
            int value = 0;
            const std::size_t first = at;
            while (at < text.size() && IsDigit(text[at])) {
                if (value <= 255) value = value * 10 + (text[at] - '0');
                ++at;
            }
            // A failed run resumes the scan at the next start position.
            if (at == first || value > 255) break;
            numbers[count++] = value;
            if (count < 6) {
                if (at >= text.size() || text[at] != ',') break;
                ++at;
            }
        }
        if (count == 6) {
            return TFTPPassiveAddress{std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
                                          std::to_string(numbers[2]) + "." + std::to_string(numbers[3]),
                                      numbers[4] * 256 + numbers[5]};
        }
    }
    return std::nullopt;
}

}  // namespace qx
