#include "queue/uQueueThread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "logging/uLogHandler.h"
#include "queue/QueueFileInput.h"
#include "queue/uQueue.h"
#include "sites/SiteListGlobal.h"
#include "support/DataFiles.h"
#include "support/SyslogReceiver.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::DataFile;
using test::DataForm;
using test::Deflate;
using test::ReadFile;
using test::TempDir;
using test::WithHeader;
using test::WriteFile;

constexpr const char* KeyA = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* KeyB = "00112233445566778899AABBCCDDEEFF00";
constexpr double Minute = 1.0 / 1440;
// The pass time of most tests; 21 h so that a 12-hour clock would show.
const TDateTime T0 = EncodeDateTime(2024, 3, 7, 21, 5, 4, 0);
// Past the default deferral of 5 minutes.
const TDateTime AfterDeferral = T0 + 6 * Minute;

// Logger-like text: compressible, but not so regular that inflate has nothing to do.
std::string Payload(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += "2024-03-07 21:05:" + std::to_string(random() % 60) + ";ch" + std::to_string(random() % 16) +
                ";" + std::to_string(random() % 100000) + "." + std::to_string(random() % 1000) + "\r\n";
    }
    text.resize(size);
    return text;
}

// Byte-exact equality that reports sizes and the first difference rather than both texts.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected; the first difference is at byte " << at;
}

struct LogLine {
    std::string Name, Error, Origin, Device;
    long long Size = 0;
    std::string Message;
};

// One record of the daily CSV log: quoted text fields without escapes, the size bare.
LogLine ParseLogLine(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t at = 0; at <= line.size();) {
        std::size_t end;
        if (at < line.size() && line[at] == '"') {
            end = line.find('"', at + 1);
            fields.push_back(line.substr(at + 1, end - at - 1));
            end = end + 1;
        } else {
            end = std::min(line.find(',', at), line.size());
            fields.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    LogLine l;
    if (fields.size() != 7) return l;
    l.Name = fields[1];
    l.Error = fields[2];
    l.Origin = fields[3];
    l.Device = fields[4];
    l.Size = std::stoll(fields[5]);
    l.Message = fields[6];
    return l;
}

std::string Describe(const std::vector<LogLine>& lines) {
    std::string text;
    for (const LogLine& l : lines)
        text += l.Name + " | " + l.Error + " | " + l.Device + " | " + std::to_string(l.Size) + " | " +
                l.Message + "\n";
    return text;
}

std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(dir, error)) names.insert(e.path().filename().string());
    return names;
}

// A fresh directory under /dev/shm when that is another file system than here; empty otherwise.
std::string DirOnAnotherFileSystem(const std::string& here, const std::string& prefix) {
    struct stat hereInfo {
    }, shmInfo{};
    if (::stat(here.c_str(), &hereInfo) != 0 || ::stat("/dev/shm", &shmInfo) != 0 ||
        hereInfo.st_dev == shmInfo.st_dev)
        return {};
    std::string dir = "/dev/shm/" + prefix + "-XXXXXX";
    return ::mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

// Runs body in a forked child and gives its exit code (-1 when it did not exit normally).
int RunInChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another process holding an exclusive flock on a file until released.
class ForeignLock {
  public:
    explicit ForeignLock(const std::string& path) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        Child = ::fork();
        if (Child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            char c;
            while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = '0';
        while (::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        Held = ok == '1';
        ReleaseFd = release[1];
    }
    ~ForeignLock() { Release(); }
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

    void Release() {
        if (ReleaseFd < 0) return;
        ::close(ReleaseFd);
        ReleaseFd = -1;
        int status = 0;
        while (::waitpid(Child, &status, 0) < 0 && errno == EINTR) {
        }
    }

    bool Held = false;

  private:
    pid_t Child = -1;
    int ReleaseFd = -1;
};

class DeliveryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"queue", "archive", "out", "log"}) fs::create_directories(Dir.File(d));
        Queue.SetQueuePath(Dir.File("queue"));
        Queue.SetArchivePath(Dir.File("archive"));
        SiteList = &Sites;
        auto handler = std::make_unique<TLogHandler>(Dir.File("log"));
        handler->SetSyslogPort(Syslog.Port);
        InstallLogHandler(std::move(handler));
    }
    void TearDown() override {
        Thread.reset();
        ReleaseLogHandler();
        SiteList = nullptr;
    }

    // The delivery thread with the queue's settings as they are now, started at now but not resumed.
    TQueueThread& Start(TDateTime now = T0) {
        Thread = std::make_unique<TQueueThread>(&Queue);
        Thread->StartUp(now);
        return *Thread;
    }

    void AddSite(const std::string& name, const std::string& destination, const std::string& key = KeyA) {
        auto* site = new TSiteEntry;
        site->Config.Name = name;
        site->Config.Destination = destination;
        site->Config.Key = key;
        TWriteLock lock(Sites.Sync);
        Sites.Add(site);
    }
    void ChangeSite(const std::string& name, const std::function<void(TSiteRecord&)>& change) {
        TWriteLock lock(Sites.Sync);
        TSiteEntry* site = Sites.FindSite(name);
        ASSERT_NE(site, nullptr) << name;
        change(site->Config);
    }
    TSiteEntry Site(const std::string& name) {
        TSiteEntry copy;
        EXPECT_TRUE(Sites.CopySite(name, &copy)) << name;
        return copy;
    }

    // Writes a queue file as a collector leaves it; returns its name (with ".data").
    std::string Put(const std::string& site, std::int64_t number, const std::string& content,
                    bool compressed = false) {
        const std::string name = QueueItemName(site, number, compressed) + ".data";
        WriteFile(Dir.File("queue/" + name), content);
        return name;
    }
    std::string Put(const std::string& site, std::int64_t number, DataForm form, const std::string& plain,
                    const std::string& key = KeyA) {
        return Put(site, number, DataFile(form, plain, key), test::IsCompressed(form));
    }
    std::string Out(const std::string& name) const { return Dir.File("out/" + name); }
    std::set<std::string> Queued() const { return FilesIn(Dir.File("queue")); }
    std::set<std::string> Archived() const { return FilesIn(Dir.File("archive")); }

    // The Q lines of every log file so far, oldest first.
    std::vector<LogLine> Log() const {
        std::vector<LogLine> lines;
        for (const std::string& file : FilesIn(Dir.File("log"))) {
            const std::string text = ReadFile(Dir.File("log/" + file));
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find("\r\n", at);
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(at, end - at);
                at = end + 2;
                if (line.empty() || line.rfind("\"Date\"", 0) == 0) continue;
                LogLine l = ParseLogLine(line);
                if (l.Origin == "Q") lines.push_back(l);
            }
        }
        return lines;
    }
    std::vector<LogLine> LogWith(const std::string& message) const {
        std::vector<LogLine> lines;
        for (const LogLine& l : Log())
            if (l.Message == message) lines.push_back(l);
        return lines;
    }

    TempDir Dir;
    TSiteList Sites;
    test::SyslogReceiver Syslog;
    TQueue Queue;
    std::unique_ptr<TQueueThread> Thread;
};

class DeliveryTest : public DeliveryFixture {};

// ---------------------------------------------------------------------------------------------
// Destination templates.

