#include "collection/uSMTPThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection/SMTPTestPeer.h"
#include "logging/uLogHandler.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "queue/QueueGlobal.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"
#include "support/SyslogReceiver.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

using test::ReadFile;
using test::SMTPPeer;
using test::SyslogReceiver;
using test::TempDir;
using test::WriteFile;

const std::string Site = "North";
const std::string Retry = "451 Requested action aborted: local error in processing";

// stdout and stderr of a shell command line.
std::string RunShell(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// A multipart message as a buffer sends it, dot-stuffed and ended for DATA.
std::string BufferMessage(const std::string& subject, const std::string& fileName, const std::string& base64Lines,
                          bool closed = true) {
    std::string message = "From: north@buffer\r\nTo: c@collector\r\n";
    if (!subject.empty()) message += "Subject: " + subject + "\r\n";
    message += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\n"
               "--BOUND\r\nContent-Type: text/plain\r\n\r\nData\r\n"
               "--BOUND\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"" + fileName + "\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines;
    if (closed) message += "--BOUND--\r\n";
    return message + ".\r\n";
}

class SMTPThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainThread();
        OpenMainThreadCalls();
        std::filesystem::create_directories(Dir.File("queue"));
        std::filesystem::create_directories(Dir.File("archive"));
        std::filesystem::create_directories(Dir.File("log"));
        DataQueue.SetQueuePath(Dir.File("queue"));
        DataQueue.SetArchivePath(Dir.File("archive"));
        Queue = &DataQueue;
        SiteList = &Sites;
        auto handler = std::make_unique<TLogHandler>(Dir.File("log"));
        handler->SetSyslogPort(Syslog.Port);
        InstallLogHandler(std::move(handler));
        AddSite(Site);
    }
    void TearDown() override {
        Thread.reset();
        ReleaseLogHandler();
        SiteList = nullptr;
        Queue = nullptr;
    }

    void AddSite(const std::string& name) {
        TWriteLock lock(Sites.Sync);
        auto* entry = new TSiteEntry;
        entry->Config.Name = name;
        entry->Config.Mode = smEmail;
        entry->Pending = true;
        Sites.Add(entry);
    }
    void DeleteSite(const std::string& name) {
        TWriteLock lock(Sites.Sync);
        Sites.Delete(Sites.IndexOfName(name));
    }
    bool HasSite(const std::string& name) {
        TReadLock lock(Sites.Sync);
        return Sites.FindSite(name) != nullptr;
    }
    bool Active(const std::string& name = Site) {
        TReadLock lock(Sites.Sync);
        const TSiteEntry* entry = Sites.FindSite(name);
        return entry != nullptr && entry->Active;
    }
    bool Collected(const std::string& name = Site) {
        TReadLock lock(Sites.Sync);
        const TSiteEntry* entry = Sites.FindSite(name);
        return entry != nullptr && !entry->Pending && entry->LastCollection > 0;
    }
    // The site's status lines, oldest first: error mark ('*' or ' ') and text.
    std::vector<std::string> Statuses(const std::string& name = Site) {
        TReadLock lock(Sites.Sync);
        std::vector<std::string> statuses;
        if (const TSiteEntry* entry = Sites.FindSite(name)) {
            for (auto line = entry->Messages.rbegin(); line != entry->Messages.rend(); ++line)
                statuses.push_back(line->substr(line->find('>') + 1));
        }
        return statuses;
    }
    std::map<std::string, std::string> Files(const std::string& directory) {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(directory))
            files[e.path().filename().string()] = ReadFile(e.path().string());
        return files;
    }
    std::map<std::string, std::string> Archive() { return Files(Dir.File("archive")); }
    std::map<std::string, std::string> QueueFiles() { return Files(Dir.File("queue")); }
    std::string LogText() { return ReadFile(Dir.File("log/" + FormatDateTime("yyyy-mm-dd", Now()) + ".log")); }

    // The collector as the controller starts it, on a port of the system's choice.
    void Start(const std::function<void(TSMTPThread&)>& configure = {}) {
        Thread = std::make_unique<TSMTPThread>();
        Thread->SetPort(0);
        Thread->ArchivePath = Dir.File("archive");
        if (configure) configure(*Thread);
        Thread->Resume();
        for (int i = 0; i < 2000 && Thread->BoundPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(Thread->BoundPort(), 0);
    }
    // A session that has said HELO and named the site as sender and one recipient.
    std::unique_ptr<SMTPPeer> Transaction(const std::string& sender = "north@buffer") {
        auto peer = std::make_unique<SMTPPeer>(Thread->BoundPort());
        EXPECT_EQ(peer->Reply(), "220 Welcome to the Collector");
        EXPECT_EQ(peer->Command("HELO buffer"), "250 Hello buffer");
        EXPECT_EQ(peer->Command("MAIL FROM:<" + sender + ">"), "250 " + sender + " Address Okay");
        EXPECT_EQ(peer->Command("RCPT TO:<c@collector>"), "250 c@collector Address Okay");
        EXPECT_EQ(peer->Command("DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
        return peer;
    }
    // Sends one message (ended with its "." line) and gives the reply.
    std::string Send(const std::string& message, const std::string& sender = "north@buffer") {
        auto peer = Transaction(sender);
        peer->Send(message);
        return peer->Reply();
    }
    std::string SendScript(const std::string& arguments) {
        return RunShell("/usr/bin/python3 " QX_TESTS_DIR "/collection/smtp_send.py --port " +
                   std::to_string(Thread->BoundPort()) + " " + arguments);
    }

    test::Watchdog Guard;
    TempDir Dir;
    TSiteList Sites;
    TQueue DataQueue;
    SyslogReceiver Syslog;
    std::unique_ptr<TSMTPThread> Thread;
};

TEST_F(SMTPThreadTest, SmtplibDeliversAnAttachmentWithAndWithoutInitialResponse) {
    Start([](TSMTPThread& thread) { thread.SetAuthenticate(true); });
    const std::string data = RandomBytes(300000, 1);
    WriteFile(Dir.File("North_0001.dat"), data);
    int number = 0;
    for (const char* form : {"", "--no-initial-response"}) {
        SCOPED_TRACE(form);
        ++number;
        // Letter case of user name and password does not matter.
        EXPECT_EQ(SendScript(std::string("--user USER --password KumQuats ") + form +
                             " --sender north@buffer --to c@collector --subject Data --attach " +
                             Dir.File("North_0001.dat")),
                  "OK\n");
        const std::string stored = "Data_0000000000000" + std::to_string(number) + "_North.eml";
        const auto archive = Archive();
        ASSERT_EQ(archive.count(stored), 1u);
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
    EXPECT_EQ(Statuses(), (std::vector<std::string>{" Saving email", " Received " +
                                                        std::to_string(Archive().at("Data_00000000000002_North.eml").size()) +
                                                        " bytes",
                                                    " Extracted attachment of 300000 bytes"}));
    EXPECT_NE(LogText().find("\"North\",\"\",\"E\",\"\",300000,\"File:North_0001.dat\""), std::string::npos)
        << LogText();
    bool emailLine = false;
    for (const std::string& datagram : Syslog.Drain())
        emailLine |= datagram.find("QXCollector EMAIL:\"North\",\"Data_00000000000002_North.eml\"") != std::string::npos;
    EXPECT_TRUE(emailLine);
}

TEST_F(SMTPThreadTest, SwaksWithAuthLoginAndAnAttachment) {
    Start([](TSMTPThread& thread) { thread.SetAuthenticate(true); });
    const std::string data = RandomBytes(100000, 2);
    WriteFile(Dir.File("North_0002.dat"), data);
    const std::string output =
        RunShell("swaks --server 127.0.0.1:" + std::to_string(Thread->BoundPort()) +
            " --auth LOGIN --auth-user user --auth-password kumquats --from north@buffer --to c@collector"
            " --header 'Subject: From swaks' --attach-type application/octet-stream --attach " +
            Dir.File("North_0002.dat"));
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
    EXPECT_EQ(output, [] {
        std::string all;
        for (int i = 0; i < Senders; ++i) all += "OK\n";
        return all;
    }()) << output;
    std::set<std::string> queued;
    for (const auto& [name, content] : QueueFiles()) queued.insert(content);
    EXPECT_EQ(queued, sent);
    // Every message under a counter value of its own.
    std::set<std::string> numbers;
    for (const auto& [name, content] : Archive()) numbers.insert(name.substr(8, 16));
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(Senders));
    EXPECT_EQ(Thread->EmailID(), Senders);
    EXPECT_FALSE(Active("North"));
    EXPECT_FALSE(Active("South"));
    EXPECT_TRUE(Collected("North"));
    EXPECT_TRUE(Collected("South"));
}

TEST_F(SMTPThreadTest, WithoutAuthenticationMailNeedsNone) {
    Start([](TSMTPThread& thread) { thread.SetAuthenticate(true); });
    EXPECT_EQ(SendScript("--sender north@buffer --to c@collector"), "ERR 553 \n");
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
    TSMTPThread& t = *Thread;
    EXPECT_TRUE(t.CheckUser("User", "KUMQUATS"));
    EXPECT_FALSE(t.CheckUser("user", "kumquat"));
    EXPECT_FALSE(t.CheckUser("", ""));
    t.Username = "";
    EXPECT_TRUE(t.CheckUser("anyone", "kumquats"));
    t.Password = "";
    EXPECT_TRUE(t.CheckUser("", ""));

    EXPECT_FALSE(t.CheckSender("west@buffer"));
    EXPECT_TRUE(Statuses("North").empty());
    EXPECT_TRUE(t.CheckSender("NORTH@buffer"));
    EXPECT_EQ(Statuses("North"), std::vector<std::string>{" Receiving email"});
    t.FromDomain = "Buffer.example";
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
    Thread->SetEmailID(8);
    EXPECT_EQ(Thread->NextMessageName("North"), "_00000000000009_North.eml");
    WriteFile(Dir.File("archive/_0000000000000A_North.eml"), "taken");
    EXPECT_EQ(Thread->NextMessageName("North"), "_0000000000000B_North.eml");
    Thread->SetEmailID(0x123456789ABCDEF0);
    EXPECT_EQ(Thread->NextMessageName("North"), "_123456789ABCDEF1_North.eml");
    EXPECT_EQ(Thread->EmailID(), 0x123456789ABCDEF1);
}

TEST_F(SMTPThreadTest, TheSubjectIsCleanedAndCutForTheFileName) {
    Start();
    struct TCase {
        std::string Subject, Stored;
    };
    const std::string longSubject(300, 's');
    const TCase cases[] = {
        {"a/b\x01" "c\rd", "a_b_c_d_00000000000001_North.eml"},
        {"../x", ".._x_00000000000002_North.eml"},
        {longSubject, longSubject.substr(0, 230) + "_00000000000003_North.eml"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Send("Subject: " + c.Subject + "\r\n\r\nbody\r\n.\r\n"), "250 Ok");
        EXPECT_EQ(Archive().count(c.Stored), 1u) << c.Stored;
    }
    // A NUL in the subject.
    EXPECT_EQ(Send(std::string("Subject: n\0l\r\n\r\n.\r\n", 19)), "250 Ok");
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
    EXPECT_EQ(Archive().at("dots_00000000000001_North.eml"), "Subject: dots\r\n\r\n.two\r\n.x\r\nbare\r\nlf\r\n.\r\n");
}

TEST_F(SMTPThreadTest, ASiteDeletedBeforeTheEndOfDataIsRefusedAndNotMadeAgain) {
    Start();
    auto peer = Transaction();
    DeleteSite(Site);
    peer->Send(BufferMessage("x", "North_1.dat", "AAAA\r\n"));
    EXPECT_EQ(peer->Reply(), Retry);
    EXPECT_FALSE(HasSite(Site));
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_TRUE(Archive().empty());
    // Deleted while the message is being stored: the same.
    AddSite(Site);
    peer = Transaction();
    peer->Send("Subject: y\r\n\r\n" + std::string(100000, 'a'));
    for (int i = 0; i < 2000 && !Active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(Active());
    DeleteSite(Site);
    peer->Send("\r\n.\r\n");
    EXPECT_EQ(peer->Reply(), Retry);
    EXPECT_FALSE(HasSite(Site));
    EXPECT_TRUE(Archive().empty());
    EXPECT_EQ(peer->Command("NOOP"), "250 Ok");
}

TEST_F(SMTPThreadTest, TwoMessagesOfOneSiteKeepItActiveUntilBothEnd) {
    Start();
    auto first = Transaction();
    first->Send("Subject: first\r\n\r\npart");
    for (int i = 0; i < 2000 && !Active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(Active());
    EXPECT_EQ(Send("Subject: second\r\n\r\n.\r\n"), "250 Ok");
    EXPECT_TRUE(Active());
    first->Send("\r\n.\r\n");
    EXPECT_EQ(first->Reply(), "250 Ok");
    EXPECT_FALSE(Active());
    EXPECT_EQ(Archive().size(), 2u);
}

TEST_F(SMTPThreadTest, AMissingArchiveGivesRetryAndQueuesNothing) {
    Start([this](TSMTPThread& thread) { thread.ArchivePath = Dir.File("gone"); });
    const std::string attachment = BufferMessage("x", "North_1.dat", "AAECAw==\r\n");
    EXPECT_EQ(Send(attachment), Retry);
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_FALSE(Active());
    EXPECT_FALSE(Collected());
    EXPECT_EQ(Statuses().back().substr(0, 12), "*Exception: ");
    EXPECT_NE(LogText().find("\"North\",\"*E*\",\"E\""), std::string::npos);
    // The directory comes back: the listener still serves.
    std::filesystem::create_directories(Dir.File("gone"));
    EXPECT_EQ(Send(attachment), "250 Ok");
    ASSERT_EQ(QueueFiles().size(), 1u);
    EXPECT_EQ(QueueFiles().begin()->second, std::string("\0\1\2\3", 4));
}

TEST_F(SMTPThreadTest, ALogThatCannotBeWrittenDoesNotChangeTheReply) {
    Start();
    WriteFile(Dir.File("plain-file"), "");
    WithLogHandler([&](TLogHandler& handler) {
        handler.SetLogPath(Dir.File("plain-file/log"));
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(Send(BufferMessage("x", "North_1.dat", "AAECAw==\r\n")), "250 Ok");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(QueueFiles().size(), 1u);
    EXPECT_TRUE(Collected());
}

TEST_F(SMTPThreadTest, ADamagedAttachmentIsNotQueuedButTheMessageIsKept) {
    Start();
    EXPECT_EQ(Send(BufferMessage("cut", "North_1.dat", "AAECAw==\r\n", false)), "250 Ok");
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(Archive().count("cut_00000000000001_North.eml"), 1u);
    EXPECT_EQ(Statuses().back().substr(0, 21), "*Damaged attachment: ");
    EXPECT_NE(LogText().find("\"North\",\"*E*\",\"E\",\"\",4,\"File:North_1.dat: "), std::string::npos) << LogText();
}

TEST_F(SMTPThreadTest, AFullDiskGivesRetryAndLeavesNothingHalfDone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = Dir.File("small");
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct TUnmount {
        std::string Path;
        ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
    } unmount{small};
    // 384 KiB of attachment in 512 KiB of message: the archive fills up while the message is
    // received, the queue while it is decoded.
    std::string lines;
    for (int i = 0; i < 8000; ++i) lines += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n";
    for (const bool archiveFull : {true, false}) {
        SCOPED_TRACE(archiveFull ? "archive full" : "queue full");
        DataQueue.SetQueuePath(archiveFull ? Dir.File("queue") : small);
        Start([&](TSMTPThread& thread) { thread.ArchivePath = archiveFull ? small : Dir.File("archive"); });
        EXPECT_EQ(Send(BufferMessage("big", "North_1.dat", lines)), Retry);
        EXPECT_TRUE(Files(small).empty());
        EXPECT_TRUE(QueueFiles().empty());
        EXPECT_TRUE(Archive().empty());
        EXPECT_FALSE(Collected());
        EXPECT_EQ(Send(BufferMessage("small", "North_2.dat", "AAECAw==\r\n")), "250 Ok");
        EXPECT_EQ(Files(DataQueue.QueuePath()).size(), 1u);
        EXPECT_TRUE(Collected());
        Thread.reset();
        for (const std::string& directory : {small, Dir.File("queue"), Dir.File("archive")}) {
            for (const auto& e : std::filesystem::directory_iterator(directory)) std::filesystem::remove(e.path());
        }
        TWriteLock lock(Sites.Sync);
        Sites.FindSite(Site)->Pending = true;
    }
}

TEST_F(SMTPThreadTest, ABusyPortIsLoggedAndTriedAgainUntilStopped) {
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin6_port);
    Thread = std::make_unique<TSMTPThread>();
    Thread->SetPort(port);
    testing::internal::CaptureStderr();
    Thread->Resume();
    std::string log;
    for (int i = 0; i < 2000 && log.find("cannot be bound") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = LogText();
    }
    EXPECT_NE(log.find("\"SMTP\",\"*E*\",\"E\",\"\",-1,\"SMTP port " + std::to_string(port) +
                       " cannot be bound: Address already in use; retrying\""),
              std::string::npos)
        << log;
    // Stopping ends the wait for the next try.
    Thread->Terminate();
    Thread->WaitFor();
    EXPECT_TRUE(Thread->Finished);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be bound"), std::string::npos);
    ::close(holder);
}

TEST_F(SMTPThreadTest, TheIdleLimitsComeFromTheSettings) {
    Start([](TSMTPThread& thread) {
        thread.CommandIdleSeconds = 1;
        thread.DataIdleSeconds = 1;
    });
    SMTPPeer idle(Thread->BoundPort());
    EXPECT_EQ(idle.Reply(), "220 Welcome to the Collector");
    auto inData = Transaction();
    inData->Send("Subject: slow\r\n");
    EXPECT_EQ(idle.Reply(), "421 Idle for too long, closing connection");
    EXPECT_EQ(inData->Reply(), "421 Idle for too long, closing connection");
    EXPECT_TRUE(Archive().empty());
    EXPECT_FALSE(Active());
}

TEST_F(SMTPThreadTest, TerminateStopsTheServerAndItsSessions) {
    Start();
    auto peer = Transaction();
    peer->Send("unfinished");
    Thread->Terminate();
    Thread->WaitFor();
    EXPECT_TRUE(Thread->Finished);
    EXPECT_EQ(peer->Reply(), "421 Service shutting down");
    EXPECT_FALSE(Active());
    EXPECT_TRUE(Archive().empty());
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
    ASSERT_EQ(Thread->BoundPort(), port);
    SMTPPeer peer(port);
    EXPECT_EQ(peer.Reply(), "220 Welcome to the Collector");
    SMTPPeer old(before);
    EXPECT_FALSE(old.Connected());
}

}  // namespace
}  // namespace qx
