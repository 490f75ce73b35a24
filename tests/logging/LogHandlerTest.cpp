/*
 * Tests for the log handler, which appends each event as a quoted CSV record to a file named after
 * today's date inside its log directory and sends a syslog copy of it over UDP. The fixture
 * installs a handler that points at a temporary directory and at the port of a local test
 * receiver, and it releases the handler after each test. Tests reach the installed handler only
 * through LogEvent, LogEmail and WithLogHandler. The derived fixture swaps in a counted, blockable
 * host lookup and a clock the test moves, so the once-a-minute retry limit and the locking around
 * a lookup can be checked. Plain tests cover the datagram format and the file helpers.
 */
#include "logging/uLogHandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/uUtility.h"
#include "support/SyslogReceiver.h"
#include "support/TempDir.h"

namespace qx {
namespace {

using test::ReadFile;
using test::SyslogReceiver;
using test::TempDir;
using test::WriteFile;

// Digits become '9', so that times of day can be compared by their shape.
std::string Shape(const std::string& text) {
    std::string shape = text;
    for (char& c : shape) {
        if (c >= '0' && c <= '9') c = '9';
    }
    return shape;
}

// The seven column names written at the top of a new file, quoted and ended by CR LF. Lines()
// checks them and reads records from after them.
const std::string LogHeader =
    "\"Date\",\"Name\",\"Error\",\"Origin\",\"Device/Destination\",\"Size\",\"Message\"\r\n";

class LogHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { Install(Dir.Path); }
    // Releasing here leaves no handler installed for the next test.
    void TearDown() override { ReleaseLogHandler(); }

    // Each handler sends its copies to the receiver's port. Installing a new one replaces the
    // current handler, and the restart test depends on that.
    void Install(const std::string& path) {
        auto handler = std::make_unique<TLogHandler>(path);
        handler->SetSyslogPort(Receiver.Port);
        InstallLogHandler(std::move(handler));
    }
    std::string TodaysLog() { return Dir.File(FormatDateTime("yyyy-mm-dd", Now()) + ".log"); }
    // The record lines of today's file after its header.
    std::vector<std::string> Lines() {
        const std::string text = ReadFile(TodaysLog());
        EXPECT_EQ(text.substr(0, LogHeader.size()), LogHeader);
        std::vector<std::string> lines;
        // The CR LF ends each record and is not part of it. A trailing piece without CR LF is
        // reported as a failure and left out.
        for (std::size_t at = LogHeader.size(); at < text.size();) {
            const std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a line without CR LF";
                break;
            }
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }

    TempDir Dir;
    SyslogReceiver Receiver;
};

TEST_F(LogHandlerTest, WritesTheLineAndItsSyslogCopy) {
    // The second event's true error flag shows as *E* in the Error column and raises the
    // datagram's PRI from <30> to <27>.
    LogEvent("Site7", false, 'F', "10.0.0.9", 1234, "File:data001.dat");
    LogEvent("File:Site7=_000000000001.data", true, 'Q', "/out/x.dat", 0, "Failed@0 Reason=-2");

    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The first 21 bytes are the quoted 19-byte stamp. Its digits are masked because the time
    // cannot be known ahead.
    EXPECT_EQ(Shape(lines[0].substr(0, 21)), "\"9999-99-99 99:99:99\"");
    EXPECT_EQ(lines[0].substr(21), ",\"Site7\",\"\",\"F\",\"10.0.0.9\",1234,\"File:data001.dat\"");
    EXPECT_NE(lines[1].find(",\"File:Site7=_000000000001.data\",\"*E*\",\"Q\",\"/out/x.dat\",0,"
                            "\"Failed@0 Reason=-2\""),
              std::string::npos)
        << lines[1];

    for (int i = 0; i < 2; ++i) {
        const std::string datagram = Receiver.Receive();
        // "<PRI>Mmm dd hh:nn:ss host text"
        EXPECT_EQ(datagram.substr(0, 4), i == 0 ? "<30>" : "<27>") << datagram;
        // From byte 4: a three-letter month, then bytes 7 to 18 hold the day padded with a blank
        // to two places, a blank, and the time.
        EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(datagram.substr(4, 3)), std::string::npos);
        const std::string day = Shape(datagram.substr(7, 12));
        EXPECT_TRUE(day == "  9 99:99:99" || day == " 99 99:99:99") << datagram;
        // What follows is a blank, the local IPv4 address, the tag, and the file line exactly as
        // written.
        EXPECT_EQ(datagram.substr(19), " " + LocalIPv4Address() + " QXCollector LOG:" + lines[static_cast<std::size_t>(i)]);
    }
}