TEST(DeliveryDestination, ExpandsEveryCodeInEitherCase) {
    const struct {
        const char* Template;
        const char* Expected;
    } cases[] = {
        {"%D", "20240307"},
        {"%d", "20240307"},
        {"%T", "210504"},
        {"%t", "210504"},
        {"%M", "202403"},
        {"%m", "202403"},
        {"%Y", "2024"},
        {"%y", "2024"},
        {"%O", "03"},
        {"%o", "03"},
        {"%A", "07"},
        {"%a", "07"},
        {"%H", "21"},
        {"%h", "21"},
        {"%I", "05"},
        {"%i", "05"},
        {"%S", "04"},
        {"%s", "04"},
        {"/out/%Y/%D.txt", "/out/2024/20240307.txt"},
        {"/data/site_%M%A-%H%I%S.csv", "/data/site_20240307-210504.csv"},
        // A doubled sign becomes one sign, which then takes the next character.
        {"a%%Db", "a20240307b"},
        {"x%%T", "x210504"},
        {"%%%D", "20240307"},
        {"100%%x", "100x"},
        {"%%", ""},
        // Any other character stands for itself; a sign at the very end goes.
        {"%x%Z%/%.", "xZ/."},
        {"end%", "end"},
        {"%", ""},
        {"", ""},
        {"/plain/name.dat", "/plain/name.dat"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TQueueThread::ExpandDestination(c.Template, T0), c.Expected) << c.Template;
}

// ---------------------------------------------------------------------------------------------
// Delivery of each form of data file, byte-exact, into a new destination under created folders.

class DeliveryFormTest : public DeliveryFixture,
                         public ::testing::WithParamInterface<std::tuple<DataForm, std::size_t>> {};

TEST_P(DeliveryFormTest, DeliversArchivesAndCounts) {
    const auto [form, size] = GetParam();
    const std::string plain = Payload(size, static_cast<unsigned>(size));
    AddSite("North", Dir.File("out/%Y/%M/%D-%T.dat"));
    TQueueThread& thread = Start();
    const std::string name = Put("North", 42, form, plain);
    const std::string queued = ReadFile(Dir.File("queue/" + name));

    thread.NotifyFile(name);
    thread.TakeNewFiles();
    EXPECT_EQ(Site("North").PendingFiles, 1);
    EXPECT_EQ(Site("North").PendingBytes, static_cast<std::int64_t>(queued.size()));

    thread.Pass(T0);
    const std::string destination = Out("2024/202403/20240307-210504.dat");
    EXPECT_TRUE(SameBytes(ReadFile(destination), plain));
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_TRUE(SameBytes(ReadFile(Dir.File("archive/" + name)), queued));
    const TSiteEntry site = Site("North");
    EXPECT_EQ(site.DeliveryStatus, 0);
    EXPECT_EQ(site.PendingFiles, 0);
    EXPECT_EQ(site.PendingBytes, 0);
    EXPECT_EQ(site.DeliveryDeferredUntil, 0);
    EXPECT_EQ(thread.Registry().Count(), 0);

    const std::vector<LogLine> log = Log();
    ASSERT_EQ(log.size(), 1u) << Describe(log);
    EXPECT_EQ(log[0].Name, "File:" + name);
    EXPECT_EQ(log[0].Error, "");
    EXPECT_EQ(log[0].Device, destination);
    EXPECT_EQ(log[0].Size, static_cast<long long>(queued.size()));
    EXPECT_EQ(log[0].Message, "Copied");
}

INSTANTIATE_TEST_SUITE_P(
    DeliveryForms, DeliveryFormTest,
    ::testing::Combine(::testing::Values(DataForm::Plain, DataForm::Enciphered, DataForm::PlainHeader,
                                         DataForm::Compressed, DataForm::EncipheredCompressed),
                       // Shorter than a header, one block, a block and a byte, many blocks, past both
                       // write-behind buffers.
                       ::testing::Values<std::size_t>(8, 47, 8192, 8193, 300000, 2600000)),
    [](const auto& p) {
        return std::string(test::DataFormName(std::get<0>(p.param))) + "_" +
               std::to_string(std::get<1>(p.param));
    });

// ---------------------------------------------------------------------------------------------
// An existing destination: held back under DoubleLock, appended to without it.

TEST_F(DeliveryTest, DoubleLockHoldsBackUntilTheConsumerTookTheFile) {
    AddSite("North", Out("north.dat"));
    WriteFile(Out("north.dat"), "not yet taken");
    const std::string plain = Payload(20000, 1);
    TQueueThread& thread = Start();
    const std::string name = Put("North", 1, DataForm::Enciphered, plain);
    thread.NotifyFile(name);

    // Only a pass that delivers a site lets the next one follow without the pause.
    EXPECT_FALSE(thread.Pass(T0));
    EXPECT_EQ(ReadFile(Out("north.dat")), "not yet taken");
    EXPECT_EQ(Site("North").DeliveryStatus, static_cast<int>(DeliveryState::OutputExists));
    EXPECT_EQ(DeliveryStatusText(Site("North").DeliveryStatus), "Output Exists");
    EXPECT_DOUBLE_EQ(Site("North").DeliveryDeferredUntil, T0 + 5 * Minute);
    EXPECT_EQ(Queued(), std::set<std::string>{name});
    EXPECT_TRUE(Log().empty()) << Describe(Log());

    // Taken away, but the deferral still holds.
    fs::remove(Out("north.dat"));
    EXPECT_FALSE(thread.Pass(T0 + 1 * Minute));
    EXPECT_FALSE(fs::exists(Out("north.dat")));

    EXPECT_TRUE(thread.Pass(AfterDeferral));
    EXPECT_EQ(ReadFile(Out("north.dat")), plain);
    EXPECT_FALSE(thread.Pass(AfterDeferral));  // nothing left
    EXPECT_EQ(Site("North").DeliveryStatus, 0);
    EXPECT_EQ(Archived(), std::set<std::string>{name});
}

TEST_F(DeliveryTest, WithoutDoubleLockAppendsToTheExistingFile) {
    Queue.DoubleLock = false;
    AddSite("North", Out("north.dat"));
    WriteFile(Out("north.dat"), "earlier data\r\n");
    const std::string first = Payload(9000, 2), second = Payload(100, 3);
    TQueueThread& thread = Start();
    thread.NotifyFile(Put("North", 1, DataForm::Compressed, first));
    thread.NotifyFile(Put("North", 2, DataForm::Plain, second));
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("north.dat")), "earlier data\r\n" + first + second);
    EXPECT_EQ(Archived().size(), 2u);
    EXPECT_EQ(Site("North").DeliveryStatus, 0);
}

// A file committed while the thread starts up is both found by its scan and notified; a name may be
// notified twice, or in other letters. Each is delivered and counted once.
TEST_F(DeliveryTest, FilesFoundAndNotifiedAreDeliveredAndCountedOnce) {
    AddSite("North", Out("north.dat"));
    const std::string a = Payload(500, 4), b = Payload(600, 5);
    const std::string early = Put("North", 1, DataForm::Plain, a);
    TQueueThread& thread = Start();
    const std::string later = Put("north", 2, DataForm::Plain, b);
    const std::string bad = Put("North", 3, WithHeader("bad", KeyB));
    for (const std::string& n : {early, later, bad, later}) thread.NotifyFile(n);
    thread.TakeNewFiles();
    ASSERT_EQ(thread.Registry().Count(), 1);
    EXPECT_EQ(thread.Registry().Get(0)->Files.size(), 3u);
    EXPECT_EQ(Site("North").PendingFiles, 3);
    EXPECT_EQ(Site("North").PendingBytes, 500 + 600 + 55);

    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("north.dat")), a + b);
    EXPECT_EQ(LogWith("Copied").size(), 2u);
    EXPECT_EQ(Site("North").PendingFiles, 1);
    EXPECT_EQ(Site("North").PendingBytes, 55);
}

