/*
 * Delivers mail to a running collector and checks each trace it leaves: the archived message, the
 * queued attachment, the site status, the daily log and the syslog datagram. Real clients, a
 * Python sending script and a command-line SMTP client, cover authentication with and without an
 * initial response and many parallel senders. Other cases call the user, sender and recipient
 * checks and the message naming directly, or send hand-made messages to test subject cleaning, dot
 * handling, the refusal to overwrite archived files, and a port change while running.
 */
#include "collection/uSMTPThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "collection/SMTPThreadFixture.h"

namespace qx::test {
namespace {

TEST_F(SMTPThreadTest, SmtplibDeliversAnAttachmentWithAndWithoutInitialResponse) {
    Start([](TSMTPThread& thread) { thread.SetAuthenticate(true); });
    const std::string data = RandomBytes(300000, 1);
    WriteFile(Dir.File("North_0001.dat"), data);
    int number = 0;
    // number follows the message counter, which starts at 1 and advances once per delivery.
    for (const char* form : {"", "--no-initial-response"}) {
        SCOPED_TRACE(form);
        ++number;
        // Letter case of user name and password does not matter.
        EXPECT_EQ(SendScript(std::string("--user USER --password KumQuats ") + form +
                             " --sender north@buffer --to c@collector --subject Data --attach " +
                             Dir.File("North_0001.dat")),
                  "OK\n");
        // The fixed prefix of 13 zeros gives the 14-digit counter only while number is below 10.
        const std::string stored = "Data_0000000000000" + std::to_string(number) + "_North.eml";
        const auto archive = Archive();
        ASSERT_EQ(archive.count(stored), 1u);
        // The archived copy keeps the terminating dot line: its last 5 bytes are CRLF, dot, CRLF.
        EXPECT_EQ(archive.at(stored).substr(archive.at(stored).size() - 5), "\r\n.\r\n");
    }
    const auto queue = QueueFiles();
    ASSERT_EQ(queue.size(), 2u);
    for (const auto& [name, content] : queue) {
        EXPECT_EQ(name.substr(0, 8), "North=_0");
        EXPECT_EQ(content, data);
    }
    EXPECT_TRUE(Collected());
    EXPECT_FALSE(Active());
    // "Receiving email" of MAIL went when the site became active for the message.
    EXPECT_EQ(
        Statuses(),
        (std::vector<std::string>{
            " Saving email",
            " Received " + std::to_string(Archive().at("Data_00000000000002_North.eml").size()) + " bytes",
            " Extracted attachment of 300000 bytes"}));
    // The expected fields are the site, an empty error mark, E, an empty field, the 300000 bytes
    // and the attachment's file name.
    EXPECT_NE(LogText().find("\"North\",\"\",\"E\",\"\",300000,\"File:North_0001.dat\""), std::string::npos)
        << LogText();
    bool emailLine = false;
    for (const std::string& datagram : Syslog.Drain())
        emailLine |= datagram.find("QXCollector EMAIL:\"North\",\"Data_00000000000002_North.eml\"") !=
                     std::string::npos;
    EXPECT_TRUE(emailLine);
}

TEST_F(SMTPThreadTest, SwaksWithAuthLoginAndAnAttachment) {
    Start([](TSMTPThread& thread) { thread.SetAuthenticate(true); });
    const std::string data = RandomBytes(100000, 2);
    WriteFile(Dir.File("North_0002.dat"), data);
    // Lower-case credentials with AUTH LOGIN; the space in the subject survives into the archived
    // name.
    const std::string output = RunShell(
        "swaks --server 127.0.0.1:" + std::to_string(Thread->BoundPort()) +
        " --auth LOGIN --auth-user user --auth-password kumquats --from north@buffer --to c@collector"
        " --header 'Subject: From swaks' --attach-type application/octet-stream --attach " +
        Dir.File("North_0002.dat"));
    // The transcript must contain the server's 250 Ok for the message.
    EXPECT_NE(output.find("<-  250 Ok"), std::string::npos) << output;
    const auto queue = QueueFiles();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.begin()->second, data);
    EXPECT_EQ(Archive().count("From swaks_00000000000001_North.eml"), 1u);
}

TEST_F(SMTPThreadTest, ParallelSendersOfTwoSitesEachGetTheirOwnMessage) {
    AddSite("South");
    Start();
    constexpr int Senders = 24;
    std::set<std::string> sent;
    std::string script;
    // Odd i sends as north, even i as south; each file differs in size and seed, so its contents
    // identify its message.
    for (int i = 0; i < Senders; ++i) {
        const std::string file = Dir.File("data" + std::to_string(i) + ".dat");
        const std::string data = RandomBytes(50000 + i, 100 + i);
        WriteFile(file, data);
        sent.insert(data);
        script += "/usr/bin/python3 " QX_TESTS_DIR "/collection/smtp_send.py --port " +
                  std::to_string(Thread->BoundPort()) + " --sender " + (i % 2 ? "north" : "south") +
                  "@buffer --to c@collector --subject Parallel --attach " + file + " & ";
    }
    const std::string output = RunShell("(" + script + "wait)");
    // The senders share one pipe, so their lines may come apart: count what they said.
    int accepted = 0;
    // Each hit is stepped past by its two characters before the next search.
    for (std::size_t at = output.find("OK"); at != std::string::npos; at = output.find("OK", at + 2)) ++accepted;
    EXPECT_EQ(accepted, Senders) << output;
    EXPECT_EQ(output.find("ERR"), std::string::npos) << output;
    std::set<std::string> queued;
    for (const auto& [name, content] : QueueFiles()) queued.insert(content);
    EXPECT_EQ(queued, sent);
    // Every message under a counter value of its own.
    std::set<std::string> numbers;
    // In Parallel_00000000000001_North.eml, characters 8 to 23 are _00000000000001_, the counter
    // between its underscores, so two messages with the same counter would collapse into one set
    // entry.
    for (const auto& [name, content] : Archive()) numbers.insert(name.substr(8, 16));
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(Senders));
    // One counter step per message, shared by both sites.
    EXPECT_EQ(Thread->EmailID(), Senders);
    EXPECT_FALSE(Active("North"));
    EXPECT_FALSE(Active("South"));
    EXPECT_TRUE(Collected("North"));
    EXPECT_TRUE(Collected("South"));
}

