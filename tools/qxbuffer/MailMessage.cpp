/*
 * Builds one file's MIME message lazily. The constructor opens the file and fixes how many bytes
 * go in, then Next walks the stages Head, Body, Tail, Done and returns one piece per call. Every
 * line passes through Put, which adds the line ends and the dot-stuffing; its AtLineStart state
 * carries across pieces. Body keeps bytes that do not fill a whole output unit in Carry until the
 * next block or the end of the data. The free functions supply base64, the Date header's form and
 * the check on file names.
 */
#include "qxbuffer/MailMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

namespace qx::buffer {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 57 bytes are 19 groups of 3, and each group becomes 4 characters, so a full line is 76
// characters.
constexpr std::size_t LineBytes = 57;  // 76 characters of base64

// Each 3 bytes form a 24-bit group cut into four 6-bit indexes. A trailing 1 or 2 bytes are padded
// with '='. For example, the single byte 0x4D gives group 0x4D0000, with indexes 19 and 16, which
// yields "TQ==".
void AppendBase64(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16 |
                                    std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 | std::uint8_t(bytes[i + 2]);
        out += Alphabet[group >> 18];
        out += Alphabet[(group >> 12) & 63];
        out += Alphabet[(group >> 6) & 63];
        out += Alphabet[group & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const std::uint32_t group =
            std::uint32_t(std::uint8_t(bytes[i])) << 16 | (two ? std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 : 0);
        out += Alphabet[group >> 18];
        out += Alphabet[(group >> 12) & 63];
        out += two ? Alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
}

// A quoted-string for a header parameter.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Backslash-escapes quotes and backslashes so the name cannot end the quoted-string early.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string DomainOf(const std::string& address) {
    const std::size_t at = address.rfind('@');
    // Uses the last '@', so the domain is everything after it. A name without '@' gets the fixed
    // fallback domain.
    return at == std::string::npos ? std::string("qxbuffer.invalid") : address.substr(at + 1);
}

// Base64 and "=_" never meet in a line, so the boundary cannot occur inside the encoded data.
std::string NewBoundary() {
    std::random_device random;
    char text[48];
    // Two 32-bit random values printed as 8 hex digits each follow the fixed prefix.
    std::snprintf(text, sizeof text, "=_qxbuffer_%08x%08x", random(), random());
    return text;
}

std::string NewMessageId(const std::string& from) {
    // The static atomic counter keeps IDs distinct among messages made in the same second by the
    // same process, even from several threads.
    static std::atomic<std::uint64_t> counter{0};
    return "<" + std::to_string(std::time(nullptr)) + "." + std::to_string(::getpid()) + "." +
           std::to_string(++counter) + "@" + DomainOf(from) + ">";
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    // Reserves the padded output size, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 =
    // 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    AppendBase64(out, bytes);
    return out;
}

std::string MailDate(std::time_t when) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[64];
    // Fixed English names keep the output independent of the locale. tm_year counts from 1900, so
    // it is added back.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

bool IsMailableName(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Rejects C0 control bytes and DEL. Bytes of 0x80 and above pass.
        return u < 0x20 || u == 0x7F;
    });
}

