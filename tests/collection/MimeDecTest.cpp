/*
 * Tests TMimeDecode through its callbacks. DecodeIn feeds a message in pieces and records, for
 * each part, its header values, its decoded bytes and whether a boundary closed it. Decode runs
 * DecodeIn twice, once whole and once in small random pieces, and demands identical traces, so no
 * result may depend on where the input is cut. The cases cover header value parsing, the subject,
 * base64, quoted-printable, uuencode and plain line copying, boundary matching including nesting,
 * and the limits on kept boundaries, header field length and body line length.
 */
#include "collection/MimeDec.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

// What a decoder reported for one part.
struct TPart {
    std::string ContentType;
    std::string Encoding;
    std::string FileName;
    std::string Data;
    // Set only by OnPartHeaderEnd, so it stays false for a part whose header the decoder never
    // finished.
    bool HeaderEnded = false;
    bool Closed = false;  // a boundary ended it

    bool operator==(const TPart&) const = default;
};

struct TTrace {
    std::string Subject;
    bool Multipart = false;
    std::vector<TPart> Parts;
    std::string Outside;  // decoded bytes outside any part: must stay empty
    // Whether the decoder still reported being inside a part when OnMessageEnd fired, that is,
    // whether no boundary closed the last part.
    bool EndedInPart = false;
    // The boundary lines the decoder kept, read after Finish; entries include the leading dashes,
    // as in "--b31".
    std::vector<std::string> Boundaries;

    bool operator==(const TTrace&) const = default;
};

// Feeds the message in pieces of the sizes piece() gives, recording every event and decoded byte.
template <typename TPiece>
TTrace DecodeIn(const std::string& message, TPiece piece) {
    TTrace trace;
    TMimeDecode decoder;
    // Reassigned right after each emplace_back, so a reallocation of Parts never leaves it
    // dangling. Between parts it is null, which sends any decoded bytes to Outside instead.
    TPart* current = nullptr;
    decoder.DestStream = [&](const char* data, std::size_t size) {
        (current != nullptr ? current->Data : trace.Outside).append(data, size);
    };
    decoder.OnPartHeaderBegin = [&] {
        trace.Parts.emplace_back();
        current = &trace.Parts.back();
    };
    decoder.OnPartHeaderEnd = [&] {
        // Copied while this part's header is current; PartValuesAreResetForEachPart expects empty
        // values again for a part that sets none.
        current->ContentType = decoder.PartContentType();
        current->Encoding = decoder.PartEncoding();
        current->FileName = decoder.PartFileName();
        current->HeaderEnded = true;
    };
    decoder.OnPartEnd = [&] {
        current->Closed = true;
        current = nullptr;
    };
    decoder.OnMessageEnd = [&] { trace.EndedInPart = decoder.InPart(); };
    for (std::size_t at = 0; at < message.size();) {
        // The last piece is clipped to what remains, so piece() may return more than the rest of
        // the message, as the whole-message run does.
        const std::size_t size = std::min(piece(), message.size() - at);
        decoder.Feed(message.data() + at, size);
        at += size;
    }
    // Called after the last piece; the subject, multipart flag and boundaries are read only once
    // it returns.
    decoder.Finish();
    trace.Subject = decoder.Subject();
    trace.Multipart = decoder.IsMultipart();
    trace.Boundaries = decoder.Boundaries();
    return trace;
}

// Decodes whole and in small random pieces; both must agree.
TTrace Decode(const std::string& message, unsigned seed = 1) {
    // Returning the whole size makes this run a single Feed call.
    const TTrace whole = DecodeIn(message, [&] { return message.size(); });
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> small(1, 9);
    // About one piece in fifty is 70000 bytes, so large feeds are mixed in among the
    // one-to-nine-byte ones.
    const TTrace pieces = DecodeIn(message, [&] { return random() % 50 == 0 ? 70000 : small(random); });
    // The defaulted operator== compares every recorded field of every part, so any difference
    // between the two runs fails here.
    EXPECT_EQ(whole, pieces) << "pieces change the result";
    EXPECT_EQ(whole.Outside, "") << "bytes decoded outside a part";
    return whole;
}

// Builds a top-level header with subject "test" that declares a multipart body with the given
// boundary. The parts text follows the blank line verbatim, so callers write every delimiter line
// themselves.
std::string Multipart(const std::string& boundary, const std::string& parts) {
    return "Subject: test\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + parts;
}