TEST_F(SMTPThreadTest, WithoutAuthenticationMailNeedsNone) {
    Start([](TSMTPThread& thread) { thread.SetAuthenticate(true); });
    // Authentication is required and the script gives no credentials, so it is refused with 553.
    EXPECT_EQ(SendScript("--sender north@buffer --to c@collector"), "ERR 553 \n");
    // Changed on the running collector; the next session needs no login.
    Thread->SetAuthenticate(false);
    EXPECT_EQ(SendScript("--sender north@buffer --to c@collector"), "OK\n");
    // Nothing attached: stored and collected, nothing queued.
    EXPECT_EQ(Archive().count("_00000000000001_North.eml"), 1u);
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_TRUE(Collected());
}

TEST_F(SMTPThreadTest, ChecksFollowTheOptions) {
    AddSite("South");
    Thread = std::make_unique<TSMTPThread>();
    // The collector is never started: the checks are called directly.
    TSMTPThread& t = *Thread;
    // The comparison ignores letter case; a wrong password fails, and so do empty credentials
    // while both settings are set.
    EXPECT_TRUE(t.CheckUser("User", "KUMQUATS"));
    EXPECT_FALSE(t.CheckUser("user", "kumquat"));
    EXPECT_FALSE(t.CheckUser("", ""));
    t.Username = "";
    // An empty Username accepts any user name with the right password; with Password empty as
    // well, anything passes.
    EXPECT_TRUE(t.CheckUser("anyone", "kumquats"));
    t.Password = "";
    EXPECT_TRUE(t.CheckUser("", ""));

    // An unknown sender's local part names no site: it is refused, gets no status line, and no
    // site is made.
    EXPECT_FALSE(t.CheckSender("west@buffer"));
    EXPECT_TRUE(Statuses("North").empty());
    // The local part matches a site name regardless of case, and an accepted sender adds a
    // Receiving email status.
    EXPECT_TRUE(t.CheckSender("NORTH@buffer"));
    EXPECT_EQ(Statuses("North"), std::vector<std::string>{" Receiving email"});
    t.FromDomain = "Buffer.example";
    // With FromDomain set, the domain must match too, also regardless of case.
    EXPECT_TRUE(t.CheckSender("south@buffer.EXAMPLE"));
    EXPECT_FALSE(t.CheckSender("south@elsewhere"));
    EXPECT_EQ(Statuses("South"), (std::vector<std::string>{" Receiving email", " Receiving email"}));

    EXPECT_TRUE(t.CheckRecipient("anybody@anywhere"));
    t.ToAddress = "Collector";
    EXPECT_TRUE(t.CheckRecipient("collector@anywhere"));
    EXPECT_FALSE(t.CheckRecipient("other@anywhere"));
    t.ToDomain = "site.example";
    EXPECT_TRUE(t.CheckRecipient("COLLECTOR@SITE.example"));
    EXPECT_FALSE(t.CheckRecipient("collector@elsewhere"));
    EXPECT_FALSE(HasSite("west"));
}

