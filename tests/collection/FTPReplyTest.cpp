/*
 * Tests the FTP reply reader and the passive-reply parser without any network. TFTPReplyReader is
 * fed bytes until Complete is true, and Take then returns the code and the kept lines. The tests
 * cover line assembly for any chunking, refusal of malformed first lines with EFTPConnectionError,
 * the overall byte limit and the caps on what is kept. ParsePassiveReply is checked for which
 * groups of six numbers it accepts.
 */
#include "collection/uFTPReply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qx {
namespace {

// Feeds text whole, or one byte at a time, and returns the first reply; the number of bytes taken.
TFTPReply ReadOne(const std::string& text, bool byteByByte, std::size_t& taken, TFTPReplyLimits limits = {}) {
    TFTPReplyReader reader(limits);
    taken = 0;
    // Feed returns how many bytes it consumed, and the loop stops once a reply is complete, so
    // bytes of a following reply are never fed.
    while (!reader.Complete() && taken < text.size()) {
        taken += reader.Feed(text.data() + taken, byteByByte ? 1 : text.size() - taken);
    }
    EXPECT_TRUE(reader.Complete()) << "no complete reply in: " << text;
    return reader.Take();
}

TEST(FTPReplyReader, AssemblesRepliesWhateverTheChunks) {
    struct Case {
        const char* What;
        std::string Bytes;
        int Code;
        std::vector<std::string> Lines;
    };
    // Each case names the code and the stored lines. In "control bytes become blanks", the tab,
    // 0x01, 0x7f and the stray CR each become a blank, so "a\tb\x01c\x7f\r" is kept as "a b c  ".
    const std::vector<Case> cases = {
        {"one line, CR LF", "220 ready\r\n", 220, {"ready"}},
        {"one line, LF", "331 password\n", 331, {"password"}},
        {"code alone", "200\r\n", 200, {""}},
        {"code and blank", "200 \r\n", 200, {""}},
        {"control bytes become blanks",
         "500 a\tb\x01"
         "c\x7f\r\r\n",
         500,
         {"a b c  "}},
        {"multi-line",
         "230-Welcome\r\n  indented\r\n230-again\r\n230 done\r\n",
         230,
         {"Welcome", "  indented", "again", "done"}},
        {"multi-line, other codes inside",
         "211-Features\r\n 220 no end\r\n220 not ours\r\n211 End\r\n",
         211,
         {"Features", " 220 no end", "220 not ours", "End"}},
        {"multi-line ends at the bare code", "150-a\r\n150\r\n", 150, {"a", ""}},
        {"a code without the blank does not end it", "226-a\r\n226x\r\n226 b\r\n", 226, {"a", "226x", "b"}},
    };
    for (const Case& c : cases) {
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.What) + (byteByByte ? ", byte by byte" : ", whole"));
            std::size_t taken = 0;
            // A second reply is appended, so taken equal to the case's own length shows the reader
            // stopped exactly at the end of the first reply.
            const TFTPReply reply = ReadOne(c.Bytes + "250 next reply\r\n", byteByByte, taken);
            EXPECT_EQ(reply.Code, c.Code);
            EXPECT_EQ(reply.Lines, c.Lines);
            EXPECT_EQ(taken, c.Bytes.size()) << "the next reply's bytes stay";
        }
    }
}

TEST(FTPReplyReader, RefusesWhatIsNoReply) {
    // Wrong digit counts, codes 000 and 600 or above, a code not followed by a blank, an empty
    // line, and a leading blank or hyphen are all refused; the message quotes the line without its
    // line end.
    for (const std::string first : {"HELLO", "22 short", "220x", "2200 ready", "000 zero", "600 high",
                                    "999 high", "", " 220 indented", "-220 x"}) {
        SCOPED_TRACE(first);
        TFTPReplyReader reader;
        const std::string line = first + "\r\n";
        try {
            reader.Feed(line.data(), line.size());
            ADD_FAILURE() << "accepted";
        } catch (const EFTPConnectionError& e) {
            EXPECT_EQ(std::string(e.what()), "Unexpected reply from the server: " + first);
        }
    }
}

TEST(FTPReplyReader, TakesExactlyTheByteLimit) {
    // The limit counts every byte, line ends included.
    const std::string fits = "220 " + std::string(FTPMaxReplyBytes - 6, 'x') + "\r\n";
    // The code and blank take 4 bytes and CR LF takes 2, so a run of FTPMaxReplyBytes - 6 letters
    // makes exactly the limit.
    ASSERT_EQ(fits.size(), FTPMaxReplyBytes);
    std::size_t taken = 0;
    EXPECT_EQ(ReadOne(fits, false, taken).Code, 220);

    // One byte over the limit must throw, even when it all arrives in a single Feed.
    const std::string tooLong = "220 " + std::string(FTPMaxReplyBytes - 5, 'x') + "\r\n";
    TFTPReplyReader reader;
    EXPECT_THROW(reader.Feed(tooLong.data(), tooLong.size()), EFTPConnectionError);

    // A multi-line reply that never ends is cut off the same way.
    TFTPReplyReader endless;
    const std::string line = "220-more\r\n";
    const auto feedForever = [&] {
        // Sends just over FTPMaxReplyBytes of continuation lines; the throw must come before the
        // loop ends.
        for (std::size_t sent = 0; sent <= FTPMaxReplyBytes; sent += line.size())
            endless.Feed(line.data(), line.size());
    };
    EXPECT_THROW(feedForever(), EFTPConnectionError);
}