// ---------------------------------------------------------------------------------------------
// A bad file stops the site: files before it stay delivered, it and the rest stay queued.

TEST_F(DeliveryTest, WrongKeyInTheMiddleCutsBackAndResumesOnceTheKeyIsFixed) {
    Queue.DoubleLock = false;
    AddSite("North", Out("north.dat"), KeyA);
    const std::string a = Payload(10000, 6), b = Payload(30000, 7), c = Payload(20000, 8);
    TQueueThread& thread = Start();
    const std::string first = Put("North", 1, DataForm::Plain, a);
    const std::string second = Put("North", 2, DataForm::Enciphered, b, KeyB);
    const std::string third = Put("North", 3, DataForm::Compressed, c);
    const auto size = [&](const std::string& n) {
        return static_cast<std::int64_t>(fs::file_size(Dir.File("queue/" + n)));
    };
    const std::int64_t secondSize = size(second), thirdSize = size(third);

    for (const std::string& n : {first, second, third}) thread.NotifyFile(n);
    thread.Pass(T0);

    EXPECT_EQ(ReadFile(Out("north.dat")), a);
    EXPECT_EQ(Archived(), std::set<std::string>{first});
    EXPECT_EQ(Queued(), (std::set<std::string>{second, third}));
    TSiteEntry site = Site("North");
    EXPECT_EQ(site.DeliveryStatus, static_cast<int>(DeliveryState::KeyFail));
    EXPECT_EQ(DeliveryStatusText(site.DeliveryStatus), "Key Fail");
    EXPECT_DOUBLE_EQ(site.DeliveryDeferredUntil, T0 + 5 * Minute);
    EXPECT_EQ(site.PendingFiles, 2);
    EXPECT_EQ(site.PendingBytes, secondSize + thirdSize);
    std::vector<LogLine> failed = LogWith("Failed@8192 Reason=-2");
    ASSERT_EQ(failed.size(), 1u) << Describe(Log());
    EXPECT_EQ(failed[0].Name, "File:" + second);
    EXPECT_EQ(failed[0].Error, "*E*");
    EXPECT_EQ(failed[0].Device, Out("north.dat"));
    EXPECT_EQ(failed[0].Size, secondSize);

    // Still deferred: nothing is tried.
    thread.Pass(T0 + 4 * Minute);
    EXPECT_EQ(Log().size(), 2u) << Describe(Log());

    ChangeSite("North", [](TSiteRecord& r) { r.Key = KeyB; });
    thread.Pass(AfterDeferral);
    EXPECT_TRUE(SameBytes(ReadFile(Out("north.dat")), a + b + c));
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_EQ(Archived(), (std::set<std::string>{first, second, third}));
    site = Site("North");
    EXPECT_EQ(site.DeliveryStatus, 0);
    EXPECT_EQ(site.PendingFiles, 0);
    EXPECT_EQ(site.PendingBytes, 0);
    EXPECT_EQ(site.DeliveryDeferredUntil, 0);
    EXPECT_EQ(LogWith("Copied").size(), 3u);
}

struct BadFile {
    const char* Name;
    std::function<std::string(const std::string& plain)> Make;
    bool Compressed;
    DeliveryState Status;
    int Reason;
    bool AtEnd;  // found only when the whole file was read, else in the first block
};
void PrintTo(const BadFile& c, std::ostream* os) {
    *os << c.Name;
}

class DeliveryBadFileTest : public DeliveryFixture,
                            public ::testing::WithParamInterface<std::tuple<BadFile, bool>> {};

TEST_P(DeliveryBadFileTest, LogsCutsBackAndKeepsTheFileQueued) {
    const auto& [c, existing] = GetParam();
    Queue.DoubleLock = false;
    AddSite("North", Out("north.dat"), KeyA);
    const std::string before = "delivered before\r\n";
    if (existing) WriteFile(Out("north.dat"), before);
    TQueueThread& thread = Start();
    const std::string name = Put("North", 7, c.Make(Payload(40000, 9)), c.Compressed);
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(Dir.File("queue/" + name)));

    thread.NotifyFile(name);
    thread.Pass(T0);

    // The partial output is gone again; a destination made for this file is not left behind.
    if (existing)
        EXPECT_EQ(ReadFile(Out("north.dat")), before);
    else
        EXPECT_FALSE(fs::exists(Out("north.dat")));
    EXPECT_EQ(Queued(), std::set<std::string>{name});
    EXPECT_TRUE(Archived().empty());
    const TSiteEntry site = Site("North");
    EXPECT_EQ(site.DeliveryStatus, static_cast<int>(c.Status));
    EXPECT_DOUBLE_EQ(site.DeliveryDeferredUntil, T0 + 5 * Minute);
    EXPECT_EQ(site.PendingFiles, 1);
    EXPECT_EQ(site.PendingBytes, size);
    ASSERT_EQ(thread.Registry().Count(), 1);

    const std::vector<LogLine> log = Log();
    ASSERT_EQ(log.size(), 1u) << Describe(log);
    EXPECT_EQ(log[0].Name, "File:" + name);
    EXPECT_EQ(log[0].Error, "*E*");
    EXPECT_EQ(log[0].Device, Out("north.dat"));
    EXPECT_EQ(log[0].Size, size);
    const std::int64_t position = c.AtEnd ? size : std::min<std::int64_t>(size, 8192);
    EXPECT_EQ(log[0].Message, "Failed@" + std::to_string(position) + " Reason=" + std::to_string(c.Reason));
}

std::string Truncated(const std::string& plain) {
    const std::string packed = Deflate(plain);
    return packed.substr(0, packed.size() / 2);
}
std::string CorruptHeader(const std::string& plain) {
    std::string packed = Deflate(plain);
    packed[0] = static_cast<char>(packed[0] ^ 0x0F);  // no longer a deflate stream header
    return packed;
}

INSTANTIATE_TEST_SUITE_P(
    DeliveryBadFiles, DeliveryBadFileTest,
    ::testing::Combine(
        ::testing::Values(
            BadFile{"WrongKey", [](const std::string& p) { return WithHeader(p, KeyB); }, false,
                    DeliveryState::KeyFail, -2, false},
            BadFile{"WrongProof", [](const std::string& p) { return WithHeader(p, KeyA, true, "\1\2\3\4"); },
                    false, DeliveryState::KeyFail, -2, false},
            // The first 48 bytes decide: a marker there must be followed by a whole header.
            BadFile{"HeaderCutShort", [](const std::string& p) { return WithHeader(p, KeyA).substr(0, 30); },
                    false, DeliveryState::KeyFail, -2, true},
            BadFile{"WrongKeyCompressed", [](const std::string& p) { return WithHeader(Deflate(p), KeyB); },
                    true, DeliveryState::KeyFail, -2, false},
            BadFile{"TruncatedZlib", Truncated, true, DeliveryState::ZlibError, -5, true},
            BadFile{"CorruptZlib", CorruptHeader, true, DeliveryState::ZlibError, -4, false},
            BadFile{"TruncatedZlibEnciphered",
                    [](const std::string& p) { return WithHeader(Truncated(p), KeyA); }, true,
                    DeliveryState::ZlibError, -5, true}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).Name) + (std::get<1>(p.param) ? "_IntoExisting" : "_IntoNew");
    });

