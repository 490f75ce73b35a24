/*
 * Tests drive a TSMTPServerDecoder over loopback TCP with SMTPPeer, a raw client that sends
 * arbitrary bytes and reads replies line by line. The fixture installs handlers before Start, and
 * Start waits until the server reports a bound port. Open reads the greeting so that each later
 * Command lines up with its own reply. The ReceiveData handler runs for the server while the test
 * thread reads Stored(), so the two share Messages under Mutex, and FailStoring is atomic. The
 * tests cover a table of scripted command exchanges, content unstuffing, pipelined input, line
 * limits, idle timeouts, session limits, stopping, and waiting for a busy port.
 */
#include "collection/uSMTPServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/SMTPTestPeer.h"
#include "collection/uSMTPCommand.h"
#include "platform/Exceptions.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

using test::SMTPPeer;

// Every session's first reply; Open and TheWholeConversationInOneWrite compare against it.
const std::string Greeting = "220 Welcome to the Collector";
// The reply the tests expect after the ReceiveData handler throws while reading content.
const std::string Retry = "451 Requested action aborted: local error in processing";

// The server with handlers that stand for the collector's: senders named "north" are sites, the
// recipient "nobody" is refused, and messages are kept in memory.
class SMTPServerTest : public ::testing::Test {
  protected:
    // Port 0 lets the system pick a free port, so runs don't collide; BoundPort then reports the
    // real one.
    void SetUp() override {
        Server.SetPort(0);
        Server.Settings.HostName = "collector.test";
        // Only this pair passes; the AUTH LOGIN exchanges send these same words through
        // EncodeBase64.
        Server.Handlers.CheckUser = [](const std::string& user, const std::string& password) {
            return user == "user" && password == "pw";
        };
        // Only the local part is compared, and without case: "NORTH@x" and a bare "north" pass,
        // "south@x" fails.
        Server.Handlers.CheckSender = [](const std::string& address) {
            return SameTextIgnoringCase(SplitAddress(address).Local, "north");
        };
        // Only a local part of exactly "nobody" is refused; every other recipient is accepted.
        Server.Handlers.CheckRecipient = [](const std::string& address) {
            return SplitAddress(address).Local != "nobody";
        };
        // FailStoring is read once before the read starts, so a whole message sees one setting;
        // the throw from inside the read callback is what the failed-store test expects to turn
        // into Retry.
        Server.Handlers.ReceiveData = [this](const TSMTPMessage& message, TSMTPDataReader& reader,
                                             std::string&) {
            std::string content;
            const bool fail = FailStoring.load();
            reader.Read([&](std::string_view bytes) {
                if (fail) throw Exception("disk full");
                content.append(bytes);
            });
            // An incomplete read, such as a client that left or timed out mid-data, stores
            // nothing; the vanishing, idle and stop tests check for an empty Stored().
            if (!reader.Complete()) return;
            // Guards Messages against Stored(), which the test thread calls while sessions may
            // still be running.
            std::lock_guard<std::mutex> lock(Mutex);
            Messages.push_back({message.Sender, message.Recipients, content});
        };
    }
    // Members are destroyed in reverse order, so Messages and Mutex go before Server; stopping
    // here first keeps the handler from touching them afterwards.
    void TearDown() override { Server.Stop(); }