TEST(FTPReplyReader, KeepsNoMoreThanItsLimits) {
    std::size_t taken = 0;
    // The kept line holds the code too; a CR past the limit is dropped with the rest.
    const TFTPReply longLine = ReadOne("530 " + std::string(5000, 'y') + "\r\n", false, taken);
    // The 5000-byte text is cut to FTPMaxReplyLineKept bytes, "530 " included, yet every byte up
    // to the LF was consumed: 4 + 5000 + 2 = 5006.
    ASSERT_EQ(longLine.Lines.size(), 1u);
    EXPECT_EQ(longLine.Lines[0], std::string(FTPMaxReplyLineKept - 4, 'y'));
    EXPECT_EQ(taken, 5006u);

    // Adds one for each line, so that empty lines also count toward the total.
    const auto keptBytes = [](const TFTPReply& reply) {
        std::size_t total = 0;
        for (const std::string& l : reply.Lines) total += l.size() + 1;
        return total;
    };
    std::string manyLines = "214-help\r\n";
    // 100 lines of 901 bytes go far past FTPMaxReplyTextKept; the kept total may overshoot the cap
    // by at most one line.
    for (int i = 0; i < 100; ++i) manyLines += " " + std::string(900, 'h') + "\r\n";
    const TFTPReply many = ReadOne(manyLines + "214 end\r\n", false, taken);
    EXPECT_LE(keptBytes(many), FTPMaxReplyTextKept + FTPMaxReplyLineKept);
    EXPECT_GT(keptBytes(many), FTPMaxReplyTextKept);

    // Empty lines count too: a flood of them must not pile up.
    std::string emptyLines = "214-help\r\n";
    // 200000 bare LFs inside one multi-line reply; the kept lines stay bounded and Text() still
    // gives only "help".
    for (int i = 0; i < 200000; ++i) emptyLines += "\n";
    const TFTPReply empty = ReadOne(emptyLines + "214 end\r\n", false, taken);
    EXPECT_LE(empty.Lines.size(), FTPMaxReplyTextKept + 1);
    EXPECT_EQ(empty.Text(), "help");
}

TEST(FTPPassiveReply, FindsTheSixNumbers) {
    struct Case {
        std::string Text;
        std::optional<std::string> Host;  // nothing: refused
        int Port = 0;
    };
    // The first run of six comma-separated numbers, each from 0 to 255, is taken, with or without
    // parentheses. The port is the fifth number times 256 plus the sixth, so 195,80 gives 50000. A
    // group with a value over 255 is skipped for a later one. A blank, a minus sign or a missing
    // sixth number refuses the reply.
    const std::vector<Case> cases = {
        {"Entering Passive Mode (192,168,1,10,195,80).", "192.168.1.10", 195 * 256 + 80},
        {"Entering Passive Mode 10,0,0,1,4,1", "10.0.0.1", 1025},
        {"=127,0,0,1,0,21", "127.0.0.1", 21},
        {"Passive (0,0,0,0,255,255)", "0.0.0.0", 65535},
        {"(01,002,3,4,0,0)", "1.2.3.4", 0},
        {"leading zeros are still the number (1,2,3,4,5,00006)", "1.2.3.4", 5 * 256 + 6},
        {"1,2,3 then (10,1,2,3,0,255)", "10.1.2.3", 255},
        {"(300,1,1,1,1,1) (1,1,1,1,1,2)", "1.1.1.1", 258},
        {"99999999999999999999,1,2,3,4,5,6", "1.2.3.4", 5 * 256 + 6},
        {"(1,2,3,4,5,6,7)", "1.2.3.4", 5 * 256 + 6},
        {"(1,2,3,4,5,256)", std::nullopt},
        {"(1,2,3,4,5,6789)", std::nullopt},
        {"(1,2,3,4,5)", std::nullopt},
        {"(1,2,3,4,5,)", std::nullopt},
        {"(1,2,3,4,5 ,6)", std::nullopt},
        {"(1,2,3,4,-5,6)", std::nullopt},
        {"Somewhere", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const std::optional<TFTPPassiveAddress> address = ParsePassiveReply(c.Text);
        ASSERT_EQ(address.has_value(), c.Host.has_value());
        if (!address) continue;
        EXPECT_EQ(address->Host, *c.Host);
        EXPECT_EQ(address->Port, c.Port);
    }
}

}  // namespace
}  // namespace qx