TEST_F(SMTPThreadTest, MessageNamesCountInUpperCaseHexAndSkipTakenNames) {
    Thread = std::make_unique<TSMTPThread>();
    Thread->ArchivePath = Dir.File("archive");
    // NextMessageName steps the counter before using it, so 8 gives 9.
    Thread->SetEmailID(8);
    EXPECT_EQ(Thread->NextMessageName("North"), "_00000000000009_North.eml");
    WriteFile(Dir.File("archive/_0000000000000A_North.eml"), "taken");
    // Name A is already taken in the archive, so it is skipped and the counter ends on B; taken
    // names use up counter values.
    EXPECT_EQ(Thread->NextMessageName("North"), "_0000000000000B_North.eml");
    Thread->SetEmailID(0x123456789ABCDEF0);
    // A 16-digit value fills the field without padding; the 14-digit width is only a minimum.
    EXPECT_EQ(Thread->NextMessageName("North"), "_123456789ABCDEF1_North.eml");
    EXPECT_EQ(Thread->EmailID(), 0x123456789ABCDEF1);
}

TEST_F(SMTPThreadTest, TheSubjectIsCleanedAndCutForTheFileName) {
    Start();
    struct TCase {
        std::string Subject, Stored;
    };
    const std::string longSubject(300, 's');
    // The first literal is split because \x01c would read as a single hex escape; slash, control
    // byte and CR each become '_', while .. survives because only the slash is replaced, and 300
    // characters are cut to the first 230.
    const TCase cases[] = {
        {"a/b\x01"
         "c\rd",
         "a_b_c_d_00000000000001_North.eml"},
        {"../x", ".._x_00000000000002_North.eml"},
        {longSubject, longSubject.substr(0, 230) + "_00000000000003_North.eml"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Send("Subject: " + c.Subject + "\r\n\r\nbody\r\n.\r\n"), "250 Ok");
        EXPECT_EQ(Archive().count(c.Stored), 1u) << c.Stored;
    }
    // A NUL in the subject.
    EXPECT_EQ(Send(std::string("Subject: n\0l\r\n\r\n.\r\n", 19)), "250 Ok");
    // The NUL, kept in by the explicit 19-byte length of the string sent, becomes '_' like the
    // other control bytes.
    EXPECT_EQ(Archive().count("n_l_00000000000004_North.eml"), 1u);
    EXPECT_EQ(Archive().size(), 4u);
}

TEST_F(SMTPThreadTest, AStoredMessageIsNeverReplaced) {
    Start();
    WriteFile(Dir.File("archive/Same_00000000000001_North.eml"), "older");
    // The final name of the first message is taken already: it keeps its numbered name.
    EXPECT_EQ(Send("Subject: Same\r\n\r\nfirst\r\n.\r\n"), "250 Ok");
    EXPECT_EQ(Send("Subject: Same\r\n\r\nsecond\r\n.\r\n"), "250 Ok");
    const auto archive = Archive();
    EXPECT_EQ(archive.at("Same_00000000000001_North.eml"), "older");
    ASSERT_EQ(archive.count("_00000000000001_North.eml"), 1u);
    EXPECT_NE(archive.at("_00000000000001_North.eml").find("first"), std::string::npos);
    ASSERT_EQ(archive.count("Same_00000000000002_North.eml"), 1u);
    EXPECT_NE(archive.at("Same_00000000000002_North.eml").find("second"), std::string::npos);
    EXPECT_EQ(archive.size(), 3u);
}

TEST_F(SMTPThreadTest, TheStoredMessageIsUnstuffedAndEndsWithTheDot) {
    Start();
    EXPECT_EQ(Send("Subject: dots\r\n\r\n..two\r\n.x\r\nbare\nlf\r\n.\r\n"), "250 Ok");
    EXPECT_EQ(Archive().at("dots_00000000000001_North.eml"),
              "Subject: dots\r\n\r\n.two\r\n.x\r\nbare\r\nlf\r\n.\r\n");
}

TEST_F(SMTPThreadTest, ANewPortIsListenedOnAtOnce) {
    Start();
    const int before = Thread->BoundPort();
    // A port that was free a moment ago.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    const int port = ntohs(address.sin_port);
    Thread->SetPort(port);
    EXPECT_EQ(Thread->Port(), port);
    // No wait is needed: SetPort has rebound by the time it returns.
    ASSERT_EQ(Thread->BoundPort(), port);
    SMTPPeer peer(port);
    EXPECT_EQ(peer.Reply(), "220 Welcome to the Collector");
    SMTPPeer old(before);
    EXPECT_FALSE(old.Connected());
}

}  // namespace
}  // namespace qx::test