// One octet-stream part with the given transfer encoding. The body must end with its own CR LF,
// because "--b--" follows it directly.
std::string OnePart(const std::string& encoding, const std::string& body) {
    return Multipart("b", "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: " +
                              encoding + "\r\n\r\n" + body + "--b--\r\n");
}

TEST(MimeDecodeTest, PartHeaderValues) {
    struct TCase {
        std::string Header;
        std::string ContentType, Encoding, FileName;
    } cases[] = {
        {"Content-Type: Application/Octet-Stream; name=x\r\n", "application/octet-stream", "", ""},
        {"content-type:text/plain;charset=us-ascii\r\n", "text/plain", "", ""},
        {"CONTENT-TYPE: a/b(x y)c d\r\n", "a/b(x y)c", "", ""},
        {"Content-Transfer-Encoding:   BASE64  \r\n", "", "base64", ""},
        {"Content-Transfer-Encoding: Quoted-Printable; x\r\n", "", "quoted-printable", ""},
        {"Content-Disposition: attachment; filename=\"north 1.zlib\"\r\n", "", "", "north 1.zlib"},
        {"Content-Disposition: attachment; FileName=\"a\\\"b;c\"; size=3\r\n", "", "", "a\"b;c"},
        // Unquoted: the rest of the line as written.
        {"Content-Disposition: attachment; filename=my data.dat; size=3  \r\n", "", "",
         "my data.dat; size=3"},
        {"Content-Disposition: attachment; x=\"filename=no\"\r\n", "", "", ""},
        {"Content-Description: filename=\"desc.dat\"\r\n", "", "", "desc.dat"},
        {"Content-Description: filename=desc.dat\r\nContent-Disposition: attachment; filename=disp.dat\r\n",
         "", "", "disp.dat"},
        {"Content-Disposition: attachment\r\nContent-Description: x; filename=desc.dat\r\n", "", "",
         "desc.dat"},
        // Folded fields are unfolded before they are read.
        {"Content-Type:\r\n application/octet-stream;\r\n\tname=x\r\nContent-Disposition: attachment;\r\n "
         "filename=\"folded.dat\"\r\n",
         "application/octet-stream", "", "folded.dat"},
        {"Content-Type application/octet-stream\r\n", "", "", ""},
    };
    for (const TCase& c : cases) {
        // Each header gets a blank line, a one-line body "x" and a closing boundary, so only the
        // header lines differ between cases.
        const TTrace trace = Decode(Multipart("b", "--b\r\n" + c.Header + "\r\nx\r\n--b--\r\n"));
        ASSERT_EQ(trace.Parts.size(), 1u) << c.Header;
        EXPECT_EQ(trace.Parts[0].ContentType, c.ContentType) << c.Header;
        EXPECT_EQ(trace.Parts[0].Encoding, c.Encoding) << c.Header;
        EXPECT_EQ(trace.Parts[0].FileName, c.FileName) << c.Header;
    }
}

TEST(MimeDecodeTest, PartValuesAreResetForEachPart) {
    const TTrace trace = Decode(Multipart(
        "b",
        "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=a.dat\r\n\r\nQUJD\r\n--b\r\n\r\nQUJD\r\n--b--\r\n"));
    ASSERT_EQ(trace.Parts.size(), 2u);
    // The first part's base64 body decodes to "ABC". The second part declares no encoding, so its
    // body is copied exactly as written.
    EXPECT_EQ(trace.Parts[0], (TPart{"application/octet-stream", "base64", "a.dat", "ABC", true, true}));
    EXPECT_EQ(trace.Parts[1], (TPart{"", "", "", "QUJD", true, true}));
}

TEST(MimeDecodeTest, Subject) {
    struct TCase {
        std::string Header, Subject;
    } cases[] = {
        {"Subject:   North data\r\n", "North data"},
        {"SUBJECT:\tx:y\r\n", "x:y"},
        {"Subject: first\r\n second\r\n", "first  second"},  // the line break becomes a blank
        {"Subject: =?utf-8?q?x?=\r\n", "=?utf-8?q?x?="},     // not decoded
        {"Subject: one\r\nSubject: two\r\n", "one"},
        {"Subject: a\rb\r\n", "a\rb"},  // a bare CR is no line end
        {"X-Subject: no\r\n", ""},
    };
    // Each header is followed by a blank line and a body, so none of these messages is multipart
    // and only the message header supplies the subject.
    for (const TCase& c : cases) EXPECT_EQ(Decode(c.Header + "\r\nbody\r\n").Subject, c.Subject) << c.Header;
    // The header of the message only, and a message that ends in its header.
    EXPECT_EQ(Decode(Multipart("b", "--b\r\nSubject: part\r\n\r\n--b--\r\n")).Subject, "test");
    EXPECT_EQ(Decode("Subject: cut short").Subject, "cut short");
}