// PRI is 24 plus the severity, so 3 gives <27> and 6 gives <30>. A day below 10 is padded with a
// blank, and milliseconds are dropped: 07:08:09.900 prints as 07:08:09.
TEST(SyslogDatagram, FormatsPriStampHostAndCutsAt1024Bytes) {
    const struct {
        int severity;
        TDateTime stamp;
        const char* expected;
    } cases[] = {
        {3, EncodeDateTime(2024, 3, 5, 7, 8, 9, 900), "<27>Mar  5 07:08:09 10.1.2.3 text"},
        {6, EncodeDateTime(2023, 12, 25, 23, 59, 0, 0), "<30>Dec 25 23:59:00 10.1.2.3 text"},
        {6, EncodeDateTime(2025, 1, 1, 0, 0, 0, 0), "<30>Jan  1 00:00:00 10.1.2.3 text"},
    };
    for (const auto& c : cases) EXPECT_EQ(TLogHandler::SyslogDatagram(c.severity, c.stamp, "10.1.2.3", "text"), c.expected);

    // With a 2000-byte text the datagram is cut to 1024 bytes in all, header included, and the
    // text fills it to its last byte.
    const std::string datagram = TLogHandler::SyslogDatagram(6, 1, "10.1.2.3", std::string(2000, 'x'));
    EXPECT_EQ(datagram.size(), 1024u);
    EXPECT_EQ(datagram.back(), 'x');
}

TEST_F(LogHandlerTest, LongLinesReachTheReceiverCutTo1024Bytes) {
    LogEvent("s", false, 'Q', "", 0, std::string(3000, 'm'));
    const std::string datagram = Receiver.Receive();
    EXPECT_EQ(datagram.size(), 1024u);
    // The file keeps all 3000 bytes; only the datagram is cut. The length is the message plus a
    // record of the same shape with an empty message, and the stamp's digits do not affect that
    // length.
    EXPECT_EQ(Lines().at(0).size(), 3000u + std::string("\"2024-01-01 00:00:00\",\"s\",\"\",\"Q\",\"\",0,\"\"").size());
}

TEST_F(LogHandlerTest, CleansOnlyLineBreaksOfTheMessage) {
    LogEvent("na\rme", false, 'E', "dev\n", 5, "one\r\ntwo \"quoted\" caf\xE9\n");
    // The name and the device keep their breaks and so split the file line; the message does not.
    const std::string text = ReadFile(TodaysLog());
    // In the message, CR LF became one blank and the final LF is gone. Inner quotes are not
    // doubled, and byte 0xE9 is kept.
    EXPECT_NE(text.find(",\"na\rme\",\"\",\"E\",\"dev\n\",5,\"one two \"quoted\" caf\xE9\"\r\n"), std::string::npos)
        << text;
}

TEST_F(LogHandlerTest, AppendsUnderTheExistingHeaderAfterARestart) {
    LogEvent("first", false, 'Q', "", 0, "one");
    Install(Dir.Path);  // a new handler, as after a restart
    LogEvent("second", false, 'Q', "", 0, "two");
    // Lines() checks the header only at the top, so two records here mean the restart did not
    // write a second header.
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"first\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"second\""), std::string::npos);
}

TEST_F(LogHandlerTest, AppendsInTheFileHeadersColumnOrder) {
    // A file whose columns were reordered by hand keeps its own order.
    WriteFile(TodaysLog(), "\"Message\",\"Name\",\"Size\"\r\n\"old\",\"x\",1\r\n");
    // Only the header's three columns are written, in its order. The flag, origin and device have
    // no column in this file and are left out.
    LogEvent("site", true, 'F', "dev", -1, "Exception: refused");
    EXPECT_EQ(ReadFile(TodaysLog()),
              "\"Message\",\"Name\",\"Size\"\r\n\"old\",\"x\",1\r\n\"Exception: refused\",\"site\",-1\r\n");
}