TEST_F(DeliveryTest, CorruptDataDeepInALargeFileIsCutBackWhole) {
    Queue.DoubleLock = false;
    AddSite("North", Out("north.dat"));
    WriteFile(Out("north.dat"), "kept\r\n");
    std::string packed = Deflate(Payload(2000000, 10));
    ASSERT_GT(packed.size(), 300000u);
    for (std::size_t i = packed.size() * 3 / 4; i < packed.size() * 3 / 4 + 64; ++i) packed[i] = '\xA5';
    TQueueThread& thread = Start();
    thread.NotifyFile(Put("North", 1, packed, true));
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("north.dat")), "kept\r\n");
    EXPECT_EQ(Site("North").DeliveryStatus, static_cast<int>(DeliveryState::ZlibError));
    const std::vector<LogLine> log = Log();
    ASSERT_EQ(log.size(), 1u) << Describe(log);
    EXPECT_NE(log[0].Message.find(" Reason=-"), std::string::npos) << log[0].Message;
}

// ---------------------------------------------------------------------------------------------
// A queue file that cannot be read to its end: the error stops the site as a queue file that cannot
// be opened does (status 2, "Destination file busy"), and what the file had added goes again.

// Reads of the queue file fail with EIO from byte FailAt on; the bytes before it read as usual, by
// pread or by the kernel's copy.
class FailingInput : public TQueueFileInput {
  public:
    explicit FailingInput(std::int64_t failAt) : FailAt(failAt) {}
    ssize_t ReadAt(int fd, void* data, std::size_t n, std::int64_t offset) override {
        if (offset >= FailAt) return Fail();
        return TQueueFileInput::ReadAt(fd, data, Clamp(n, offset), offset);
    }
    ssize_t CopyAt(int fd, std::int64_t offset, int out, std::size_t n) override {
        if (offset >= FailAt) return Fail();
        return TQueueFileInput::CopyAt(fd, offset, out, Clamp(n, offset));
    }
    bool Failed = false;

  private:
    std::size_t Clamp(std::size_t n, std::int64_t offset) const {
        return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), FailAt - offset));
    }
    ssize_t Fail() {
        Failed = true;
        errno = EIO;
        return -1;
    }
    std::int64_t FailAt;
};

enum class ReadFailure { AtStart, InTheMiddle, Deep };
const char* ReadFailureName(ReadFailure where) {
    switch (where) {
        case ReadFailure::AtStart: return "AtStart";
        case ReadFailure::InTheMiddle: return "InTheMiddle";
        case ReadFailure::Deep: return "Deep";
    }
    return "?";
}

class DeliveryReadErrorTest
    : public DeliveryFixture,
      public ::testing::WithParamInterface<std::tuple<DataForm, ReadFailure, bool>> {};

TEST_P(DeliveryReadErrorTest, CutsBackKeepsTheFileQueuedAndDeliversItOnceLater) {
    const auto [form, where, existing] = GetParam();
    Queue.DoubleLock = false;
    AddSite("North", Out("north.dat"));
    const std::string before = existing ? "delivered before\r\n" : "";
    if (existing) WriteFile(Out("north.dat"), before);
    // More output than both write-behind buffers, so that deep failures come after background writes.
    const std::string plain = Payload(2600000, 18);
    TQueueThread& thread = Start();
    const std::string name = Put("North", 1, form, plain);
    const auto size = static_cast<std::int64_t>(fs::file_size(Dir.File("queue/" + name)));
    // Off the block grid, where a read stops inside a block.
    const std::int64_t failAt = where == ReadFailure::AtStart       ? 0
                                : where == ReadFailure::InTheMiddle ? size / 2 + 100
                                                                    : size - 1000;
    FailingInput input(failAt);
    thread.SetQueueFileInput(&input);
    thread.NotifyFile(name);
    thread.Pass(T0);

    EXPECT_TRUE(input.Failed);
    if (existing)
        EXPECT_TRUE(SameBytes(ReadFile(Out("north.dat")), before));
    else
        EXPECT_FALSE(fs::exists(Out("north.dat")));
    EXPECT_EQ(Queued(), std::set<std::string>{name});
    EXPECT_TRUE(Archived().empty());
    EXPECT_EQ(Site("North").DeliveryStatus, static_cast<int>(DeliveryState::OutputUnavailable));
    EXPECT_EQ(Site("North").PendingFiles, 1);
    const std::vector<LogLine> log = Log();
    ASSERT_EQ(log.size(), 1u) << Describe(log);
    EXPECT_EQ(log[0].Message, "Destination file busy");

    thread.SetQueueFileInput(nullptr);
    thread.Pass(AfterDeferral);
    EXPECT_TRUE(SameBytes(ReadFile(Out("north.dat")), before + plain));
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_EQ(Site("North").DeliveryStatus, 0);
    EXPECT_EQ(LogWith("Copied").size(), 1u) << Describe(Log());
}

INSTANTIATE_TEST_SUITE_P(
    DeliveryReadErrors, DeliveryReadErrorTest,
    ::testing::Combine(::testing::Values(DataForm::Plain, DataForm::Enciphered, DataForm::Compressed,
                                         DataForm::EncipheredCompressed),
                       ::testing::Values(ReadFailure::AtStart, ReadFailure::InTheMiddle, ReadFailure::Deep),
                       ::testing::Bool()),
    [](const auto& p) {
        return std::string(test::DataFormName(std::get<0>(p.param))) + "_" + ReadFailureName(std::get<1>(p.param)) +
               (std::get<2>(p.param) ? "_IntoExisting" : "_IntoNew");
    });

// ---------------------------------------------------------------------------------------------
// Destinations that cannot be opened: status 2, the files stay, delivered once the cause is gone.

TEST_F(DeliveryTest, DestinationLockedByAnotherProcessWaitsForItsRelease) {
    test::Watchdog watchdog;
    Queue.DoubleLock = false;
    AddSite("North", Out("north.dat"));
    WriteFile(Out("north.dat"), "held\r\n");
    const std::string plain = Payload(12345, 11);
    TQueueThread& thread = Start();
    const std::string name = Put("North", 1, DataForm::Enciphered, plain);
    thread.NotifyFile(name);

    ForeignLock holder(Out("north.dat"));
    ASSERT_TRUE(holder.Held);
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("north.dat")), "held\r\n");
    EXPECT_EQ(Site("North").DeliveryStatus, static_cast<int>(DeliveryState::OutputUnavailable));
    EXPECT_EQ(DeliveryStatusText(Site("North").DeliveryStatus), "Output Unavailable");
    EXPECT_DOUBLE_EQ(Site("North").DeliveryDeferredUntil, T0 + 5 * Minute);
    EXPECT_EQ(Queued(), std::set<std::string>{name});
    std::vector<LogLine> busy = LogWith("Destination file busy");
    ASSERT_EQ(busy.size(), 1u) << Describe(Log());
    EXPECT_EQ(busy[0].Name, "North");
    EXPECT_EQ(busy[0].Error, "*E*");
    EXPECT_EQ(busy[0].Device, Out("north.dat"));
    EXPECT_EQ(busy[0].Size, 0);

    holder.Release();
    thread.Pass(AfterDeferral);
    EXPECT_EQ(ReadFile(Out("north.dat")), "held\r\n" + plain);
    EXPECT_EQ(Site("North").DeliveryStatus, 0);
    EXPECT_EQ(Queued(), std::set<std::string>{});
}