TEST(MimeDecodeTest, Encodings) {
    struct TCase {
        std::string Encoding, Body, Data;
    } cases[] = {
        {"base64", "SGVsbG8=\r\n", "Hello"},
        // Groups run on across lines of any length; characters outside the alphabet are skipped.
        {"base64", "S\r\nGVsb\r\nG8s\r\n  IHF1 ZX\tVl  \r\nIQ\r\n", "Hello, queue!"},
        {"base64", "SGV*sbG8!=\r\n.LCB3b3JsZA==\r\n", "Hello, world"},
        {"base64", "QQ==QkM=\r\n", "ABC"},     // "=" ends a group early
        {"base64", "QUJD\r\nRA\r\n", "ABCD"},  // a short last group
        {"base64", "\r\n", ""},
        {"quoted-printable", "a=3Db=3d\r\nline two=\r\n joined\r\n", "a=b=\r\nline two joined"},
        {"quoted-printable", "=ZZ =4 =4\r\n=\r\n", "=ZZ =4 =4\r\n"},
        {"quoted-printable", "==41=\r\n", "=A"},
        {"quoted-printable", "\r\nx\r\n\r\n", "\r\nx\r\n"},
        // Every other encoding copies lines and ends each with CR LF, except the last one.
        {"8bit", "one\r\ntwo\r\n\r\n", "one\r\ntwo\r\n"},
        {"", "bare LF\nline\r\n", "bare LF\r\nline"},
        {"binary", std::string("nul \0 high \xff\xfe bare\rcr\r\n", 23),
         std::string("nul \0 high \xff\xfe bare\rcr", 21)},
        {"7bit", "a\r\r\n", "a\r"},
        {"x-uuencode", "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n", "abc"},
        // No "begin": nothing; a cut mark does not end the file; lines after "end" are not data.
        {"x-uuencode", "#86)C\r\n", ""},
        {"x-uuencode", "begin 644 a\r\n#86)C\r\nend -- cut here --\r\n#86)C\r\nend\r\n#86)C\r\n", "abcabc"},
        // A count longer than its line is bounded by the line.
        {"x-uuencode", "begin 644 a\r\nM86)C\r\nM86)\r\nM\r\nend\r\n", "abcab"},
    };
    for (const TCase& c : cases) {
        // Every body ends with a CR LF before "--b--". That last line end belongs to the boundary,
        // which is why the expected data of the copying encodings lacks it.
        const TTrace trace = Decode(OnePart(c.Encoding, c.Body));
        ASSERT_EQ(trace.Parts.size(), 1u) << c.Body;
        EXPECT_EQ(trace.Parts[0].Data, c.Data) << c.Encoding << ": " << c.Body;
    }
}

