/*
 * Tests the store that loads and saves the collector's ini file, and the "$" hex text used for its
 * ID counters. Each fixture test builds a TOptionsStore over a temporary ini path and the
 * fixture's queue, site list, email options and email ID counter. It then checks what lands in
 * those objects, the log handler's syslog host and log path, the directories made and the text
 * written back. The tests call LoadCounters before LoadOptions; Apply both applies and saves a
 * full TOptionValues. The dial-up entry and FTPPassive are shared state, so the destructor puts
 * them back for the next test.
 */
#include "app/OptionsStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "collection/uCollectors.h"
#include "logging/uLogHandler.h"
#include "queue/uQueue.h"
#include "sites/uSiteLists.h"
#include "support/TempDir.h"

namespace qx {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each row pairs a text with the value ParseCounter must give, or nullopt when it must refuse it.
// Decimal, "$" hex and "0x" hex are accepted up to INT64_MAX. Refused rows are one past that
// limit, seventeen hex digits, a hex value with the top bit set, a sign, an empty body, a stray
// letter and a leading blank.
TEST(CounterTextTest, ParsesDecimalAndDollarHexAndRejectsTheRest) {
    const struct {
        const char* Text;
        std::optional<std::int64_t> Value;
    } cases[] = {
        {"1", 1},
        {"123", 123},
        {"$000000000000007B", 123},
        {"$5D21DBA001", 400000000001},
        {"0x2a", 42},
        {"$7FFFFFFFFFFFFFFF", INT64_MAX},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},  // over 64 bits signed
        {"$10000000000000000", std::nullopt},   // 17 digits
        {"$FFFFFFFFFFFFFFFF", std::nullopt},    // negative
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"$", std::nullopt},
        {"12a", std::nullopt},
        {"$12G", std::nullopt},
        {" 12", std::nullopt},
    };
    // The text is streamed with each failure so the failing row is named.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseCounter(c.Text), c.Value) << c.Text;
    }
}

// The counter form is "$" plus sixteen zero-padded upper-case hex digits, so 42 becomes
// "$000000000000002A". The last check shows the largest value survives a round trip through
// ParseCounter.
TEST(CounterTextTest, WritesDollarAndSixteenUpperCaseDigits) {
    EXPECT_EQ(FormatCounter(42), "$000000000000002A");
    EXPECT_EQ(FormatCounter(400000000001), "$0000005D21DBA001");
    EXPECT_EQ(ParseCounter(FormatCounter(INT64_MAX)), INT64_MAX);
}

class OptionsStoreTest : public ::testing::Test {
protected:
    // The log handler is installed first because loading changes its syslog host and log path. The
    // queue gets default paths inside the temp directory, so a missing ini leaves them there.
    OptionsStoreTest() {
        InstallLogHandler(std::make_unique<TLogHandler>(Dir.Path));
        Queue.SetQueuePath(Dir.File("default-queue"));
        Queue.SetArchivePath(Dir.File("default-archive"));
    }
    // Delivery is switched off before the queue is destroyed. The log handler, dial-up entry and
    // FTPPassive are then restored to the defaults the next test assumes.
    ~OptionsStoreTest() override {
        Queue.SetActive(false);
        ReleaseLogHandler();
        SetDialUpEntry("Tarrowin");
        FTPPassive = false;
    }
    // Each call builds a new store over the fixture's ini path, queue, site list, email options
    // and email ID counter.
    TOptionsStore Store() { return TOptionsStore(IniPath, Queue, Sites, Email, EmailID); }
    // The handler is reached only through WithLogHandler, so the host is copied out inside the
    // callback.
    std::string SyslogHost() {
        std::string host;
        WithLogHandler([&](TLogHandler& log) { host = log.SyslogHost(); });
        return host;
    }
    std::string LogPath() {
        std::string path;
        WithLogHandler([&](TLogHandler& log) { path = log.LogPath(); });
        return path;
    }

    TempDir Dir;
    std::string IniPath = Dir.File("qxcollector.ini");
    TQueue Queue;
    TSiteList Sites;
    TEmailOptions Email;
    std::atomic<std::int64_t> EmailID{0};
};