TEST_F(DeliveryTest, UnreachableDestinationsAreBusyUntilRepaired) {
    const struct {
        const char* Name;
        std::string Template;
        std::string Expanded;
        std::function<void()> Repair;
    } cases[] = {
        // No directory can be made below a regular file, not even by root.
        {"ParentIsAFile", Out("blocker/%Y/a.dat"), Out("blocker/2024/a.dat"),
         [&] { fs::remove(Out("blocker")); }},
        {"NoDirectoryPart", "relative-%D.dat", "relative-20240307.dat",
         [&] { ChangeSite("NoDirectoryPart", [&](TSiteRecord& r) { r.Destination = Out("b.dat"); }); }},
    };
    WriteFile(Out("blocker"), "a file where a folder should be");
    for (const auto& c : cases) AddSite(c.Name, c.Template);
    TQueueThread& thread = Start();
    std::vector<std::string> names;
    for (const auto& c : cases) {
        names.push_back(Put(c.Name, 1, DataForm::Plain, c.Name));
        thread.NotifyFile(names.back());
    }
    // One site per pass; the first failed one is deferred, so the next pass takes the other.
    thread.Pass(T0);
    thread.Pass(T0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Site(c.Name).DeliveryStatus, static_cast<int>(DeliveryState::OutputUnavailable));
        bool logged = false;
        for (const LogLine& l : LogWith("Destination file busy"))
            logged |= l.Name == c.Name && l.Device == c.Expanded;
        EXPECT_TRUE(logged) << Describe(Log());
    }
    EXPECT_FALSE(fs::exists("relative-20240307.dat"));
    EXPECT_EQ(Queued().size(), 2u);

    for (const auto& c : cases) c.Repair();
    thread.Pass(AfterDeferral);
    thread.Pass(AfterDeferral);
    EXPECT_EQ(ReadFile(Out("blocker/2024/a.dat")), "ParentIsAFile");
    EXPECT_EQ(ReadFile(Out("b.dat")), "NoDirectoryPart");
    EXPECT_EQ(Queued(), std::set<std::string>{});
}

TEST_F(DeliveryTest, BlankOrUnknownSitesAreDeferredWhileTheNextSiteIsDelivered) {
    AddSite("Blank", "");
    AddSite("Site:A", Out("never.dat"));  // a name the queue files under "Site_A"
    AddSite("zulu", Out("zulu.dat"));
    TQueueThread& thread = Start();
    const std::vector<std::string> held = {Put("Blank", 1, DataForm::Plain, "b"),
                                           Put("Missing", 2, DataForm::Plain, "m"),
                                           Put("Site:A", 3, DataForm::Plain, "s")};
    ASSERT_EQ(held[2], "Site_A=_000000000003.data");
    for (const std::string& n : held) thread.NotifyFile(n);
    thread.NotifyFile(Put("zulu", 4, DataForm::Plain, "z"));

    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("zulu.dat")), "z");
    EXPECT_FALSE(fs::exists(Out("never.dat")));
    EXPECT_EQ(Queued(), std::set<std::string>(held.begin(), held.end()));
    for (const char* name : {"Blank", "Missing", "Site_A"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Site(name).DeliveryStatus, static_cast<int>(DeliveryState::OutputError));
        EXPECT_EQ(DeliveryStatusText(Site(name).DeliveryStatus), "Output Error");
        EXPECT_DOUBLE_EQ(Site(name).DeliveryDeferredUntil, T0 + 5 * Minute);
    }
    std::vector<LogLine> blank = LogWith("Blank destination");
    ASSERT_EQ(blank.size(), 3u) << Describe(Log());
    for (const LogLine& l : blank) {
        EXPECT_EQ(l.Error, "*E*");
        EXPECT_EQ(l.Device, "");
        EXPECT_EQ(l.Size, 0);
    }
    EXPECT_EQ(blank[0].Name, "Blank");
    EXPECT_EQ(blank[1].Name, "Missing");
    EXPECT_EQ(blank[2].Name, "Site_A");

    // Re-tried after each deferral, and delivered once the sites have somewhere to go.
    thread.Pass(AfterDeferral);
    EXPECT_EQ(LogWith("Blank destination").size(), 6u);
    for (const char* name : {"Blank", "Missing", "Site_A"})
        ChangeSite(name, [&](TSiteRecord& r) { r.Destination = Out(std::string(name) + ".dat"); });
    for (int i = 0; i < 3; ++i) thread.Pass(AfterDeferral + 6 * Minute);
    EXPECT_EQ(ReadFile(Out("Blank.dat")), "b");
    EXPECT_EQ(ReadFile(Out("Missing.dat")), "m");
    EXPECT_EQ(ReadFile(Out("Site_A.dat")), "s");
    EXPECT_EQ(Queued(), std::set<std::string>{});
}

TEST_F(DeliveryTest, ADeferredSiteLetsTheNextOneGoInTheSamePass) {
    AddSite("alpha", Out("alpha.dat"));
    AddSite("beta", Out("beta.dat"));
    Sites.SetDeliveryStatus("alpha", static_cast<std::uint8_t>(DeliveryState::OutputFail), T0 + Minute);
    TQueueThread& thread = Start();
    thread.NotifyFile(Put("alpha", 1, DataForm::Plain, "a"));
    thread.NotifyFile(Put("beta", 2, DataForm::Plain, "b"));
    thread.Pass(T0);
    EXPECT_FALSE(fs::exists(Out("alpha.dat")));
    EXPECT_EQ(ReadFile(Out("beta.dat")), "b");
    thread.Pass(T0 + 2 * Minute);
    EXPECT_EQ(ReadFile(Out("alpha.dat")), "a");
    EXPECT_EQ(Site("alpha").DeliveryStatus, 0);
    EXPECT_EQ(Site("alpha").DeliveryDeferredUntil, 0);
}

TEST_F(DeliveryTest, DeferTimeZeroRetriesEveryPass) {
    const struct {
        int DeferTime;
        std::size_t Attempts;  // in three passes at the same time
    } cases[] = {{0, 3}, {5, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.DeferTime);
        const std::string site = "Defer" + std::to_string(c.DeferTime);
        AddSite(site, Out(site + ".dat"));
        Queue.DeferTime = c.DeferTime;  // taken by the thread when it is made
        TQueueThread& thread = Start();
        const std::string name = Put(site, 1, WithHeader("data", KeyB));
        thread.NotifyFile(name);
        for (int i = 0; i < 3; ++i) thread.Pass(T0);
        std::size_t attempts = 0;
        for (const LogLine& l : LogWith("Failed@56 Reason=-2")) attempts += l.Name == "File:" + name;
        EXPECT_EQ(attempts, c.Attempts) << Describe(Log());
        EXPECT_EQ(Site(site).DeliveryStatus, static_cast<int>(DeliveryState::KeyFail));
        EXPECT_DOUBLE_EQ(Site(site).DeliveryDeferredUntil, T0 + c.DeferTime * Minute);
    }
}

// ---------------------------------------------------------------------------------------------
// A short write: the destination's file system refuses more bytes part-way through a file.