    // Polls for at most 2000 × 5 ms = 10 s; returns 0 if the server never binds, which callers can
    // assert on.
    int Start() {
        Server.Start();
        for (int i = 0; i < 2000 && Server.BoundPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Server.BoundPort();
    }
    // A session that has been greeted, and said EHLO when asked.
    std::unique_ptr<SMTPPeer> Open(bool ehlo = false) {
        auto peer = std::make_unique<SMTPPeer>(Server.BoundPort());
        // Reading the greeting here keeps every later Command paired with the reply to that
        // command.
        EXPECT_EQ(peer->Reply(), Greeting);
        if (ehlo) {
            // SMTPPeer::Reply joins the three continuation lines of the EHLO reply with "\n".
            EXPECT_EQ(peer->Command("EHLO buffer"), "250-collector.test\n250-AUTH LOGIN\n250 HELP");
        }
        return peer;
    }
    struct TStored {
        std::string Sender;
        std::vector<std::string> Recipients;
        std::string Content;
    };
    // Returns a copy taken under the lock, so assertions never read the vector while a session
    // appends.
    std::vector<TStored> Stored() {
        std::lock_guard<std::mutex> lock(Mutex);
        return Messages;
    }

    test::Watchdog Guard;
    TSMTPServerDecoder Server;
    // Atomic because the handler reads it on the server's side while tests set it.
    std::atomic<bool> FailStoring{false};
    std::mutex Mutex;
    std::vector<TStored> Messages;
};

// One scripted session: AuthenticationRequired is applied before the session opens, then each
// step's reply must match exactly.
struct TExchange {
    const char* Name;
    bool AuthenticationRequired;
    // Each command and the reply it must get; the session starts right after the greeting.
    std::vector<std::pair<std::string, std::string>> Steps;
};

// Built once at static initialisation and reused by several exchanges.
const std::string User64 = EncodeBase64("user");
const std::string Pw64 = EncodeBase64("pw");

// A reply such as "503 " is the code with empty text after it, and "<closed>" is SMTPPeer's marker
// for a hung-up connection. The control-byte entry builds its string with an explicit length of 9,
// "VRFY " (5) plus NUL, 'x', CR, 'y', so the embedded NUL is kept; each byte outside printable
// text is expected back as '?'.
const TExchange Exchanges[] = {
    {"HeloAndItsRepeat",
     false,
     {{"HELO buffer", "250 Hello buffer"}, {"HELO again", "503 "}, {"EHLO again", "503 "}}},
    {"HeloWithoutName",
     false,
     {{"HELO", "501 Syntax Error in parameters or arguments"},
      {"EHLO  ", "501 Syntax Error in parameters or arguments"}}},
    {"VerbsInAnyCase", false, {{"helo b", "250 Hello b"}, {"noop", "250 Ok"}, {"rSeT", "250 Ok"}}},
    {"MailBeforeHelo", false, {{"MAIL FROM:<north@x>", "501 Polite people say HELO"}}},
    {"MailSyntax",
     false,
     {{"HELO b", "250 Hello b"},
      {"MAIL <north@x>", "501 Syntax: MAIL FROM:<site@example.com>"},
      {"MAIL FROM <north@x>", "501 Syntax: MAIL FROM:<site@example.com>"},
      {"RCPT <c@x>", "503 "}}},
    {"MailAddressForms",
     false,
     {{"HELO b", "250 Hello b"},
      {"MAIL FROM: <north@x>", "250 north@x Address Okay"},
      {"MAIL FROM:north@x", "250 north@x Address Okay"},
      {"mail from:NORTH@x SIZE=100 BODY=8BITMIME", "250 NORTH@x Address Okay"},
      {"MAIL FROM:<north@x> SIZE=100", "250 north@x Address Okay"},
      {"MAIL FROM:Buffer One <north@x>", "250 north@x Address Okay"},
      {"MAIL FROM:<>", "500  Address Error"},
      {"MAIL FROM:<north>", "250 north Address Okay"},
      {"MAIL FROM:<\"north\"@x>", "500 \"north\"@x Address Error"},
      {"MAIL FROM:<\"a >b\"@x>", "500 \"a >b\"@x Address Error"},
      {"MAIL FROM:<south@x>", "500 south@x Address Error"}}},
    {"RecipientRules",
     false,
     {{"HELO b", "250 Hello b"},
      {"RCPT TO:<c@x>", "503 "},
      {"DATA", "503 "},
      {"MAIL FROM:<north@x>", "250 north@x Address Okay"},
      {"DATA", "503 "},
      {"RCPT <c@x>", "501 Syntax: RCPT TO:<collector@example.com>"},
      {"RCPT TO:<nobody@x>", "500 nobody@x Address Error"},
      {"RCPT TO:<c@x>", "250 c@x Address Okay"},
      {"RSET", "250 Ok"},
      {"RCPT TO:<c@x>", "503 "}}},
    {"RefusedCommands",
     false,
     {{"HELP me", "500 Syntax Error - Command not understood: me"},
      {"VRFY north", "500 Syntax Error - Command not understood: north"},
      {"EXPN list", "500 Syntax Error - Command not understood: list"},
      {"TURN", "500 Syntax Error - Command not understood: "},
      {"SOML x", "500 Syntax Error - Command not understood: x"},
      {"STARTTLS", "500 Syntax Error"},
      {"", "500 Syntax Error"}}},
    {"ControlBytesNeverEchoed",
     false,
     {{"HELO a\x01\x1b[2Jb\x7f", "250 Hello a??[2Jb?"},
      {std::string("VRFY \x00x\ry", 9), "500 Syntax Error - Command not understood: ?x?y"}}},
    {"AuthBeforeEhlo",
     false,
     {{"AUTH LOGIN", "500 Syntax Error"}, {"HELO b", "250 Hello b"}, {"AUTH LOGIN", "500 Syntax Error"}}},
    {"AuthLoginExchange",
     true,
     {{"EHLO b", "250-collector.test\n250-AUTH LOGIN\n250 HELP"},
      {"MAIL FROM:<north@x>", "553 "},
      {"AUTH", "500 Syntax Error"},
      {"auth login", "334 VXNlcm5hbWU6"},
      {User64, "334 UGFzc3dvcmQ6"},
      {"  " + Pw64 + "  ", "235 welcome user"},
      {"MAIL FROM:<north@x>", "250 north@x Address Okay"}}},
    {"AuthLoginInitialResponse",
     true,
     {{"EHLO b", "250-collector.test\n250-AUTH LOGIN\n250 HELP"},
      {"AUTH LOGIN " + EncodeBase64("user"), "334 UGFzc3dvcmQ6"},
      {Pw64, "235 welcome user"},
      {"MAIL FROM:<north@x>", "250 north@x Address Okay"}}},
    {"AuthWrongPassword",
     true,
     {{"EHLO b", "250-collector.test\n250-AUTH LOGIN\n250 HELP"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
      {User64, "334 UGFzc3dvcmQ6"},
      {EncodeBase64("wrong"), "535 Authentication Failed"},
      {"MAIL FROM:<north@x>", "553 "}}},
    {"AuthGarbageAndCancel",
     true,
     {{"EHLO b", "250-collector.test\n250-AUTH LOGIN\n250 HELP"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
      {"%%%not base64", "535 Authentication Failed"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
      {"*", "535 Authentication Failed"},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
      {"", "535 Authentication Failed"},
      {"AUTH LOGIN !!", "535 Authentication Failed"},
      {"NOOP", "250 Ok"}}},
    {"AuthOtherMechanism",
     true,
     {{"EHLO b", "250-collector.test\n250-AUTH LOGIN\n250 HELP"},
      {"AUTH PLAIN AGZvbwBiYXI=", "535 Authentication Failed"}}},
    {"Quit", false, {{"QUIT", "221 Signing Off"}, {"NOOP", "<closed>"}}},
};

// One server serves every exchange, and each exchange gets a new session. AuthenticationRequired
// changes while the server is listening, and the table expects the next session to follow it.
TEST_F(SMTPServerTest, RepliesFollowTheExchangeTable) {
    for (const TExchange& exchange : Exchanges) {
        SCOPED_TRACE(exchange.Name);
        Server.Settings.AuthenticationRequired = exchange.AuthenticationRequired;
        if (!Server.Listening()) {
            // Fatal because no exchange can run without a bound port.
            ASSERT_NE(Start(), 0);
        }
        auto peer = Open();
        // Streaming the command into the failure message identifies which step went wrong.
        for (const auto& [command, reply] : exchange.Steps)
            EXPECT_EQ(peer->Command(command), reply) << command;
    }
}

// With a handler that accepts only an empty user and password, the test expects any AUTH mechanism
// to succeed at once, with an empty name after "welcome".
TEST_F(SMTPServerTest, AnAuthenticationWithoutPasswordCheckAcceptsAnyMechanism) {
    Server.Handlers.CheckUser = [](const std::string& user, const std::string& password) {
        return user.empty() && password.empty();
    };
    Start();
    auto peer = Open(true);
    EXPECT_EQ(peer->Command("AUTH CRAM-MD5"), "235 welcome ");
}

// Message content as sent (already dot-stuffed where the client must) and as stored.
struct TContent {
    const char* Name;
    std::string Sent;
    std::string Stored;
};

// Worked cases: "..\r\n" is stored as ".\r\n"; in "a\nb\n.\n" the ".\n" line ends the message, so
// the stored content is "a\r\nb\r\n"; ".\r" is not a terminator, so that line stays in the data.
const TContent Contents[] = {
    {"Plain", "Subject: x\r\n\r\nbody\r\n", "Subject: x\r\n\r\nbody\r\n"},
    {"DoubleDotLosesOne", "..\r\n..x\r\n...\r\n", ".\r\n.x\r\n..\r\n"},
    {"DotWithOtherTextStays", ".x\r\n. \r\n", ".x\r\n. \r\n"},
    {"BareLineFeedsBecomeCrLf", "a\nb\n.\n", "a\r\nb\r\n"},
    {"BareCarriageReturnIsData", "a\rb\r\n.\rx\r\n", "a\rb\r\n.\rx\r\n"},
    {"Empty", "", ""},
    {"BinaryBytes", std::string("\x00\xff\x80z\r\n", 6), std::string("\x00\xff\x80z\r\n", 6)},
};

// All messages go through one session in turn, so Stored() keeps the order of Contents.
TEST_F(SMTPServerTest, ContentIsUnstuffedUpToTheLoneDot) {
    Start();
    auto peer = Open();
    peer->Command("HELO b");
    for (const TContent& content : Contents) {
        SCOPED_TRACE(content.Name);
        EXPECT_EQ(peer->Command("MAIL FROM:<north@x>"), "250 north@x Address Okay");
        EXPECT_EQ(peer->Command("RCPT TO:<c@x>"), "250 c@x Address Okay");
        EXPECT_EQ(peer->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
        // A terminator alone on its line, whatever the last line ended with.
        const bool endsInLineFeed = content.Sent.empty() || content.Sent.back() == '\n';
        // A terminator is appended unless the content already holds ".\n", as the bare-line-feed
        // case does; "..\r\n" contains ".\r", not ".\n", so it still gets one.
        peer->Send(content.Sent + (endsInLineFeed ? "" : "\r\n") +
                   (content.Sent.find(".\n") != std::string::npos ? "" : ".\r\n"));
        EXPECT_EQ(peer->Reply(), "250 Ok");
        // The transaction ended with the message.
        EXPECT_EQ(peer->Command("RCPT TO:<c@x>"), "503 ");
    }
    const auto stored = Stored();
    // std::size of the array gives the 7 entries, one stored message each.
    ASSERT_EQ(stored.size(), std::size(Contents));
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(stored[i].Content, Contents[i].Stored) << Contents[i].Name;
}

// Every command arrives in a single write, so the server has to take commands and content one by
// one from the same buffered bytes.
TEST_F(SMTPServerTest, TheWholeConversationInOneWrite) {
    Start();
    SMTPPeer peer(Server.BoundPort());
    // The second message's body is the line "QUIT", which must be stored as content, not obeyed;
    // the NOOP after the dot gets the twelfth reply.
    peer.Send(
        "EHLO b\r\nMAIL FROM:<north@x>\r\nRCPT TO:<c@x>\r\nRCPT TO:<d@x>\r\nDATA\r\nfirst\r\n.\r\n"
        "MAIL FROM:<north@y>\r\nRCPT TO:<e@x>\r\nDATA\r\nQUIT\r\n.\r\nNOOP\r\nQUIT\r\n");
    const std::vector<std::string> replies = {Greeting,
                                              "250-collector.test\n250-AUTH LOGIN\n250 HELP",
                                              "250 north@x Address Okay",
                                              "250 c@x Address Okay",
                                              "250 d@x Address Okay",
                                              "354 Start mail input; end with <CRLF>.<CRLF>",
                                              "250 Ok",
                                              "250 north@y Address Okay",
                                              "250 e@x Address Okay",
                                              "354 Start mail input; end with <CRLF>.<CRLF>",
                                              "250 Ok",
                                              "250 Ok",
                                              "221 Signing Off"};
    // 13 replies in order, the greeting first; the final QUIT is answered and the connection
    // closed.
    for (const std::string& reply : replies) EXPECT_EQ(peer.Reply(), reply);
    EXPECT_TRUE(peer.ClosedByServer());
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].Recipients, (std::vector<std::string>{"c@x", "d@x"}));
    EXPECT_EQ(stored[0].Content, "first\r\n");
    EXPECT_EQ(stored[1].Sender, "north@y");
    EXPECT_EQ(stored[1].Content, "QUIT\r\n");
}

TEST_F(SMTPServerTest, OverlongCommandLinesAreRefusedAndThrownAway) {
    Start();
    auto peer = Open();
    // Just over the limit, then 10 MB: both end at their line end and the session goes on.
    peer->Send("NOOP " + std::string(SMTPMaxCommandLine, 'x') + "\r\n");
    EXPECT_EQ(peer->Reply(), "500 Line too long");
    // 10 << 20 is 10,485,760 bytes; only one 500 reply is expected, then the pipelined HELO is
    // answered normally.
    peer->Send(std::string(10 << 20, 'y') + "\r\nHELO b\r\n");
    EXPECT_EQ(peer->Reply(), "500 Line too long");
    EXPECT_EQ(peer->Reply(), "250 Hello b");
    // A line that never ends, then the client leaves: the listener goes on serving.
    peer->Send(std::string(10 << 20, 'z'));
    peer->Close();
    auto next = Open();
    EXPECT_EQ(next->Command("NOOP"), "250 Ok");
}

// Content lines have no command-line limit: a 10,485,760-byte line is stored whole with its CR LF.
TEST_F(SMTPServerTest, AHugeContentLineIsStoredWhole) {
    Start();
    auto peer = Open();
    peer->Command("HELO b");
    peer->Command("MAIL FROM:<north@x>");
    peer->Command("RCPT TO:<c@x>");
    EXPECT_EQ(peer->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    const std::string line(10 << 20, 'q');
    peer->Send(line + "\r\n.\r\n");
    EXPECT_EQ(peer->Reply(), "250 Ok");
    const auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Content, line + "\r\n");
}

TEST_F(SMTPServerTest, AFailedStoreReadsOnToTheDotAndAsksForRetry) {
    // Set before any session, so the first message's handler sees it and throws on its first
    // bytes.
    FailStoring = true;
    Start();
    auto peer = Open();
    peer->Command("HELO b");
    peer->Command("MAIL FROM:<north@x>");
    peer->Command("RCPT TO:<c@x>");
    EXPECT_EQ(peer->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    // Content that looks like commands must not be taken for them.
    peer->Send("QUIT\r\n" + std::string(300000, 'a') + "\r\nRSET\r\n.\r\n");
    EXPECT_EQ(peer->Reply(), Retry);
    // After the failed store the transaction is gone, so RCPT is refused until a new MAIL.
    EXPECT_EQ(peer->Command("RCPT TO:<c@x>"), "503 ");
    FailStoring = false;
    EXPECT_EQ(peer->Command("MAIL FROM:<north@x>"), "250 north@x Address Okay");
    EXPECT_EQ(peer->Command("RCPT TO:<c@x>"), "250 c@x Address Okay");
    EXPECT_EQ(peer->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
    // Command appends "\r\n", so this sends the content line "ok" followed by the lone-dot
    // terminator.
    EXPECT_EQ(peer->Command("ok\r\n."), "250 Ok");
    // Only the second message is stored; the failed one leaves nothing.
    ASSERT_EQ(Stored().size(), 1u);
}

TEST_F(SMTPServerTest, ASenderVanishingInsideDataLeavesNothing) {
    Start();
    {
        auto peer = Open();
        peer->Command("HELO b");
        peer->Command("MAIL FROM:<north@x>");
        peer->Command("RCPT TO:<c@x>");
        peer->Command("DATA");
        // The dot has no CR LF after it, so it does not end the message; the peer leaves scope and
        // closes mid-data.
        peer->Send("half a message\r\n.");
    }
    auto next = Open();
    next->Command("HELO b");
    EXPECT_EQ(next->Command("MAIL FROM:<north@x>"), "250 north@x Address Okay");
    EXPECT_TRUE(Stored().empty());
}

TEST_F(SMTPServerTest, SilentSessionsAreClosed) {
    // Both limits are set short, so the command-phase session and the data-phase session are
    // closed within the test's waits.
    Server.Settings.CommandIdleMs = 300;
    Server.Settings.DataIdleMs = 300;
    Start();
    auto idle = Open();
    auto inData = Open();
    inData->Command("HELO b");
    inData->Command("MAIL FROM:<north@x>");
    inData->Command("RCPT TO:<c@x>");
    inData->Command("DATA");
    // This session then falls silent inside DATA, which DataIdleMs governs.
    inData->Send("part of it\r\n");
    EXPECT_EQ(idle->Reply(), "421 Idle for too long, closing connection");
    EXPECT_TRUE(idle->ClosedByServer());
    EXPECT_EQ(inData->Reply(), "421 Idle for too long, closing connection");
    EXPECT_TRUE(inData->ClosedByServer());
    EXPECT_TRUE(Stored().empty());
}

// Fills every session slot; the next connection gets 554 and is closed.
TEST_F(SMTPServerTest, TheConnectionAfterTheLimitIsRefused) {
    Start();
    std::vector<std::unique_ptr<SMTPPeer>> sessions;
    for (int i = 0; i < SMTPMaxSessions; ++i) sessions.push_back(Open());
    EXPECT_EQ(Server.SessionCount(), SMTPMaxSessions);
    {
        SMTPPeer refused(Server.BoundPort());
        EXPECT_EQ(refused.Reply(), "554 Connection limit exceeded");
        EXPECT_TRUE(refused.ClosedByServer());
    }
    // One leaves: the next is served.
    EXPECT_EQ(sessions.back()->Command("QUIT"), "221 Signing Off");
    EXPECT_TRUE(sessions.back()->ClosedByServer());
    sessions.pop_back();
    // Waits up to 10 s for the server to drop the departed session before opening a new one.
    for (int i = 0; i < 2000 && Server.SessionCount() == SMTPMaxSessions; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto next = Open();
    EXPECT_EQ(next->Command("NOOP"), "250 Ok");
}

// Ten sessions, one halfway through DATA; Stop must end them all and store nothing.
TEST_F(SMTPServerTest, StoppingEndsEverySessionAtOnce) {
    Start();
    std::vector<std::unique_ptr<SMTPPeer>> sessions;
    for (int i = 0; i < 10; ++i) sessions.push_back(Open());
    sessions[0]->Command("HELO b");
    sessions[0]->Command("MAIL FROM:<north@x>");
    sessions[0]->Command("RCPT TO:<c@x>");
    sessions[0]->Command("DATA");
    sessions[0]->Send("unfinished");
    Server.Stop();
    EXPECT_FALSE(Server.Listening());
    EXPECT_EQ(Server.SessionCount(), 0);
    for (auto& session : sessions) {
        // A 1000 ms wait makes a session that is never told fail quickly instead of waiting 20 s.
        EXPECT_EQ(session->Reply(1000), "421 Service shutting down");
        EXPECT_TRUE(session->ClosedByServer(1000));
    }
    EXPECT_TRUE(Stored().empty());
}

TEST_F(SMTPServerTest, ABusyPortIsRetriedUntilItIsFree) {
    int port = 0;
    // HoldPort takes a free port on all addresses, so the server's bind to that same port fails
    // until it is released.
    const int holder = test::HoldPort(port);
    ASSERT_GE(holder, 0);
    Server.SetPort(static_cast<std::uint16_t>(port));
    Server.BindRetryMs = 100;
    // Captures stderr to check that the failed bind was reported.
    testing::internal::CaptureStderr();
    Server.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms, about three retries at 100 ms, the server must still be unbound.
    EXPECT_EQ(Server.BoundPort(), 0);
    ::close(holder);
    for (int i = 0; i < 2000 && Server.BoundPort() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string errors = testing::internal::GetCapturedStderr();
    // The logged text names the configured port and the system error.
    EXPECT_NE(errors.find("SMTP port " + std::to_string(Server.Port()) +
                          " cannot be bound: Address already in use"),
              std::string::npos)
        << errors;
    // Once the holder is closed, the server binds the configured port itself, not some other free
    // one.
    ASSERT_EQ(Server.BoundPort(), Server.Port());
    auto peer = Open();
    EXPECT_EQ(peer->Command("NOOP"), "250 Ok");
}

}  // namespace
}  // namespace qx