TEST_F(LogHandlerTest, RollsAfterTenSecondsAndOnANewLogPath) {
    TempDir other;
    WithLogHandler([&](TLogHandler& h) {
        // The file opens only on the first write.
        EXPECT_FALSE(h.IsOpen());
        h.WriteLine("a", false, 'Q', "", 0, "m");
        EXPECT_TRUE(h.IsOpen());
        // Five seconds on is within ten, so the file stays open; eleven seconds on closes it.
        h.CheckRoll(Now() + 5.0 / SecsPerDay);
        EXPECT_TRUE(h.IsOpen());
        h.CheckRoll(Now() + 11.0 / SecsPerDay);
        EXPECT_FALSE(h.IsOpen());
        h.WriteLine("b", false, 'Q', "", 0, "m");
        // A day later it closes again. The next write opens by the real current date, so a, b and
        // c all land in today's file.
        h.CheckRoll(Now() + 1.0);  // tomorrow
        EXPECT_FALSE(h.IsOpen());
        h.WriteLine("c", false, 'Q', "", 0, "m");
        // Changing the path closes the file, and d opens a file in the other directory.
        h.SetLogPath(other.Path);
        EXPECT_FALSE(h.IsOpen());
        EXPECT_EQ(h.LogPath(), other.Path);
        h.WriteLine("d", false, 'Q', "", 0, "m");
    });
    EXPECT_EQ(Lines().size(), 3u);
    EXPECT_NE(ReadFile(other.File(FormatDateTime("yyyy-mm-dd", Now()) + ".log")).find("\"d\""), std::string::npos);
}

TEST_F(LogHandlerTest, FileErrorsReachTheCallerAndReleaseTheLock) {
    WriteFile(Dir.File("plainfile"), "x");
    // Today's file would lie inside a plain file, so opening it fails.
    WithLogHandler([&](TLogHandler& h) { h.SetLogPath(Dir.File("plainfile")); });
    EXPECT_THROW(LogEvent("s", false, 'Q', "", 0, "m"), EFileError);
    // If the first throw had kept the handler's lock held, this second call would hang.
    EXPECT_THROW(LogEvent("s", false, 'Q', "", 0, "m"), EFileError);  // no hang: the lock was released
    EXPECT_TRUE(Receiver.Quiet());  // nothing was sent for a line that was not written
    WithLogHandler([&](TLogHandler& h) { h.SetLogPath(Dir.Path); });
    LogEvent("s", false, 'Q', "", 0, "m");
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogHandlerTest, SyslogErrorsDoNotReachTheCallerAndTheFileLinesAreWritten) {
    // No host, a name that does not resolve, and an address that resolves but refuses the
    // datagram.
    for (const char* host : {"", "no.such.host.invalid", "255.255.255.255"}) {  // the last refuses the send
        WithLogHandler([&](TLogHandler& h) { h.SetSyslogHost(host); });
        EXPECT_NO_THROW(LogEvent("s", false, 'Q', "", 0, host)) << host;
        EXPECT_NO_THROW(LogEmail("s", host)) << host;
    }
    // Each LogEvent wrote its line despite the syslog failure. LogEmail writes no file line.
    EXPECT_EQ(Lines().size(), 3u);
    WithLogHandler([&](TLogHandler& h) {
        // A failed send does not change the host that was set.
        EXPECT_EQ(h.SyslogHost(), "255.255.255.255");
        h.SetSyslogHost("127.0.0.1");
    });
    EXPECT_TRUE(Receiver.Quiet());
    LogEvent("s", false, 'Q', "", 0, "fine");
    EXPECT_NE(Receiver.Receive().find("\"fine\""), std::string::npos);
}