TEST(MimeDecodeTest, BoundariesSeparateParts) {
    struct TCase {
        std::string Name, Message;
        std::vector<std::string> Data;  // of each part
        bool EndedInPart;
    } cases[] = {
        {"other letter case",
         Multipart("AbC", "pre\r\n--aBc\r\n\r\none\r\n--ABC  \r\n\r\ntwo\r\n--abc--\r\n"),
         {"one", "two"},
         false},
        {"epilogue dropped",
         Multipart("b", "--b\r\n\r\none\r\n--b--\r\nepilogue\r\n--b-- \r\nmore\r\n"),
         {"one"},
         false},
        {"LF line ends",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\ntwo\n--b--\n",
         {"one\r\ntwo"},
         false},
        {"not a boundary",
         Multipart("b", "--b\r\n\r\n--bb\r\n-- b\r\n--b-\r\n--b---\r\n--b--\r\n"),
         {"--bb\r\n-- b\r\n--b-\r\n--b---"},
         false},
        // A part's header cut short by the next boundary.
        {"header without end",
         Multipart("b", "--b\r\nContent-Type: x\r\n--b\r\n\r\ntwo\r\n--b--\r\n"),
         {"", "two"},
         false},
        {"nested",
         Multipart("out",
                   "--out\r\nContent-Type: multipart/alternative;\r\n boundary=IN\r\n\r\ninner "
                   "preamble\r\n--in\r\n\r\nalt\r\n--in--\r\ninner epilogue\r\n--out\r\n\r\nlast\r\n"
                   "--out--\r\n"),
         {"inner preamble", "alt", "last"},
         false},
        {"no closing boundary", Multipart("b", "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n"), {"one", "two"}, true},
        {"cut in the header", Multipart("b", "--b\r\nContent-Type: x"), {""}, true},
        {"boundary never seen", Multipart("b", "--c\r\n\r\none\r\n--c--\r\n"), {}, false},
        {"empty", "", {}, false},
    };
    for (const TCase& c : cases) {
        // Only each part's data and EndedInPart are compared. In "nested", for example, the inner
        // preamble arrives as data of the outer part, while the inner epilogue is dropped.
        const TTrace trace = Decode(c.Message);
        std::vector<std::string> data;
        for (const TPart& part : trace.Parts) data.push_back(part.Data);
        EXPECT_EQ(data, c.Data) << c.Name;
        EXPECT_EQ(trace.EndedInPart, c.EndedInPart) << c.Name;
    }
}

TEST(MimeDecodeTest, MessagesThatAreNotMultipartHaveNoParts) {
    for (const std::string message : {
             "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\n",
             "Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n",
             "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n\r\nx\r\n----\r\n",
             // Parts do not declare the message's boundary.
             "Subject: x\r\n\r\n--b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n",
             // Only bare CR line ends: one long header line that never ends.
             "Content-Type: multipart/mixed; boundary=b\r\r--b\rContent-Type: "
             "application/octet-stream\r\rx\r--b--\r",
         }) {
        // None of these messages has a usable boundary in its top-level header, so no part events
        // may fire, and Decode also requires that no body bytes reach DestStream.
        EXPECT_TRUE(Decode(message).Parts.empty()) << message;
    }
}

TEST(MimeDecodeTest, AtMost32BoundariesAreKept) {
    std::string parts;
    // Each part's header declares the next boundary, so b0 to b40 are declared in a chain; only
    // the first MimeMaxBoundaries of them are expected to be kept.
    for (int i = 0; i < 40; ++i) {
        parts += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" +
                 std::to_string(i + 1) + "\r\n\r\n";
    }
    // The loop's lines --b0 to --b31 open 32 parts; the later --b32 to --b39 lines are data. This
    // second "--b31" opens the 33rd part.
    parts += "--b31\r\n\r\nx\r\n--b32\r\n\r\ny\r\n--b31--\r\n";
    const TTrace trace = Decode(Multipart("b0", parts));
    EXPECT_EQ(trace.Boundaries.size(), MimeMaxBoundaries);
    EXPECT_EQ(trace.Boundaries.back(), "--b31");
    // b32 was never kept: its line is data of the part b31 opened.
    ASSERT_EQ(trace.Parts.size(), 33u);
    EXPECT_EQ(trace.Parts.back().Data, "x\r\n--b32\r\n\r\ny");
}

TEST(MimeDecodeTest, TenThousandParts) {
    std::string parts;
    std::string expected;
    // Each part gets its own file name and a body holding its number, so the check on the last
    // part shows nothing shifted across ten thousand parts.
    for (int i = 0; i < 10000; ++i) {
        parts += "--b\r\nContent-Disposition: attachment; filename=p" + std::to_string(i) + "\r\n\r\n" +
                 std::to_string(i) + "\r\n";
    }
    const TTrace trace = Decode(Multipart("b", parts + "--b--\r\n"));
    ASSERT_EQ(trace.Parts.size(), 10000u);
    EXPECT_EQ(trace.Parts[9999], (TPart{"", "", "p9999", "9999", true, true}));
}

