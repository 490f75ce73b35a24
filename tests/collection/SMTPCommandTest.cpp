/*
 * Tests the SMTP helpers: splitting a command line into an upper-cased verb and its argument,
 * reading the path from "FROM:" or "TO:" style arguments, and splitting an address into local part
 * and domain. It also covers base64 encoding and strict decoding and building stored message file
 * names. TDotUnstuffer must remove dot stuffing and stop at the lone-dot end line, even when the
 * stream arrives in pieces of one to four bytes.
 */
#include "collection/uSMTPCommand.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "collection/uSMTPData.h"

namespace qx {
namespace {

TEST(SMTPCommandTest, VerbAndArgument) {
    struct TCase {
        std::string Line, Verb, Argument;
    };
    const TCase cases[] = {
        {"helo buffer", "HELO", "buffer"},
        {"  MaIl   FROM:<a@b>  \r", "MAIL", "FROM:<a@b>"},
        {"AUTH\tLOGIN dXNlcg==", "AUTH", "LOGIN dXNlcg=="},
        {"QUIT", "QUIT", ""},
        {"", "", ""},
        {std::string("NO\0OP x", 7), std::string("NO\0OP", 5), "x"},
    };
    for (const TCase& c : cases) {
        // The cases show the verb upper-cased and cut at the first blank or tab, outer blanks and
        // a trailing CR dropped, and an embedded NUL kept as an ordinary byte.
        const TSMTPCommand command = ParseSMTPCommand(c.Line);
        EXPECT_EQ(command.Verb, c.Verb) << c.Line;
        EXPECT_EQ(command.Argument, c.Argument) << c.Line;
    }
}

TEST(SMTPCommandTest, PathArgument) {
    struct TCase {
        std::string Argument;
        std::optional<std::string> Address;
    };
    const TCase cases[] = {
        {"FROM:<north@x>", "north@x"},
        {"from: <north@x>", "north@x"},
        {"FROM:north@x", "north@x"},
        {"FROM:north@x SIZE=12", "north@x"},
        {"FROM:<north@x> SIZE=12 BODY=8BITMIME", "north@x"},
        {"FROM:\"Buffer <One>\" <north@x>", "north@x"},
        {"FROM:Buffer One <north@x>", "north@x"},
        {"FROM:<\"a b>c\"@x>", "\"a b>c\"@x"},
        {"FROM:\"a b\"@x", "\"a b\"@x"},
        {"FROM:<>", ""},
        {"FROM:", ""},
        {"FROM:<unclosed@x", "unclosed@x"},
        {"FROM <north@x>", std::nullopt},
        {"<north@x>", std::nullopt},
        {"FRO", std::nullopt},
    };
    // The prefix is matched regardless of letter case and may be followed by blanks before the
    // path. nullopt means the argument does not start with the prefix, while an empty path such as
    // "<>" gives an empty string.
    for (const TCase& c : cases) EXPECT_EQ(ParsePathArgument(c.Argument, "FROM:"), c.Address) << c.Argument;
    EXPECT_EQ(ParsePathArgument("to:<c@x>", "TO:"), "c@x");
    EXPECT_EQ(ParsePathArgument("FROM:<c@x>", "TO:"), std::nullopt);
}

TEST(SMTPCommandTest, SplitAddress) {
    struct TCase {
        std::string Address, Local, Domain;
    };
    const TCase cases[] = {
        {"north@example.com", "north", "example.com"},
        {" \tnorth@x", "north", "x"},
        {"north", "north", ""},
        {"north@x>junk", "north", "x"},
        {"a@b@c", "a", "b@c"},
        {"\"Buffer One\" <north@x>", "north", "x"},
        {"\"Buffer One\" north@x", "\"Buffer One\" north", "x"},
        {"\"unclosed <north@x>", "\"unclosed <north", "x"},
        {"", "", ""},
    };
    for (const TCase& c : cases) {
        // Per the cases, an address in angle brackets is taken from inside them, the split is at
        // the first "@", and anything after a closing ">" is dropped.
        const TAddressParts parts = SplitAddress(c.Address);
        EXPECT_EQ(parts.Local, c.Local) << c.Address;
        EXPECT_EQ(parts.Domain, c.Domain) << c.Address;
    }
}

TEST(SMTPCommandTest, Base64) {
    EXPECT_EQ(EncodeBase64("Username:"), "VXNlcm5hbWU6");
    EXPECT_EQ(EncodeBase64("Password:"), "UGFzc3dvcmQ6");
    // Lengths one to four cover both padding amounts and a full group, and the last text checks
    // bytes with the high bit set.
    for (const std::string text : {"a", "ab", "abc", "abcd", "\xff\x80"}) {
        EXPECT_EQ(DecodeBase64(EncodeBase64(text)), text);
    }
    // Outer blanks are trimmed and missing padding is accepted, but the next loop shows nullopt
    // for empty input, inner blanks, misplaced or extra "=" and characters outside the alphabet.
    EXPECT_EQ(DecodeBase64(" dXNlcg== "), "user");
    EXPECT_EQ(DecodeBase64("dXNlcg"), "user");
    for (const char* garbage : {"", "   ", "*", "dXN lcg==", "dX=Ncg==", "dXNlcg===", "d=", "!!"})
        EXPECT_EQ(DecodeBase64(garbage), std::nullopt) << garbage;
}

TEST(SMTPCommandTest, StoredMessageNames) {
    const std::string numbered = "_0000000000000A_North.eml";
    EXPECT_EQ(StoredMessageName("", numbered), numbered);
    EXPECT_EQ(StoredMessageName("Data 12", numbered), "Data 12" + numbered);
    // Each character that is not allowed in a file name becomes "_"; so do the control bytes
    // below, and "/" in "../..", so no path separator survives.
    EXPECT_EQ(StoredMessageName("a\"*/:<=>?\\|b", numbered), "a__________b" + numbered);
    EXPECT_EQ(StoredMessageName(std::string("a\rb\0c\x7f\x1f\td", 9), numbered), "a_b_c___d" + numbered);
    EXPECT_EQ(StoredMessageName("../..", numbered), ".._.." + numbered);
    // 300 bytes: cut so that the whole name is 255 bytes.
    const std::string name = StoredMessageName(std::string(300, 's'), numbered);
    // 255 bytes are the first 230 bytes of the subject plus the 25-byte numbered suffix.
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(230), numbered);
    // Never inside a character: the 230th byte would be the first half of a two-byte "é".
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
    const std::string subject = "x" + accents;
    const std::string cut = StoredMessageName(subject, numbered);
    // The subject is "x" followed by two-byte characters, so keeping 230 bytes would split one;
    // the cut falls back to 229.
    EXPECT_EQ(cut, subject.substr(0, 229) + numbered);
    // Bytes that are not UTF-8 are cut no more than three bytes early.
    EXPECT_EQ(StoredMessageName(std::string(300, '\x82'), numbered), std::string(227, '\x82') + numbered);
}

// The content rules hold wherever the stream is cut into pieces.
TEST(SMTPCommandTest, UnstuffingDoesNotDependOnWhereTheStreamIsCut) {
    struct TCase {
        std::string Sent, Stored, After;
    };
    const TCase cases[] = {
        {"a\r\n..b\r\n.c\r\n..\r\n.\r\nNOOP\r\n", "a\r\n.b\r\n.c\r\n.\r\n", "NOOP\r\n"},
        {".\r\n", "", ""},
        {".\n", "", ""},
        {"x\ny\r\n.\nrest", "x\r\ny\r\n", "rest"},
        {"a\r\r\nb\r.\r\n.\r\r\n.\r\n", "a\r\r\nb\r.\r\n.\r\r\n", ""},
        {"no end", "", ""},
    };
    // A fixed seed makes the 50 rounds cut each stream differently but reproducibly.
    std::mt19937 random(7);
    for (const TCase& c : cases) {
        for (int round = 0; round < 50; ++round) {
            TDotUnstuffer unstuffer;
            std::string out;
            std::size_t at = 0;
            while (at < c.Sent.size() && !unstuffer.Ended()) {
                const std::size_t piece = std::min<std::size_t>(1 + random() % 4, c.Sent.size() - at);
                // Feed returns how many bytes it consumed and stops after the end line, so the
                // rest (c.After) stays unconsumed for the command reader.
                const std::size_t taken = unstuffer.Feed(std::string_view(c.Sent).substr(at, piece), out);
                EXPECT_TRUE(taken == piece || unstuffer.Ended());
                at += taken;
            }
            // A stream without the end line must leave the unstuffer waiting; its output is not
            // compared.
            if (c.Sent == "no end") {
                EXPECT_FALSE(unstuffer.Ended());
                continue;
            }
            EXPECT_TRUE(unstuffer.Ended()) << c.Sent;
            EXPECT_EQ(out, c.Stored) << c.Sent;
            EXPECT_EQ(c.Sent.substr(at), c.After) << c.Sent;
        }
    }
}

}  // namespace
}  // namespace qx