// The syslog host's lookups, counted, and the clock of their retries, driven by the test.
class SyslogLookupTest : public LogHandlerTest {
protected:
    // The lookup hook counts every call. When BlockNext is set, it marks itself Blocked and waits
    // up to 20 seconds for the test to clear that, recording in Unblocked whether it was let go in
    // time, and then does a real IPv4 lookup.
    void SetUp() override {
        auto handler = std::make_unique<TLogHandler>(
            Dir.Path,
            [this](const std::string& host) {
                ++Lookups;
                std::unique_lock<std::mutex> hold(BlockLock);
                if (BlockNext) {
                    BlockNext = false;
                    Blocked = true;
                    BlockChanged.notify_all();
                    Unblocked =
                        BlockChanged.wait_for(hold, std::chrono::seconds(20), [this] { return !Blocked; });
                }
                return LookupIPv4(host);
            },
            [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(Clock.load())); });
        handler->SetSyslogPort(Receiver.Port);
        InstallLogHandler(std::move(handler));
        // Counting starts at zero once the handler is installed, so each test counts only its own
        // lookups.
        Lookups = 0;
    }
    void SetHost(const std::string& host) {
        WithLogHandler([&](TLogHandler& h) { h.SetSyslogHost(host); });
    }
    void Log(int count) {
        for (int i = 0; i < count; ++i) LogEvent("s", false, 'Q', "", 0, "line");
    }
    void Advance(int seconds) { Clock += seconds; }

    std::atomic<int> Lookups{0};
    std::atomic<long> Clock{3600};
    // The next lookup waits until the test lets it go.
    std::mutex BlockLock;
    std::condition_variable BlockChanged;
    // BlockNext arms one wait; Blocked is true while the hook waits; Unblocked is true when the
    // test, not the timeout, ended the wait.
    bool BlockNext = false;
    bool Blocked = false;
    bool Unblocked = false;
};

// SetHost looks up at once. For 59 seconds, 100 lines bring no new lookup; at 61 seconds one
// comes; another 61 seconds later one LogEvent brings the third. The 151 lines are 50 + 50 + 50 +
// 1, since LogEmail writes no line.
TEST_F(SyslogLookupTest, AHostThatDoesNotResolveIsLookedUpAtMostOnceAMinute) {
    SetHost("no.such.host.invalid");
    EXPECT_EQ(Lookups, 1);
    Log(50);
    Advance(59);
    Log(50);
    EXPECT_EQ(Lookups, 1);
    Advance(2);
    Log(50);
    EXPECT_EQ(Lookups, 2);
    Advance(61);
    Log(1);
    LogEmail("s", "f.eml");
    EXPECT_EQ(Lookups, 3);
    EXPECT_EQ(Lines().size(), 151u);
    EXPECT_TRUE(Receiver.Quiet());

    // A new host is looked up at once, whatever the minute.
    SetHost("127.0.0.1");
    EXPECT_EQ(Lookups, 4);
    Log(1);
    EXPECT_NE(Receiver.Receive().find("\"line\""), std::string::npos);
}

// A refused send also allows one lookup a minute. After the switch, only SetHost's lookup happens,
// even 600 seconds on, and all 10 datagrams arrive.
TEST_F(SyslogLookupTest, AFailedSendBringsOneLookupAMinuteAndAWorkingHostNone) {
    SetHost("255.255.255.255");  // resolves, but a datagram to it is refused
    Log(10);
    EXPECT_EQ(Lookups, 1);
    Advance(61);
    Log(10);
    EXPECT_EQ(Lookups, 2);

    SetHost("127.0.0.1");
    Advance(600);
    Log(10);
    EXPECT_EQ(Lookups, 3);
    EXPECT_EQ(Receiver.Drain().size(), 10u);
    EXPECT_EQ(Lines().size(), 30u);
}

