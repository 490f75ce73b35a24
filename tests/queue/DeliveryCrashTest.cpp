// Crash safety of delivery: the delivery thread runs in a process of its own (delivery_driver) that
// is killed at random moments and started again. Whatever the moment, no queued byte may be lost, and
// the only bytes that may appear twice are those of the file in flight at a kill.
//
// What a kill can leave behind, per destination: the file in flight has had some of its output
// appended (any prefix, up to all of it when the kill fell between the fdatasync and the move to the
// archive) and is still queued; the next run appends it again from its first byte. So each
// destination must read, file after file in queue order, zero or more extra copies of a file, each a
// prefix of it (or all of it), followed by one complete copy; and there are at most as many extra
// copies, over all destinations, as there were kills.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ProcessStart.h"
#include "queue/uQueue.h"
#include "support/DataFiles.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using test::DataFile;
using test::DataForm;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

constexpr int FileCount = 300;
constexpr int Kills = 12;
const char* const SiteNames[] = {"alpha", "beta", "gamma"};
const char* const SiteKeys[] = {"0123456789ABCDEF0123456789ABCDEF01234567",
                                "00112233445566778899AABBCCDDEEFF00", "A5A5A5A5"};

// Records that name themselves: "S<site>F<file>R<record>:<lower-case payload>\n". 'S' starts every
// record and occurs nowhere else, so a copy of a file can only begin at an 'S'.
std::string Records(const std::string& site, int file, std::size_t size, std::mt19937& random) {
    std::string text;
    char head[64];
    for (int record = 0; text.size() < size; ++record) {
        std::snprintf(head, sizeof head, "S%sF%06dR%06d:", site.c_str(), file, record);
        text += head;
        const std::size_t length = 16 + random() % 100;
        for (std::size_t i = 0; i < length; ++i)
            text += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
        text += '\n';
    }
    return text;
}

std::size_t CommonPrefix(const std::string& text, std::size_t at, const std::string& copy) {
    std::size_t n = 0;
    while (at + n < text.size() && n < copy.size() && text[at + n] == copy[n]) ++n;
    return n;
}

// Reads one destination as described at the top. Returns an empty text when it holds, else what is
// wrong; extra receives the number of extra copies.
std::string CheckDestination(const std::string& out, const std::vector<std::string>& files, int& extra) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        for (;;) {
            const std::size_t same = CommonPrefix(out, at, file);
            if (same == 0) return "file " + std::to_string(i) + " is missing at byte " + std::to_string(at);
            if (same == file.size()) {
                const std::size_t next = at + file.size();
                // A complete copy; the final one unless another copy of the same file follows.
                const std::size_t again = CommonPrefix(out, next, file);
                const std::size_t onward = i + 1 < files.size() ? CommonPrefix(out, next, files[i + 1]) : 0;
                at = next;
                if (again > onward) {
                    ++extra;
                    continue;
                }
                break;
            }
            // A cut copy ends where the next copy of the same file begins: at the last record start
            // within the stretch that agrees with the file.
            std::size_t restart = std::string::npos;
            for (std::size_t q = at + same; q > at; --q) {
                if (q < out.size() && out[q] == 'S') {
                    restart = q;
                    break;
                }
            }
            if (restart == std::string::npos)
                return "a cut copy of file " + std::to_string(i) + " at byte " + std::to_string(at) +
                       " is followed by something else";
            ++extra;
            at = restart;
        }
    }
    if (at != out.size()) return "unexpected bytes after the last file, at byte " + std::to_string(at);
    return "";
}

// The driver process, killed when it goes out of scope.
class Driver {
  public:
    Driver(const std::string& queue, const std::string& archive, const std::string& sites) {
        TProcessSetup setup;
        setup.Arguments = {QX_DELIVERY_DRIVER, queue, archive, sites};
        setup.Input = TChildStream::Inherit();
        TStartedProcess started;
        if (StartProcess(setup, started) == 0) Pid = started.Pid;
    }
    ~Driver() { Kill(); }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool Running() const { return Pid > 0; }
    // SIGKILL, then reaps it; false when it had ended on its own.
    bool Kill() {
        if (Pid <= 0) return false;
        int status = 0;
        const bool alive = ::waitpid(Pid, &status, WNOHANG) == 0;
        if (alive) {
            ::kill(Pid, SIGKILL);
            WaitForProcess(Pid);
        }
        Pid = -1;
        return alive;
    }

  private:
    pid_t Pid = -1;
};