// A header field is cut at 64 KiB however it is folded; the header goes on after it.
TEST(MimeDecodeTest, LongHeaderFieldsAreCut) {
    std::string folded = "Subject: start";
    // There are 65536 folds of 16 bytes each (CR LF, a blank and 13 characters), making a 1 MiB
    // field far beyond MimeMaxLineBytes.
    for (int i = 0; i < 1024 * 1024 / 16; ++i) folded += "\r\n 0123456789abc";
    const std::string unfolded = "Subject: " + std::string(1024 * 1024, 's');
    for (const std::string& subject : {folded, unfolded}) {
        const TTrace trace =
            Decode(subject + "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
                   "Content-Description: filename=" + std::string(100000, 'n') + "\r\n\r\nbody\r\n--b--\r\n");
        // The kept subject is MimeMaxLineBytes minus the 9 bytes of "Subject: ", so the field name
        // counts toward the cut. Unfolded, the folded subject reads "start", then two blanks
        // before each folded piece: the line break becomes one blank and the fold's own blank
        // follows it.
        EXPECT_EQ(trace.Subject.size(), MimeMaxLineBytes - 9);
        EXPECT_EQ(trace.Subject.substr(0, subject == folded ? 21 : 10),
                  subject == folded ? "start  0123456789abc " : "ssssssssss");
        ASSERT_EQ(trace.Parts.size(), 1u);
        // 30 is the length of "Content-Description: filename=" (20 plus 10), the same cut applied
        // to a part header.
        EXPECT_EQ(trace.Parts[0].FileName.size(), MimeMaxLineBytes - 30);
        EXPECT_EQ(trace.Parts[0].FileName.find_first_not_of('n'), std::string::npos);
        // The body after the oversized field still decodes, so header parsing went on after the
        // cut.
        EXPECT_EQ(trace.Parts[0].Data, "body");
    }
}

// A body line without a line end is decoded in pieces as it arrives, and it is never a boundary.
TEST(MimeDecodeTest, LongBodyLinesAreDecodedInPieces) {
    const std::string block(64 * 1024, 'A');
    const std::size_t blocks = 160;  // 10 MB
    struct TCase {
        std::string Encoding;
        std::size_t Decoded;  // of "--b" and the blocks
    } cases[] = {{"base64", blocks * block.size() / 4 * 3},
                 {"8bit", 3 + blocks * block.size()},
                 {"quoted-printable", 3 + blocks * block.size()}};
    // 160 blocks of 65536 characters make 10485760. For base64, the "b" of "--b" adds one letter,
    // and the single letter left over at the end makes no byte, so 7864320 bytes are decoded. The
    // other encodings also copy the three bytes of "--b".
    for (const TCase& c : cases) {
        TMimeDecode decoder;
        std::size_t decoded = 0;
        // DestStream is installed only when the part header ends, so decoded counts only bytes
        // delivered for the part body.
        decoder.OnPartHeaderEnd = [&] {
            decoder.DestStream = [&](const char*, std::size_t size) { decoded += size; };
        };
        const std::string head = OnePart(c.Encoding, "");
        // Feeds everything before the closing boundary: the headers and the part's opening line.
        // The part is left open with no body yet.
        decoder.Feed(head.data(), head.find("--b--"));
        decoder.Feed("--b", 3);  // data: the line is too long to be a boundary
        for (std::size_t i = 0; i < blocks; ++i) decoder.Feed(block.data(), block.size());
        // Most of the 10 MB must already be delivered while the line is still open; no more than
        // twice MimeMaxLineBytes may be held back.
        EXPECT_GT(decoded, c.Decoded - 2 * MimeMaxLineBytes)
            << c.Encoding << ": held back until the line ends";
        // The CR LF ends the long line, and the boundary on its own line then closes the part.
        decoder.Feed("\r\n--b--\r\n", 9);
        decoder.Finish();
        EXPECT_FALSE(decoder.InPart()) << c.Encoding;
        EXPECT_EQ(decoded, c.Decoded) << c.Encoding;
    }
}

// The CR of a line's CR LF is never data, wherever the line is cut into pieces.
TEST(MimeDecodeTest, CRBeforeLFAtAPieceEdgeOfALongLine) {
    // Line lengths around MimeMaxLineBytes place the CR LF at or beside the point where a long
    // line is split. The second line ends in CR CR LF, of which only the final CR LF is a line
    // end.
    for (const std::size_t dataLength : {MimeMaxLineBytes - 1, MimeMaxLineBytes, MimeMaxLineBytes + 1}) {
        const std::string data(dataLength, 'x');
        const TTrace trace = Decode(OnePart("8bit", data + "\r\n" + data + "\r\r\n"));
        ASSERT_EQ(trace.Parts.size(), 1u);
        EXPECT_EQ(trace.Parts[0].Data, data + "\r\n" + data + "\r") << dataLength;
    }
}

}  // namespace
}  // namespace qx