// With no ini file every setting takes its default and both ID counters start at 1. The default
// queue and archive directories are created, and loading writes no ini file.
TEST_F(OptionsStoreTest, MissingFileGivesDefaultsCreatesTheDirectoriesAndWritesNothing) {
    TOptionsStore store = Store();
    store.LoadCounters();
    store.LoadOptions();

    EXPECT_EQ(DialUpEntry(), "Tarrowin");
    EXPECT_EQ(Sites.CollectDeferMinutes, 5);
    EXPECT_FALSE(FTPPassive);
    // Stored directory paths gain a trailing slash.
    EXPECT_EQ(Queue.QueuePath(), Dir.File("default-queue/"));
    EXPECT_EQ(Queue.ArchivePath(), Dir.File("default-archive/"));
    EXPECT_EQ(Queue.DeferTime, 5);
    EXPECT_EQ(Queue.ArchiveDays, 7);
    EXPECT_TRUE(Queue.DoubleLock);
    EXPECT_EQ(SyslogHost(), "127.0.0.1");
    // The log path follows the archive path.
    EXPECT_EQ(LogPath(), Dir.File("default-archive/"));
    EXPECT_FALSE(Email.Authenticate);
    EXPECT_EQ(Email.Username, "user");
    EXPECT_EQ(Email.Password, "kumquats");
    EXPECT_EQ(Email.Port, 25);
    EXPECT_EQ(Queue.QueueID(), 1);
    EXPECT_EQ(EmailID, 1);

    EXPECT_TRUE(std::filesystem::is_directory(Dir.File("default-queue")));
    EXPECT_TRUE(std::filesystem::is_directory(Dir.File("default-archive")));
    EXPECT_FALSE(std::filesystem::exists(IniPath));
}

// The Collection DeferTime goes to the site list, while the General DeferTime goes to the queue.
// The nested archive path "a/b" must be created on both levels.
TEST_F(OptionsStoreTest, ReadsEveryKeyAndAppliesIt) {
    WriteFile(IniPath,
              "[Collection]\nDialUpEntry=Field Modem\nDeferTime=12\nFTPPassive=1\n"
              "[General]\nQueuePath=" + Dir.File("q") + "\nArchivePath=" + Dir.File("a/b") +
                  "\nDeferTime=9\nArchiveDays=30\nDoubleLock=0\nSysLogClient=10.1.2.3\n"
                  "[Email]\nAuthenticate=1\nUsername=logger\nPassword=pw\nFromDomain=example.org\n"
                  "ToAddress=qxcollector\nToDomain=example.net\nPort=2525\n");
    TOptionsStore store = Store();
    store.LoadOptions();

    EXPECT_EQ(DialUpEntry(), "Field Modem");
    EXPECT_EQ(Sites.CollectDeferMinutes, 12);
    EXPECT_TRUE(FTPPassive);
    EXPECT_EQ(Queue.QueuePath(), Dir.File("q/"));
    EXPECT_EQ(Queue.ArchivePath(), Dir.File("a/b/"));
    EXPECT_EQ(Queue.DeferTime, 9);
    EXPECT_EQ(Queue.ArchiveDays, 30);
    EXPECT_FALSE(Queue.DoubleLock);
    EXPECT_EQ(SyslogHost(), "10.1.2.3");
    EXPECT_EQ(LogPath(), Dir.File("a/b/"));
    EXPECT_TRUE(Email.Authenticate);
    EXPECT_EQ(Email.Username, "logger");
    EXPECT_EQ(Email.Password, "pw");
    EXPECT_EQ(Email.FromDomain, "example.org");
    EXPECT_EQ(Email.ToAddress, "qxcollector");
    EXPECT_EQ(Email.ToDomain, "example.net");
    EXPECT_EQ(Email.Port, 2525);
    EXPECT_TRUE(std::filesystem::is_directory(Dir.File("a/b")));
}

// Every unparsable or out-of-range value falls back to its default. Flags take only their own
// form, a DeferTime of 0 and an ArchiveDays of -3 are refused, and port 70000 is above 65535. A
// non-numeric queue ID and a hex email ID with the top bit set give the two fallback constants.
TEST_F(OptionsStoreTest, JunkAndOutOfRangeValuesGiveTheDefaults) {
    WriteFile(IniPath,
              "[Collection]\nDeferTime=soon\nFTPPassive=yes\n"
              "[General]\nDeferTime=0\nArchiveDays=-3\nDoubleLock=maybe\nSysLogClient=255.255.255.255\n"
              "[Email]\nAuthenticate=x\nPort=70000\n"
              "[Internal]\nQueueID_dec=many\nEmailID_dec=$FFFFFFFFFFFFFFFF\n");
    TOptionsStore store = Store();
    store.LoadCounters();
    store.LoadOptions();

    EXPECT_EQ(Sites.CollectDeferMinutes, 5);
    EXPECT_FALSE(FTPPassive);
    EXPECT_EQ(Queue.DeferTime, 5);
    EXPECT_EQ(Queue.ArchiveDays, 7);  // 0 or less would empty the archive at once
    EXPECT_TRUE(Queue.DoubleLock);
    EXPECT_EQ(SyslogHost(), "127.0.0.1");  // a broadcast target is never used
    EXPECT_FALSE(Email.Authenticate);
    EXPECT_EQ(Email.Port, 25);
    EXPECT_EQ(Queue.QueueID(), QueueIDFallback);
    EXPECT_EQ(EmailID, EmailIDFallback);
}