template <typename Condition>
bool WaitFor(Condition done, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::size_t CountFiles(const std::string& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

// The archive in the same file system as the queue (a rename), or in another one (a copy).
class DeliveryCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(DeliveryCrashTest, KillsNeverLoseDataAndRepeatOnlyTheFileInFlight) {
    test::Watchdog watchdog(std::chrono::seconds(600));
    TempDir dir;
    for (const char* d : {"queue", "out"}) fs::create_directories(dir.File(d));
    std::string archive = dir.File("archive");
    if (GetParam()) {
        struct stat queueInfo {
        }, shmInfo{};
        if (::stat(dir.Path.c_str(), &queueInfo) != 0 || ::stat("/dev/shm", &shmInfo) != 0 ||
            queueInfo.st_dev == shmInfo.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
        archive = "/dev/shm/qxcrash-XXXXXX";
        ASSERT_NE(::mkdtemp(archive.data()), nullptr);
    } else {
        fs::create_directories(archive);
    }
    struct Cleanup {
        std::string Path;
        bool Remove;
        ~Cleanup() {
            std::error_code ignored;
            if (Remove) fs::remove_all(Path, ignored);
        }
    } cleanup{archive, GetParam()};
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::string sites = "\"Name\",\"Key\",\"Destination\"\r\n";
    for (int s = 0; s < 3; ++s)
        sites += std::string("\"") + SiteNames[s] + "\",\"" + SiteKeys[s] + "\",\"" + dir.File("out/") +
                 SiteNames[s] + ".dat\"\r\n";
    WriteFile(dir.File("sites.csv"), sites);

    // Every form of data file, sizes from under a block to several write-behind buffers.
    const DataForm forms[] = {DataForm::Plain, DataForm::Enciphered, DataForm::Compressed,
                              DataForm::EncipheredCompressed, DataForm::PlainHeader};
    std::map<std::string, std::vector<std::string>> expected;  // per site, in queue order
    std::map<std::string, std::string> queued;                 // queue file name -> its bytes
    for (int i = 1; i <= FileCount; ++i) {
        const int s = static_cast<int>(random() % 3);
        const DataForm form = forms[random() % 5];
        const std::size_t size = i % 50 == 0 ? 600000 + random() % 400000 : 100 + random() % 60000;
        const std::string plain = Records(SiteNames[s], i, size, random);
        const std::string name = QueueItemName(SiteNames[s], i, test::IsCompressed(form)) + ".data";
        queued[name] = DataFile(form, plain, SiteKeys[s]);
        WriteFile(dir.File("queue/" + name), queued[name]);
        expected[SiteNames[s]].push_back(plain);
    }

    int kills = 0;
    for (int round = 0; round < Kills && CountFiles(dir.File("queue")) > 0; ++round) {
        const std::size_t archived = CountFiles(archive);
        Driver driver(dir.File("queue"), archive, dir.File("sites.csv"));
        ASSERT_TRUE(driver.Running());
        // Some progress first, then a random moment within the next few files.
        ASSERT_TRUE(WaitFor([&] { return CountFiles(archive) > archived; }, std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kills += driver.Kill() ? 1 : 0;
    }
    {
        Driver driver(dir.File("queue"), archive, dir.File("sites.csv"));
        ASSERT_TRUE(WaitFor([&] { return CountFiles(dir.File("queue")) == 0; }, std::chrono::seconds(300)));
    }
    EXPECT_GT(kills, 0);

    // Every queue file was moved to the archive unchanged.
    for (const auto& [name, bytes] : queued) {
        const std::string archived = ReadFile(archive + "/" + name);
        EXPECT_TRUE(archived == bytes)
            << name << ": " << archived.size() << " bytes archived of " << bytes.size();
    }
    EXPECT_EQ(CountFiles(archive), queued.size());  // nothing else left there

    int extra = 0;
    for (const auto& [site, files] : expected) {
        const std::string problem =
            CheckDestination(ReadFile(dir.File("out/" + site + ".dat")), files, extra);
        EXPECT_EQ(problem, "") << site;
    }
    EXPECT_LE(extra, kills);
    std::printf("%d kills, %d extra copies of a file in flight\n", kills, extra);
}

INSTANTIATE_TEST_SUITE_P(DeliveryCrash, DeliveryCrashTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "ArchiveElsewhere" : "ArchiveBeside"; });

// The checker itself, on outputs made by hand: it must accept what a kill can leave and nothing else.
TEST(DeliveryCrashChecker, AcceptsOnlyPrefixCopiesOfTheFileInFlight) {
    std::mt19937 random(7);
    const std::vector<std::string> files = {Records("s", 1, 300, random), Records("s", 2, 300, random),
                                            Records("s", 3, 300, random)};
    const std::string& a = files[0];
    const std::string& b = files[1];
    const std::string& c = files[2];
    const std::size_t record = a.find('S', 1);  // the end of a's first record
    const struct {
        const char* Name;
        std::string Out;
        int Extra;  // -1: must be refused
    } cases[] = {
        {"Clean", a + b + c, 0},
        {"CutMidRecord", a + b.substr(0, 77) + b + c, 1},
        {"CutAtRecordEnd", a.substr(0, record) + a + b + c, 1},
        {"CutInHeader", a + b + c.substr(0, 3) + c, 1},
        {"WholeRepeat", a + a + b + c, 1},
        {"CutThenWhole", a + b.substr(0, 10) + b + b + c, 2},
        {"TwiceCut", a + b + c.substr(0, 200) + c.substr(0, 20) + c, 2},
        {"Lost", a + c, -1},
        {"LostTail", a + b + c.substr(0, c.size() - 1), -1},
        {"OutOfOrder", b + a + c, -1},
        {"RepeatOfAnEarlierFile", a + b + a + c, -1},
        {"CutNotRepeated", a + b.substr(0, 77) + c, -1},
        {"Garbage", a + b + "Sjunk\n" + c, -1},
        {"Trailing", a + b + c + "x", -1},
    };
    for (const auto& t : cases) {
        int extra = 0;
        const std::string problem = CheckDestination(t.Out, files, extra);
        if (t.Extra < 0) {
            EXPECT_NE(problem, "") << t.Name;
        } else {
            EXPECT_EQ(problem, "") << t.Name;
            EXPECT_EQ(extra, t.Extra) << t.Name;
        }
    }
}

}  // namespace
}  // namespace qx