// The read position after the first 8192-byte block of packed whose inflated output takes the total
// past room: where a writer of one block at a time runs out of space.
std::int64_t BlockThatOverflows(const std::string& packed, std::size_t room) {
    z_stream zip{};
    inflateInit(&zip);
    std::size_t produced = 0;
    char out[8192];
    for (std::size_t at = 0; at < packed.size(); at += 8192) {
        const std::size_t n = std::min<std::size_t>(8192, packed.size() - at);
        zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + at));
        zip.avail_in = static_cast<uInt>(n);
        do {
            zip.next_out = reinterpret_cast<Bytef*>(out);
            zip.avail_out = sizeof out;
            if (inflate(&zip, Z_NO_FLUSH) < 0 && zip.avail_out == sizeof out) break;
            produced += sizeof out - zip.avail_out;
        } while (zip.avail_out == 0);
        if (produced > room) {
            inflateEnd(&zip);
            return static_cast<std::int64_t>(at + n);
        }
    }
    inflateEnd(&zip);
    return -1;
}

// The read position after the first 8192-byte block of a file with header and proof (52 bytes that
// give no output) whose output takes the total past room.
std::int64_t EncipheredBlockThatOverflows(std::size_t room) {
    // After block k (k >= 1) 8192·k − 52 bytes of output are out.
    return static_cast<std::int64_t>(((room + HeaderSize + ProofSize) / 8192 + 1) * 8192);
}

TEST_F(DeliveryTest, ShortWriteCutsBackToThePreviousEndAndRetriesLater) {
    // No watchdog thread here: the pass runs in a forked child, which may start a writer thread, and
    // ThreadSanitizer allows that only after a fork from a single thread.
    Queue.DoubleLock = false;
    const std::string earlier(20000, 'e');
    const std::string plain = Payload(100000, 12);
    // A compressed file that is also cut short: the write fails long before its end is found, and
    // the write failure is what counts, as with one block written at a time.
    const std::string packed = Deflate(Payload(1000000, 13));  // more output than one write-behind buffer
    const std::string cut = packed.substr(0, packed.size() * 6 / 10);
    // Deep into a large file, past the first write-behind buffers, at a room that is not a whole
    // number of blocks: the kernel's copy of plain data stops inside a block.
    const std::string large = Payload(3000000, 14);
    constexpr std::size_t DeepRoom = 2500000;
    const struct {
        const char* Site;
        std::string Content;
        bool Compressed;
        std::size_t Room;  // what the file system lets in after the earlier data
        std::int64_t FailedAt;
    } cases[] = {
        // Blocks of 8192: blocks 1 to 3 fit, the fourth is cut short.
        {"Plain", plain, false, 30000, 32768},
        {"Packed", cut, true, 30000, BlockThatOverflows(cut, 30000)},
        {"Enciphered", WithHeader(plain, KeyA), false, 30000, EncipheredBlockThatOverflows(30000)},
        {"PlainDeep", large, false, DeepRoom, (DeepRoom / 8192 + 1) * 8192},
        {"EncipheredDeep", WithHeader(large, KeyA), false, DeepRoom, EncipheredBlockThatOverflows(DeepRoom)},
    };
    ASSERT_GT(cases[1].FailedAt, 0);
    ASSERT_LT(cases[1].FailedAt, static_cast<std::int64_t>(cut.size()));
    ASSERT_EQ(cases[2].FailedAt, 32768);  // 8140 + 8192 + 8192 = 24524 fit, 32716 do not
    TQueueThread& thread = Start();
    for (const auto& c : cases) {
        AddSite(c.Site, Out(std::string(c.Site) + ".dat"));
        WriteFile(Out(std::string(c.Site) + ".dat"), earlier);
        thread.NotifyFile(Put(c.Site, 1, c.Content, c.Compressed));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Site);
        const std::string name = QueueItemName(c.Site, 1, c.Compressed) + ".data";
        // The pass runs in a child whose file size limit lets Room more bytes in; SIGXFSZ is
        // ignored since the queue was made, so the write comes back short.
        const rlim_t limit = earlier.size() + c.Room;
        const int status = RunInChild([&] {
            const rlimit small{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 100;
            for (const auto& other : cases) {
                if (&other != &c) Sites.SetDeliveryStatus(other.Site, 0, T0 + Minute);  // waits
            }
            thread.Pass(T0);
            TSiteEntry site;
            return Sites.CopySite(c.Site, &site) ? static_cast<int>(site.DeliveryStatus) : 101;
        });
        EXPECT_EQ(status, static_cast<int>(DeliveryState::OutputFail));
        EXPECT_EQ(ReadFile(Out(std::string(c.Site) + ".dat")), earlier);
        EXPECT_TRUE(Queued().count(name));
        std::vector<LogLine> failed;
        for (const LogLine& l : LogWith("Failed@" + std::to_string(c.FailedAt) + " Reason=-3"))
            if (l.Name == "File:" + name) failed.push_back(l);
        ASSERT_EQ(failed.size(), 1u) << Describe(Log());
    }

    // Without the limit: the whole files go; the cut one now fails for what it is.
    for (std::size_t i = 0; i < std::size(cases); ++i) thread.Pass(AfterDeferral);
    EXPECT_TRUE(SameBytes(ReadFile(Out("Plain.dat")), earlier + plain));
    EXPECT_TRUE(SameBytes(ReadFile(Out("Enciphered.dat")), earlier + plain));
    EXPECT_TRUE(SameBytes(ReadFile(Out("PlainDeep.dat")), earlier + large));
    EXPECT_TRUE(SameBytes(ReadFile(Out("EncipheredDeep.dat")), earlier + large));
    EXPECT_EQ(ReadFile(Out("Packed.dat")), earlier);
    EXPECT_EQ(Site("Packed").DeliveryStatus, static_cast<int>(DeliveryState::ZlibError));
    EXPECT_EQ(LogWith("Failed@" + std::to_string(cut.size()) + " Reason=-5").size(), 1u) << Describe(Log());
}

// ---------------------------------------------------------------------------------------------
// Large files take the short ways: plain data is copied by the kernel, several calls for one file,
// and where it cannot copy (a destination on another file system) read and written instead;
// enciphered data is read into the write-behind buffers and deciphered there while the buffer before
// it is written. Every way must give the same bytes, appended behind what was there.

TEST_F(DeliveryTest, LargeFilesArriveWholeOnThisAndOnAnotherFileSystem) {
    std::vector<std::string> places{Dir.File("out")};
    const std::string elsewhere = DirOnAnotherFileSystem(Dir.Path, "qxdeliver");
    const bool other = !elsewhere.empty();
    if (other) places.push_back(elsewhere);
    Queue.DoubleLock = false;
    // Not a whole number of blocks, and more than two kernel copies of 8 MB.
    std::string plain(17 * 1024 * 1024 + 4321, '\0');
    std::mt19937 random(21);
    for (char& c : plain) c = static_cast<char>('0' + random() % 75);
    const std::string earlier = "earlier\r\n";
    TQueueThread& thread = Start();
    std::int64_t number = 0;
    for (const std::string& place : places) {
        for (DataForm form : {DataForm::Plain, DataForm::Enciphered, DataForm::PlainHeader}) {
            const std::string site = std::string(test::DataFormName(form)) + std::to_string(number);
            SCOPED_TRACE(place + " " + site);
            const std::string destination = place + "/" + site + ".dat";
            WriteFile(destination, earlier);
            AddSite(site, destination);
            thread.NotifyFile(Put(site, ++number, form, plain));
            thread.Pass(T0);
            EXPECT_TRUE(SameBytes(ReadFile(destination), earlier + plain));
            EXPECT_EQ(Site(site).DeliveryStatus, 0);
        }
    }
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_EQ(LogWith("Copied").size(), places.size() * 3);
    if (other) fs::remove_all(elsewhere);
    if (!other) GTEST_SKIP() << "delivered on this file system only: no second one at /dev/shm";
}