TMailMessage::TMailMessage(const std::filesystem::path& dir, const std::string& name, const std::string& from,
                           const std::string& to, const TMailForm& form)
    : Name(name),
      From(from),
      To(to),
      Form(form),
      LineEnd(form.BareLf ? "\n" : "\r\n"),
      BoundaryText(NewBoundary()),
      File(::open((dir / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {
    struct stat info {};
    if (!File || ::fstat(File.Get(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + name);
    }
    Size = static_cast<std::uint64_t>(info.st_size);
    // With CutInMiddle only the first half goes in, rounded down. A 101-byte file gives Limit 50,
    // and a 1-byte file gives 0.
    Limit = Form.CutInMiddle ? Size / 2 : Size;
}

// Adds text to the current line, and ends the line when asked. A line that begins with "." gets
// another one in front, which the receiver takes off again.
void TMailMessage::Put(std::string& out, std::string_view text, bool endLine) {
    if (AtLineStart && !text.empty() && text.front() == '.') out += '.';
    out += text;
    if (endLine) out += LineEnd;
    // Text without a line end leaves the line open, so a later '.' in the same line is not
    // doubled. Only empty text keeps a line start.
    AtLineStart = endLine || (AtLineStart && text.empty());
}

std::string TMailMessage::Head() {
    std::string out;
    const std::string delimiter = "--" + BoundaryText;
    for (const std::string& line : {
             "From: <" + From + ">",
             "To: <" + To + ">",
             "Subject: " + Name,
             "Date: " + MailDate(std::time(nullptr)),
             "Message-ID: " + NewMessageId(From),
             std::string("MIME-Version: 1.0"),
             "Content-Type: multipart/mixed; boundary=" + Quoted(BoundaryText),
             std::string(),
             std::string("This is a multi-part message in MIME format."),
             delimiter,
             std::string("Content-Type: text/plain; charset=us-ascii"),
             std::string("Content-Transfer-Encoding: 7bit"),
             std::string(),
             "Data file " + Name + ", " + std::to_string(Size) + " bytes.",
             delimiter,
             "Content-Type: application/octet-stream; name=" + Quoted(Name),
             std::string("Content-Transfer-Encoding: base64"),
             "Content-Disposition: attachment; filename=" + Quoted(Name),
             std::string(),
         }) {
        Put(out, line, true);
    }
    // An empty file still has a body: the line end before the boundary belongs to the boundary.
    if (Size == 0 || Limit == 0) Put(out, "", true);
    return out;
}

// Encodes what has been read: whole lines of 76 characters (whole groups of 4 in one long line), and
// at the end of the data whatever is left, padded.
bool TMailMessage::Body(std::string& piece) {
    std::string block(BlockBytes, '\0');
    // Read grows by at most want per call, so Limit - Read never wraps below zero.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BlockBytes, Limit - Read));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(File.Get(), block.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + Name);
        if (n == 0) break;  // shorter than it was: what there is goes
        got += static_cast<std::size_t>(n);
    }
    Read += got;
    Carry.append(block.data(), got);
    // The data is over either when the file ended early or when Limit is reached.
    const bool last = got < want || Read == Limit;
    const bool cutShort = last && Form.CutInMiddle;

    const std::size_t unit = Form.LongLines ? 3 : LineBytes;
    // With unit 57 and 130 bytes in Carry, whole becomes 114, giving two lines and carrying 16
    // bytes. At the uncut end, whole becomes all 130, so a third line of 16 bytes is padded. When
    // cut, the remainder stays unencoded, so the content stops on a unit boundary without padding.
    std::size_t whole = Carry.size() / unit * unit;
    if (last && !cutShort) whole = Carry.size();
    std::string encoded;
    for (std::size_t offset = 0; offset < whole; offset += unit) {
        encoded.clear();
        // With LongLines all whole bytes go in one call. Unit 3 keeps groups whole, so no padding
        // appears mid-line, and the single line stays open until the last uncut piece.
        const std::size_t n = Form.LongLines ? whole : std::min(unit, whole - offset);
        AppendBase64(encoded, std::string_view(Carry).substr(offset, n));
        if (Form.LongLines) {
            Put(piece, encoded, last && !cutShort);
            break;
        }
        Put(piece, encoded, true);
    }
    // With LongLines and nothing left to encode at the end, the open line still gets its line end.
    if (Form.LongLines && whole == 0 && last && !AtLineStart) Put(piece, "", true);
    Carry.erase(0, whole);
    if (cutShort) {
        Cut = true;
        // The cut content still ends with a line end, as Next promises for the last piece.
        if (!AtLineStart) Put(piece, "", true);
    }
    return last;
}

bool TMailMessage::Next(std::string& piece) {
    piece.clear();
    switch (Stage) {
        case TStage::Head:
            piece = Head();
            // With no bytes to send, Body is skipped entirely.
            Stage = Limit == 0 ? TStage::Tail : TStage::Body;
            // Too short to halve: the cut comes right after the headers.
            if (Limit == 0 && Form.CutInMiddle) {
                Cut = true;
                Stage = TStage::Done;
            }
            return true;
        case TStage::Body:
            // After a cut, Tail never runs, so no closing boundary follows the half-sent data.
            if (Body(piece)) Stage = Cut ? TStage::Done : TStage::Tail;
            return true;
        case TStage::Tail:
            Stage = TStage::Done;
            if (Form.NoClosingBoundary) return false;
            Put(piece, "--" + BoundaryText + "--", true);
            return true;
        case TStage::Done:
            break;
    }
    return false;
}

}  // namespace qx::buffer