TEST_F(SyslogLookupTest, OnlyTheLoggerThatRunsTheLookupWaitsForIt) {
    SetHost("no.such.host.invalid");
    Advance(61);
    {
        std::lock_guard<std::mutex> hold(BlockLock);
        BlockNext = true;
    }
    // Sixty-one seconds have passed, so this logger starts a lookup and waits inside the hook.
    std::thread first([] { LogEvent("first", false, 'Q', "", 0, "takes the lookup"); });
    {
        std::unique_lock<std::mutex> hold(BlockLock);
        BlockChanged.wait(hold, [this] { return Blocked; });
    }
    // While that lookup waits, the other loggers go on and start no lookup of their own.
    Log(20);
    LogEmail("s", "f.eml");
    // Two lookups means SetHost's and the blocked one's. The 21 lines include the first thread's,
    // already in the file while its lookup waits.
    EXPECT_EQ(Lookups, 2);
    EXPECT_EQ(Lines().size(), 21u);
    // A handler released while its lookup runs is not touched by the lookup's result.
    ReleaseLogHandler();
    {
        std::lock_guard<std::mutex> hold(BlockLock);
        Blocked = false;
        BlockChanged.notify_all();
    }
    first.join();
    std::lock_guard<std::mutex> hold(BlockLock);
    // If the other loggers had waited on the lookup, the test could not have reached the release.
    // The hook would then have timed out after 20 seconds and left Unblocked false.
    EXPECT_TRUE(Unblocked) << "the other loggers waited for the lookup";
}

TEST_F(LogHandlerTest, StoredEmailsGoToSyslogOnly) {
    LogEmail("Site7", "_000000000000002a_Site7.eml");
    const std::string datagram = Receiver.Receive();
    EXPECT_EQ(datagram.substr(0, 4), "<30>");
    // An email goes out at severity 6 as EMAIL: with the site and file name quoted and
    // comma-separated, and no log file is created.
    EXPECT_EQ(datagram.substr(datagram.find(" QXCollector")),
              " QXCollector EMAIL:\"Site7\",\"_000000000000002a_Site7.eml\"");
    EXPECT_FALSE(std::filesystem::exists(TodaysLog()));
}

TEST_F(LogHandlerTest, LoggingWhileTheHandlerIsReleasedIsSafe) {
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 6; ++t) {
        loggers.emplace_back([&, t] {
            while (!stop) {
                LogEvent("t" + std::to_string(t), false, 'Q', "", 0, "m");
                LogEmail("t", "f.eml");
                ++written;
            }
        });
    }
    while (written < 200) std::this_thread::yield();
    ReleaseLogHandler();
    const int atRelease = written;
    while (written < atRelease + 200) std::this_thread::yield();  // these are skipped
    stop = true;
    for (std::thread& t : loggers) t.join();
    // Every line the file holds is whole, and the lines logged after the release are not there.
    const std::vector<std::string> lines = Lines();
    EXPECT_GE(static_cast<int>(lines.size()), 200);
    // Each of the 6 threads may have finished one line it had started before the release, hence
    // the slack of 6.
    EXPECT_LE(static_cast<int>(lines.size()), atRelease + 6);
    for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(",\"Q\",\"\",0,\"m\"")) << line;
    LogEvent("after", true, 'Q', "", 0, "skipped");
    // WithLogHandler returns false when no handler is installed, and logging then does nothing
    // without throwing.
    EXPECT_FALSE(WithLogHandler([](TLogHandler&) {}));
}

TEST(FileHelpers, SizeSafeNamesAndHosts) {
    TempDir dir;
    WriteFile(dir.File("empty"), "");
    WriteFile(dir.File("five"), "12345");
    EXPECT_EQ(GetFileSize(dir.File("empty")), 0);
    EXPECT_EQ(GetFileSize(dir.File("five")), 5);
    // Both a missing file and a directory give -1.
    EXPECT_EQ(GetFileSize(dir.File("missing")), -1);
    EXPECT_EQ(GetFileSize(dir.Path), -1);

    // Each of these nine characters becomes '_'. Everything else stays, including tab, control
    // bytes and high bytes.
    EXPECT_EQ(SafeFileName("a\"b*c/d:e<f=g>h?i\\j|k"), "a_b_c_d_e_f_g_h_i_j_k");
    EXPECT_EQ(SafeFileName("tab\there \x01\xE9-_~.+"), "tab\there \x01\xE9-_~.+");

    EXPECT_EQ(ResolveHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("localhost"), "127.0.0.1");
    // An empty or unresolvable name gives an empty string rather than an error.
    EXPECT_EQ(ResolveHost(""), "");
    EXPECT_EQ(ResolveHost("no.such.host.invalid"), "");
}

}  // namespace
}  // namespace qx