// ---------------------------------------------------------------------------------------------
// Queue files that vanish or whose names lead nowhere.

TEST_F(DeliveryTest, VanishedQueueFilesAreDroppedSilently) {
    AddSite("North", Out("north.dat"));
    AddSite("South", Out("south.dat"));
    TQueueThread& thread = Start();
    const std::string gone = Put("North", 1, DataForm::Plain, "gone");
    const std::string kept = Put("North", 2, DataForm::Plain, "kept");
    const std::string lonely = Put("South", 3, DataForm::Plain, "lonely");
    for (const std::string& n : {gone, kept, lonely}) thread.NotifyFile(n);
    thread.TakeNewFiles();
    fs::remove(Dir.File("queue/" + gone));
    fs::remove(Dir.File("queue/" + lonely));

    thread.Pass(T0);
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("north.dat")), "kept");
    // A destination made for files that had all vanished is not left behind.
    EXPECT_FALSE(fs::exists(Out("south.dat")));
    EXPECT_EQ(thread.Registry().Count(), 0);
    EXPECT_EQ(Site("South").PendingFiles, 0);
    EXPECT_EQ(Site("South").PendingBytes, 0);
    EXPECT_EQ(Site("South").DeliveryStatus, 0);
    const std::vector<LogLine> log = Log();
    ASSERT_EQ(log.size(), 1u) << Describe(log);
    EXPECT_EQ(log[0].Name, "File:" + kept);
}

TEST_F(DeliveryTest, NotifiedNamesAreFiledByTheirParsedSiteName) {
    AddSite("Site", Out("site.dat"));
    TQueueThread& thread = Start();
    // A dot ends the site name: the file goes to "Site" (a scan would skip it, its number being 0).
    const std::string dotted = "Site.A=_000000000005.data";
    WriteFile(Dir.File("queue/" + dotted), "dotted");
    // No site name at all: not filed, left in the queue.
    const std::string nameless = "=_000000000006.data";
    WriteFile(Dir.File("queue/" + nameless), "nameless");
    thread.NotifyFile(dotted);
    thread.NotifyFile(nameless);
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("site.dat")), "dotted");
    EXPECT_EQ(Archived(), std::set<std::string>{dotted});
    EXPECT_EQ(Queued(), std::set<std::string>{nameless});
    EXPECT_EQ(thread.Registry().Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// The archive move.

TEST_F(DeliveryTest, AnArchivedFileOfTheSameNameIsNeverOverwritten) {
    AddSite("North", Out("north.dat"));
    TQueueThread& thread = Start();
    const std::string name = Put("North", 1, DataForm::Plain, "new data");
    WriteFile(Dir.File("archive/" + name), "archived long ago");
    thread.NotifyFile(name);
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("north.dat")), "new data");
    EXPECT_EQ(ReadFile(Dir.File("archive/" + name)), "archived long ago");
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_EQ(LogWith("Copied").size(), 1u);
}

TEST_F(DeliveryTest, ArchivesAcrossFileSystemsByCopying) {
    const std::string archive = DirOnAnotherFileSystem(Dir.Path, "qxarchive");
    if (archive.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
    Queue.SetArchivePath(archive);
    AddSite("North", Out("north.dat"));
    const std::string content = WithHeader(Payload(50000, 13), KeyA);
    TQueueThread& thread = Start();
    const std::string name = Put("North", 1, content);
    thread.NotifyFile(name);
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(archive + "/" + name), content);
    EXPECT_EQ(Queued(), std::set<std::string>{});
    fs::remove_all(archive);
}

// A copy into the archive that fails part-way (here: over the file size limit; in life a full disk
// or a kill) must not leave a cut copy under the archived name. The data is delivered, so the queue
// file goes all the same.
TEST_F(DeliveryTest, AFailedCopyToTheArchiveLeavesNoPartialFileThere) {
    // No watchdog thread here: the pass runs in a forked child, which may start a writer thread, and
    // ThreadSanitizer allows that only after a fork from a single thread.
    const std::string archive = DirOnAnotherFileSystem(Dir.Path, "qxarchive");
    if (archive.empty()) GTEST_SKIP() << "no second file system at /dev/shm";
    Queue.SetArchivePath(archive);
    AddSite("North", Out("north.dat"));
    TQueueThread& thread = Start();
    // The queue file is 52 bytes longer than what it delivers: header and proof.
    const std::string plain = Payload(50000, 17);
    const std::string name = Put("North", 1, WithHeader(plain, KeyA));
    thread.NotifyFile(name);
    const rlim_t limit = plain.size() + 20;
    const int status = RunInChild([&] {
        const rlimit small{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 100;
        thread.Pass(T0);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(Out("north.dat")), plain);
    EXPECT_EQ(FilesIn(archive), std::set<std::string>{});
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_EQ(LogWith("Copied").size(), 1u);
    fs::remove_all(archive);
}

// ---------------------------------------------------------------------------------------------
// A log that cannot be written never stops delivery: a good copy is archived all the same, and not
// appended a second time.

TEST_F(DeliveryTest, AFailingLogDoesNotStopDelivery) {
    auto handler = std::make_unique<TLogHandler>(Dir.File("no/such/log/dir"));
    handler->SetSyslogPort(Syslog.Port);
    InstallLogHandler(std::move(handler));
    AddSite("North", Out("north.dat"));
    TQueueThread& thread = Start();
    thread.NotifyFile(Put("North", 1, DataForm::Compressed, "first"));
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("north.dat")), "first");
    EXPECT_EQ(Archived().size(), 1u);
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_EQ(Site("North").DeliveryStatus, 0);
}

// ---------------------------------------------------------------------------------------------
// The start-up scan of what an earlier run left in the queue.

