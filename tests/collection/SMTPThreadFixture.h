/*
 * Runs the collector against a real queue, site list and daily log inside a temporary directory,
 * with site North in e-mail mode set up before each test. SetUp points the global Queue and
 * SiteList at the fixture's own members and installs a log handler that also sends to a local
 * syslog receiver. TearDown stops the collector first, then releases the handler and clears the
 * globals. Tests call Start, then Transaction or Send to speak SMTP, and read the results back
 * through Archive, QueueFiles, Statuses, Collected and LogText; the site queries take the site
 * list's lock.
 */
#pragma once
// The e-mail collector as the controller runs it, with a real queue, site list and log in a scratch
// directory, for the collector's tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "collection/uSMTPThread.h"
#include "logging/uLogHandler.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "queue/QueueGlobal.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"
#include "support/SyslogReceiver.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx::test {

inline const std::string Site = "North";
inline const std::string Retry = "451 Requested action aborted: local error in processing";

// stdout and stderr of a shell command line.
inline std::string RunShell(const std::string& command) {
    std::string output;
    // 2>&1 merges stderr into the captured text; if popen fails the result is empty, and the
    // command's exit status is never returned.
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

inline std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Same seed, same bytes: each byte is the low 8 bits of one mt19937 draw.
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
}

// A multipart message as a buffer sends it, dot-stuffed and ended for DATA.
inline std::string BufferMessage(const std::string& subject, const std::string& fileName,
                                 const std::string& base64Lines, bool closed = true) {
    // An empty subject leaves out the Subject header; base64Lines must end in CRLF so that the
    // closing boundary and the final dot each start a line of their own.
    std::string message = "From: north@buffer\r\nTo: c@collector\r\n";
    if (!subject.empty()) message += "Subject: " + subject + "\r\n";
    message +=
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\n"
        "--BOUND\r\nContent-Type: text/plain\r\n\r\nData\r\n"
        "--BOUND\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"" +
        fileName +
        "\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        base64Lines;
    // closed false omits the closing boundary, leaving the attachment part unterminated.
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
        // These are globals the collector reads, so they must point at live members before any
        // collector starts.
        Queue = &DataQueue;
        SiteList = &Sites;
        auto handler = std::make_unique<TLogHandler>(Dir.File("log"));
        // Syslog datagrams go to the fixture's own receiver, which tests drain.
        handler->SetSyslogPort(Syslog.Port);
        InstallLogHandler(std::move(handler));
        AddSite(Site);
    }
    void TearDown() override {
        // The collector goes first, while the log handler and globals it uses still exist.
        Thread.reset();
        ReleaseLogHandler();
        SiteList = nullptr;
        Queue = nullptr;
    }

    void AddSite(const std::string& name) {
        // A write lock, because collector threads read the same list.
        TWriteLock lock(Sites.Sync);
        auto* entry = new TSiteEntry;
        entry->Config.Name = name;
        entry->Config.Mode = smEmail;
        // Pending stays true until the collector records a collection, so Collected starts out
        // false.
        entry->Pending = true;
        Sites.Add(entry);
    }
    void DeleteSite(const std::string& name) {
        TWriteLock lock(Sites.Sync);
        Sites.DestroyAt(Sites.IndexOfName(name));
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
        // Collected needs both a cleared Pending and a stamped LastCollection; a missing site
        // counts as not collected.
        return entry != nullptr && !entry->Pending && entry->LastCollection > 0;
    }
    // The site's status lines, oldest first: error mark ('*' or ' ') and text.
    std::vector<std::string> Statuses(const std::string& name = Site) {
        TReadLock lock(Sites.Sync);
        std::vector<std::string> statuses;
        if (const TSiteEntry* entry = Sites.FindSite(name)) {
            // Messages is walked backwards, so it holds the newest line first; the text after the
            // first '>' is kept, and a line without '>' stays whole because npos + 1 is 0.
            for (auto line = entry->Messages.rbegin(); line != entry->Messages.rend(); ++line)
                statuses.push_back(line->substr(line->find('>') + 1));
        }
        return statuses;
    }
    std::map<std::string, std::string> Files(const std::string& directory) {
        std::map<std::string, std::string> files;
        // Only direct entries are read, each one whole, and the map keys them by file name in
        // sorted order.
        for (const auto& e : std::filesystem::directory_iterator(directory))
            files[e.path().filename().string()] = ReadFile(e.path().string());
        return files;
    }
    std::map<std::string, std::string> Archive() { return Files(Dir.File("archive")); }
    std::map<std::string, std::string> QueueFiles() { return Files(Dir.File("queue")); }
    std::string LogText() {
        // The file name comes from today's date at the moment of the call.
        return ReadFile(Dir.File("log/" + FormatDateTime("yyyy-mm-dd", Now()) + ".log"));
    }

    // The collector as the controller starts it, on a port of the system's choice.
    void Start(const std::function<void(TSMTPThread&)>& configure = {}) {
        Thread = std::make_unique<TSMTPThread>();
        Thread->SetPort(0);
        Thread->ArchivePath = Dir.File("archive");
        // configure runs before Resume, so the thread starts with the changed settings.
        if (configure) configure(*Thread);
        Thread->Resume();
        for (int i = 0; i < 2000 && Thread->BoundPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // An ASSERT inside a helper returns only from Start; the calling test carries on after a
        // failed bind.
        ASSERT_NE(Thread->BoundPort(), 0);
    }
    // A session that has said HELO and named the site as sender and one recipient.
    std::unique_ptr<SMTPPeer> Transaction(const std::string& sender = "north@buffer") {
        // Each reply is checked in order; the peer is handed back after DATA's 354, ready for the
        // body.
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
        // The peer is destroyed on return, closing its connection once the reply is read.
        auto peer = Transaction(sender);
        peer->Send(message);
        return peer->Reply();
    }
    std::string SendScript(const std::string& arguments) {
        // QX_TESTS_DIR joins the adjacent literals at compile time; the script's stderr comes back
        // together with its stdout.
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

}  // namespace qx::test
