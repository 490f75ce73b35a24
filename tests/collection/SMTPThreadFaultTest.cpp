// The e-mail collector when things go wrong: sites deleted, disks full, logs broken, ports taken.
#include "collection/uSMTPThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "collection/SMTPThreadFixture.h"

namespace qx::test {
namespace {

// Adds nothing to SMTPThreadTest; the cases below use its collector, site and scratch directories.
class SMTPThreadFaultTest : public SMTPThreadTest {};

// The site vanishes after DATA is accepted, and then again mid-body; each time the end of data
// gets Retry, the site is not recreated and nothing is stored.
TEST_F(SMTPThreadFaultTest, ASiteDeletedBeforeTheEndOfDataIsRefusedAndNotMadeAgain) {
    Start();
    auto peer = Transaction();
    // MAIL FROM in Transaction needed the site, so the deletion falls between the sender check and
    // the body.
    DeleteSite(Site);
    peer->Send(BufferMessage("x", "North_1.dat", "AAAA\r\n"));
    EXPECT_EQ(peer->Reply(), Retry);
    EXPECT_FALSE(HasSite(Site));
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_TRUE(Archive().empty());
    // Deleted while the message is being stored: the same.
    AddSite(Site);
    // The new MAIL FROM needs the site to exist again.
    peer = Transaction();
    peer->Send("Subject: y\r\n\r\n" + std::string(100000, 'a'));
    // Up to 2000 polls of 5 ms, about 10 s, until the site shows as active.
    for (int i = 0; i < 2000 && !Active(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(Active());
    DeleteSite(Site);
    peer->Send("\r\n.\r\n");
    EXPECT_EQ(peer->Reply(), Retry);
    EXPECT_FALSE(HasSite(Site));
    EXPECT_TRUE(Archive().empty());
    // The refused message does not end the session.
    EXPECT_EQ(peer->Command("NOOP"), "250 Ok");
}

// While the first message is still mid-body, a second connection delivers a whole one; the site
// clears only when the first message also ends.
TEST_F(SMTPThreadFaultTest, TwoMessagesOfOneSiteKeepItActiveUntilBothEnd) {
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

TEST_F(SMTPThreadFaultTest, AMissingArchiveGivesRetryAndQueuesNothing) {
    // configure runs before Resume, so the collector starts with a missing archive directory.
    Start([this](TSMTPThread& thread) { thread.ArchivePath = Dir.File("gone"); });
    const std::string attachment = BufferMessage("x", "North_1.dat", "AAECAw==\r\n");
    EXPECT_EQ(Send(attachment), Retry);
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_FALSE(Active());
    EXPECT_FALSE(Collected());
    // Statuses lists oldest first, so back() is the newest line; its leading '*' is the error
    // mark.
    EXPECT_EQ(Statuses().back().substr(0, 12), "*Exception: ");
    EXPECT_NE(LogText().find("\"North\",\"*E*\",\"E\""), std::string::npos);
    // The directory comes back: the listener still serves.
    std::filesystem::create_directories(Dir.File("gone"));
    EXPECT_EQ(Send(attachment), "250 Ok");
    ASSERT_EQ(QueueFiles().size(), 1u);
    // The explicit length 4 keeps the NUL bytes that a C-string constructor would stop at.
    EXPECT_EQ(QueueFiles().begin()->second, std::string("\0\1\2\3", 4));
}

TEST_F(SMTPThreadFaultTest, ALogThatCannotBeWrittenDoesNotChangeTheReply) {
    Start();
    // A plain file in the path makes every write to plain-file/log fail.
    WriteFile(Dir.File("plain-file"), "");
    WithLogHandler([&](TLogHandler& handler) { handler.SetLogPath(Dir.File("plain-file/log")); });
    // Whatever goes to stderr during the send is captured and then discarded by GetCapturedStderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Send(BufferMessage("x", "North_1.dat", "AAECAw==\r\n")), "250 Ok");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(QueueFiles().size(), 1u);
    EXPECT_TRUE(Collected());
}

// Without the closing boundary the message is still archived under its subject and counter, but
// the attachment is reported damaged and not queued.
TEST_F(SMTPThreadFaultTest, ADamagedAttachmentIsNotQueuedButTheMessageIsKept) {
    Start();
    EXPECT_EQ(Send(BufferMessage("cut", "North_1.dat", "AAECAw==\r\n", false)), "250 Ok");
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(Archive().count("cut_00000000000001_North.eml"), 1u);
    EXPECT_EQ(Statuses().back().substr(0, 21), "*Damaged attachment: ");
    EXPECT_NE(LogText().find("\"North\",\"*E*\",\"E\",\"\",4,\"File:North_1.dat: "), std::string::npos)
        << LogText();
}

TEST_F(SMTPThreadFaultTest, AFullDiskGivesRetryAndLeavesNothingHalfDone) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const std::string small = Dir.File("small");
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    // Unmounts on every exit from the test, failed assertions included; MNT_DETACH does not wait
    // for open files to close.
    struct TUnmount {
        std::string Path;
        ~TUnmount() { ::umount2(Path.c_str(), MNT_DETACH); }
    } unmount{small};
    // 384 KiB of attachment in 512 KiB of message: the archive fills up while the message is
    // received, the queue while it is decoded.
    std::string lines;
    // 8000 lines of 66 bytes make 528000 bytes of message; each line's 64 base64 characters carry
    // 48 bytes, 384000 in all; both exceed the 262144-byte tmpfs.
    for (int i = 0; i < 8000; ++i)
        lines += "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n";
    for (const bool archiveFull : {true, false}) {
        SCOPED_TRACE(archiveFull ? "archive full" : "queue full");
        DataQueue.SetQueuePath(archiveFull ? Dir.File("queue") : small);
        Start([&](TSMTPThread& thread) { thread.ArchivePath = archiveFull ? small : Dir.File("archive"); });
        EXPECT_EQ(Send(BufferMessage("big", "North_1.dat", lines)), Retry);
        // No partial file may remain, either on the full file system or anywhere else.
        EXPECT_TRUE(Files(small).empty());
        EXPECT_TRUE(QueueFiles().empty());
        EXPECT_TRUE(Archive().empty());
        EXPECT_FALSE(Collected());
        // A four-byte attachment still fits, so the collector recovers without a restart.
        EXPECT_EQ(Send(BufferMessage("small", "North_2.dat", "AAECAw==\r\n")), "250 Ok");
        EXPECT_EQ(Files(DataQueue.QueuePath()).size(), 1u);
        EXPECT_TRUE(Collected());
        // Destroys the collector before its directories are emptied; the next Start builds a new
        // one with the other paths.
        Thread.reset();
        for (const std::string& directory : {small, Dir.File("queue"), Dir.File("archive")}) {
            for (const auto& e : std::filesystem::directory_iterator(directory))
                std::filesystem::remove(e.path());
        }
        // Pending is set again, so Collected in the next round reflects only that round.
        TWriteLock lock(Sites.Sync);
        Sites.FindSite(Site)->Pending = true;
    }
}

TEST_F(SMTPThreadFaultTest, ABusyPortIsLoggedAndTriedAgainUntilStopped) {
    int port = 0;
    const int holder = HoldPort(port);
    ASSERT_GE(holder, 0);
    // Built by hand and not through Start, whose assertion on a bound port would fail here.
    Thread = std::make_unique<TSMTPThread>();
    Thread->SetPort(port);
    testing::internal::CaptureStderr();
    Thread->Resume();
    std::string log;
    for (int i = 0; i < 2000 && log.find("cannot be bound") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log = LogText();
    }
    // Logged under the source SMTP, with the error mark and -1 in the size field.
    EXPECT_NE(log.find("\"SMTP\",\"*E*\",\"E\",\"\",-1,\"SMTP port " + std::to_string(port) +
                       " cannot be bound: Address already in use; retrying\""),
              std::string::npos)
        << log;
    // Stopping ends the wait for the next try.
    Thread->Terminate();
    // Terminate ends the wait between bind attempts, so WaitFor returns although the port stays
    // taken.
    Thread->WaitFor();
    EXPECT_TRUE(Thread->Finished);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be bound"), std::string::npos);
    ::close(holder);
}

// With both limits at one second, a session idle after the greeting and a session idle inside DATA
// both get 421; nothing is archived.
TEST_F(SMTPThreadFaultTest, TheIdleLimitsComeFromTheSettings) {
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

// A half-sent body gets 421 on Terminate, the thread finishes, and neither an archived file nor an
// active flag is left behind.
TEST_F(SMTPThreadFaultTest, TerminateStopsTheServerAndItsSessions) {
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

}  // namespace
}  // namespace qx::test