TEST_F(DeliveryTest, ScanFindsLeftoversButNotOpenItemsOrForeignNames) {
    AddSite("North", Out("north.dat"));
    AddSite("South", Out("south.dat"));
    AddSite("East", Out("east.dat"));
    Sites.AddPending("North", 5, 500);
    Sites.AddPending("East", 2, 20);
    const std::string a = Payload(300, 14), b = Payload(9000, 15), c = Payload(50, 16);
    const std::vector<std::string> north = {Put("North", 1, DataForm::Plain, a),
                                            Put("North", 2, DataForm::Compressed, b),
                                            Put("north", 3, DataForm::Enciphered, c)};
    std::int64_t northBytes = 0;
    for (const std::string& n : north)
        northBytes += static_cast<std::int64_t>(fs::file_size(Dir.File("queue/" + n)));
    const std::string south = Put("South", 4, DataForm::Plain, "south");
    const std::string southEmpty = Put("South", 5, "");  // created, never written, before a crash
    const std::string southBad = Put("South", 6, WithHeader("bad", KeyB));
    const std::int64_t southBadSize = static_cast<std::int64_t>(fs::file_size(Dir.File("queue/" + southBad)));
    const std::set<std::string> foreign = {"notes.data", "Site.A=_000000000007.data", "=_000000000008.data",
                                           "North=_000000000009.txt", "x=_abc.data"};
    for (const std::string& n : foreign) WriteFile(Dir.File("queue/" + n), "foreign");
    fs::create_directories(Dir.File("queue/Dir=_000000000010.data"));
    // Cut off by a kill while being collected: removed, and a line says so.
    const std::string unfinished = TemporaryQueueName("North=_000000000011");
    WriteFile(Dir.File("queue/" + unfinished), "half a file");
    Queue.SetQueueID(99);
    TQueueItem writing = Queue.NewItem("North", false);
    writing.Write("half", 4);

    TQueueThread& thread = Start();
    ASSERT_EQ(thread.Registry().Count(), 2);
    EXPECT_EQ(thread.Registry().Get(0)->Files, north);
    EXPECT_EQ(thread.Registry().Get(1)->Files, (std::vector<std::string>{south, southEmpty, southBad}));
    EXPECT_EQ(Site("North").PendingFiles, 3);
    EXPECT_EQ(Site("North").PendingBytes, northBytes);
    EXPECT_EQ(Site("East").PendingFiles, 0);
    EXPECT_EQ(Site("East").PendingBytes, 0);
    // An empty leftover neither counts nor resets the byte count.
    EXPECT_EQ(Site("South").PendingBytes, 5 + southBadSize);

    thread.Pass(T0);
    EXPECT_TRUE(SameBytes(ReadFile(Out("north.dat")), a + b + c));
    thread.Pass(T0);
    EXPECT_EQ(ReadFile(Out("south.dat")), "south");
    EXPECT_EQ(Site("South").DeliveryStatus, static_cast<int>(DeliveryState::KeyFail));
    EXPECT_EQ(Site("South").PendingFiles, 1);
    EXPECT_EQ(Site("South").PendingBytes, southBadSize);

    std::set<std::string> left = foreign;
    left.insert({southBad, "Dir=_000000000010.data", TemporaryQueueName(writing.Name())});
    EXPECT_EQ(Queued(), left);
    const std::vector<LogLine> removed = LogWith("Removed unfinished queue file");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].Name, "North");
    EXPECT_EQ(removed[0].Device, Dir.File("queue/" + unfinished));
    EXPECT_EQ(removed[0].Size, 11);
}

// ---------------------------------------------------------------------------------------------
// The archive purge.

void SetModified(const std::string& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST_F(DeliveryTest, PurgeDeletesWhatIsOlderThanTheCutOffAtMostTwiceADay) {
    // An even cut-off, so that the two-second rounding of file times does not move it.
    const std::time_t cutoff = (std::time(nullptr) - 30 * 86400) & ~static_cast<std::time_t>(1);
    const TDateTime now = DateTimeFromUnix(cutoff) + 7;
    const struct {
        const char* Name;
        std::time_t Modified;
        bool Removed;
    } files[] = {
        {"North=_000000000001.data", cutoff - 86400, true},
        {"2024-01-01.log", cutoff, true},                   // exactly at the cut-off
        {"_0000000000000001_North.eml", cutoff + 1, true},  // within the same two seconds
        {"North=_000000000002.zlib.data", cutoff + 2, false},
        {"North=_000000000003.data", cutoff + 86400, false},
    };
    for (const auto& f : files) {
        WriteFile(Dir.File(std::string("archive/") + f.Name), f.Name);
        SetModified(Dir.File(std::string("archive/") + f.Name), f.Modified);
    }
    fs::create_directories(Dir.File("archive/old/deeper"));
    WriteFile(Dir.File("archive/old/inside.data"), "x");
    SetModified(Dir.File("archive/old/inside.data"), cutoff - 86400);
    SetModified(Dir.File("archive/old"), cutoff - 86400);

    TQueueThread& thread = Start(now);  // the purge is due at start
    std::vector<std::string> removed;
    for (const auto& f : files) {
        EXPECT_EQ(fs::exists(Dir.File(std::string("archive/") + f.Name)), !f.Removed) << f.Name;
        if (f.Removed) removed.push_back(std::string("File:") + f.Name);
    }
    EXPECT_TRUE(fs::exists(Dir.File("archive/old/inside.data")));
    std::vector<LogLine> log = LogWith("Removed from archive");
    std::vector<std::string> logged;
    for (const LogLine& l : log) {
        logged.push_back(l.Name);
        EXPECT_EQ(l.Error, "");
        EXPECT_EQ(l.Device, "");
        EXPECT_EQ(l.Size, static_cast<long long>(l.Name.size() - 5)) << l.Name;  // each holds its name
    }
    std::sort(logged.begin(), logged.end());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(logged, removed);

    // Not again within 12 hours; then the cut-off has moved on by 12 hours too.
    WriteFile(Dir.File("archive/stale.data"), "stale");
    SetModified(Dir.File("archive/stale.data"), cutoff - 86400);
    thread.PurgeArchive(now + 0.5 - 1.0 / 86400);
    thread.Pass(now + 0.25);
    EXPECT_TRUE(fs::exists(Dir.File("archive/stale.data")));
    thread.PurgeArchive(now + 0.5);
    EXPECT_FALSE(fs::exists(Dir.File("archive/stale.data")));
    EXPECT_FALSE(fs::exists(Dir.File("archive/North=_000000000002.zlib.data")));
    EXPECT_TRUE(fs::exists(Dir.File("archive/North=_000000000003.data")));
    EXPECT_EQ(LogWith("Removed from archive").size(), removed.size() + 2);
}

// ---------------------------------------------------------------------------------------------
// The real thread, fed by collectors through the queue.

TEST_F(DeliveryTest, RunningThreadDeliversCommittedItems) {
    test::Watchdog watchdog;
    Queue.DoubleLock = false;
    AddSite("Live", Out("live/%Y.dat"));
    const std::string year = FormatDateTime("yyyy", Now());
    std::string expected;
    std::vector<std::string> names;
    // Committed while delivery is off: found by the scan when it starts.
    const auto collect = [&](DataForm form, std::size_t size, unsigned seed) {
        const std::string plain = Payload(size, seed);
        const std::string data = DataFile(form, plain, KeyA);
        TQueueItem item = Queue.NewItem("Live", test::IsCompressed(form));
        for (std::size_t at = 0; at < data.size(); at += 1000)
            item.Write(data.data() + at, std::min<std::size_t>(1000, data.size() - at));
        const std::string name = item.Name() + ".data";
        item.Commit();
        names.push_back(name);
        expected += plain;
    };
    collect(DataForm::EncipheredCompressed, 50000, 20);
    ASSERT_EQ(Queued().size(), 1u);

    Queue.SetActive(true);
    ASSERT_TRUE(Queue.Active());
    collect(DataForm::Plain, 30000, 21);
    {
        TQueueItem failed = Queue.NewItem("Live", false);
        failed.Write("never delivered", 15);
    }  // never committed: gone with its handle
    collect(DataForm::Compressed, 70000, 22);
    collect(DataForm::Enciphered, 10, 23);
    collect(DataForm::Plain, 8192 * 3, 24);

    const std::string destination = Out("live/" + year + ".dat");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((ReadFile(destination).size() < expected.size() || !Queued().empty()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Queue.SetActive(false);

    EXPECT_TRUE(SameBytes(ReadFile(destination), expected));
    EXPECT_EQ(Queued(), std::set<std::string>{});
    EXPECT_EQ(Archived(), std::set<std::string>(names.begin(), names.end()));
    EXPECT_EQ(LogWith("Copied").size(), names.size());
    EXPECT_EQ(Site("Live").PendingFiles, 0);
    EXPECT_EQ(Site("Live").DeliveryStatus, 0);
}

}  // namespace
}  // namespace qx