// A counter read in decimal is saved back in "$" form, and the comment line and section stay in
// place. Here 123 is written as "$000000000000007B" and the bumped email ID 43 as
// "$000000000000002B".
TEST_F(OptionsStoreTest, CountersReadInDecimalAreWrittenBackInTheCounterForm) {
    WriteFile(IniPath, "; kept\n[Internal]\nQueueID_dec=123\nEmailID_dec=$000000000000002A\n");
    TOptionsStore store = Store();
    store.LoadCounters();
    EXPECT_EQ(Queue.QueueID(), 123);
    EXPECT_EQ(EmailID, 42);

    EmailID = 43;
    store.SaveCounters();
    EXPECT_EQ(ReadFile(IniPath),
              "; kept\n[Internal]\nQueueID_dec=$000000000000007B\nEmailID_dec=$000000000000002B\n");
}

// Apply makes delivery active, switches the log handler and creates both directories at once. A
// second store over a new queue then reads the same values back. An empty dial-up entry and a
// password with blanks survive the round trip, but the broadcast syslog address is replaced by the
// default on the next load.
TEST_F(OptionsStoreTest, SavedOptionsReadBackTheSame) {
    TOptionValues values;
    values.QueuePath = Dir.File("saved-queue");
    values.ArchivePath = Dir.File("saved-archive");
    values.ArchiveDays = 45;
    values.DeliverDeferMinutes = 17;
    values.DoubleLock = false;
    values.SyslogClient = "255.255.255.255";  // kept as typed until the next start
    values.DialUpEntry = "";
    values.FTPPassive = true;
    values.CollectDeferMinutes = 3;
    // Fields in order: authenticate, username, password, from domain, to address, to domain, port,
    // as the checks below read them.
    values.Email = {true, "u", " spaced ", "from.example", "to", "to.example", 587};
    {
        TOptionsStore store = Store();
        store.Apply(values);
        EXPECT_TRUE(Queue.Active());  // delivery runs again with the new settings
        EXPECT_EQ(SyslogHost(), "255.255.255.255");
        EXPECT_EQ(LogPath(), Dir.File("saved-archive/"));
        EXPECT_TRUE(std::filesystem::is_directory(Dir.File("saved-queue")));
        EXPECT_TRUE(std::filesystem::is_directory(Dir.File("saved-archive")));
        Queue.SetActive(false);
    }
    // The first store's scope has ended before the saved file is read.
    const std::string written = ReadFile(IniPath);
    EXPECT_NE(written.find("QueuePath=" + Dir.File("saved-queue/") + "\n"), std::string::npos) << written;
    EXPECT_NE(written.find("DialUpEntry=\n"), std::string::npos) << written;

    // A fresh start reads what was saved.
    SetDialUpEntry("Tarrowin");
    FTPPassive = false;
    Sites.CollectDeferMinutes = 5;
    Email = {};
    // A new TQueue shows the paths come from the file and not from the queue the first store
    // changed.
    TQueue fresh;
    TOptionsStore store(IniPath, fresh, Sites, Email, EmailID);
    store.LoadOptions();
    EXPECT_EQ(fresh.QueuePath(), Dir.File("saved-queue/"));
    EXPECT_EQ(fresh.ArchivePath(), Dir.File("saved-archive/"));
    EXPECT_EQ(fresh.ArchiveDays, 45);
    EXPECT_EQ(fresh.DeferTime, 17);
    EXPECT_FALSE(fresh.DoubleLock);
    EXPECT_EQ(SyslogHost(), "127.0.0.1");
    EXPECT_EQ(DialUpEntry(), "");
    EXPECT_TRUE(FTPPassive);
    EXPECT_EQ(Sites.CollectDeferMinutes, 3);
    EXPECT_TRUE(Email.Authenticate);
    EXPECT_EQ(Email.Username, "u");
    EXPECT_EQ(Email.Password, " spaced ");
    EXPECT_EQ(Email.FromDomain, "from.example");
    EXPECT_EQ(Email.ToAddress, "to");
    EXPECT_EQ(Email.ToDomain, "to.example");
    EXPECT_EQ(Email.Port, 587);
}

}  // namespace
}  // namespace qx
