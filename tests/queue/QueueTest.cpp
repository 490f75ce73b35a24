/*
 * Tests for the collection queue. TQueue hands out TQueueItem handles whose files are named from a
 * site and a running number. Each file stays under a hidden temporary name until MakeDurable or
 * Commit gives it its queue name. It is dropped when empty, discarded or destroyed uncommitted.
 * The fixture points a fresh queue at its own temporary directory, and QueueFiles shows what is
 * really on disk so tests can compare it with OpenItemNames, the queue's record of names still in
 * use. Further tests cover numbering under concurrent collectors, ParseQueueName, and the per-site
 * registry of TQueueThreadList.
 */
#include "queue/uQueue.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "queue/uQueueThreadLists.h"
#include "support/TempDir.h"

namespace qx {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Each test gets its own TempDir and TQueue, and SetUp sets both paths before the test body makes
// any item.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the queue directory is created here: NewItem fails without it, while the archive
        // path is given but not made.
        std::filesystem::create_directories(Dir.File("queue"));
        Queue.SetQueuePath(Dir.File("queue"));
        Queue.SetArchivePath(Dir.File("archive"));
    }
    // Lists every name in the queue directory, hidden temporary files included, so assertions
    // check the disk and not the queue's own bookkeeping.
    std::set<std::string> QueueFiles() {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Dir.File("queue")))
            names.insert(e.path().filename().string());
        return names;
    }

    TempDir Dir;
    TQueue Queue;
};

TEST_F(QueueTest, NamesFilesBySiteAndNumber) {
    // The path was set without a trailing separator and comes back with one.
    EXPECT_EQ(Queue.QueuePath(), Dir.File("queue/"));
    // The counter is advanced before use: at 41 the first item gets 42 and the second 43, where
    // QueueID ends. Numbers are padded to twelve digits, ':' and '=' in the site name become '_',
    // and a compressed item gets '.zlib' before '.data'.
    Queue.SetQueueID(41);
    TQueueItem plain = Queue.NewItem("North", false);
    TQueueItem packed = Queue.NewItem("Site:A=b", true);
    EXPECT_EQ(plain.Name(), "North=_000000000042");
    EXPECT_EQ(packed.Name(), "Site_A_b=_000000000043.zlib");
    EXPECT_EQ(Queue.QueueID(), 43);
    // While open, each item reserves both its final name and its hidden '.'-prefixed '.part' name.
    EXPECT_EQ(Queue.OpenItemNames(),
              (std::set<std::string>{"North=_000000000042.data", ".North=_000000000042.data.part",
                                     "Site_A_b=_000000000043.zlib.data", ".Site_A_b=_000000000043.zlib.data.part"}));
    plain.Write("x", 1);
    packed.Write("y", 1);
    plain.Commit();
    packed.Commit();
    // Commit moves each temporary file to its final name and leaves no '.part' file behind; both
    // reservations are released.
    EXPECT_EQ(QueueFiles(), (std::set<std::string>{"North=_000000000042.data", "Site_A_b=_000000000043.zlib.data"}));
    EXPECT_TRUE(Queue.OpenItemNames().empty());
}

// Until it is complete an item lies under a name that neither the scan (".data" files only) nor
// ParseQueueName takes for a queue file; a crash then leaves nothing that could be delivered.
TEST_F(QueueTest, ItemIsHiddenUntilItIsComplete) {
    Queue.SetQueueID(6);
    TQueueItem item = Queue.NewItem("North", true);
    item.Write("partial", 7);
    const std::string temporary = ".North=_000000000007.zlib.data.part";
    EXPECT_EQ(QueueFiles(), std::set<std::string>{temporary});
    EXPECT_EQ(item.Path(), Dir.File("queue/" + temporary));
    EXPECT_TRUE(IsTemporaryQueueName(temporary));
    std::string site = "junk";
    std::int64_t number = -1;
    // site starts as "junk", so an empty result shows ParseQueueName wrote it and rejected the
    // name.
    ParseQueueName(temporary, site, number);
    EXPECT_TRUE(site.empty());

    item.MakeDurable();  // before the buffer deletes its copy: under its queue name, not yet delivered
    EXPECT_EQ(QueueFiles(), std::set<std::string>{"North=_000000000007.zlib.data"});
    // After MakeDurable the file already has its queue name, but the item stays open and keeps
    // that name reserved until Commit.
    EXPECT_EQ(Queue.OpenItemNames().count("North=_000000000007.zlib.data"), 1u);
    item.Commit();
    // Commit empties the handle, so it converts to false.
    EXPECT_FALSE(item);
    EXPECT_EQ(ReadFile(Dir.File("queue/North=_000000000007.zlib.data")), "partial");
    EXPECT_TRUE(Queue.OpenItemNames().empty());
}

TEST_F(QueueTest, NeverReusesAnExistingQueueFile) {
    // Left from a run whose counter was not saved before it ended.
    WriteFile(Dir.File("queue/North=_000000000042.data"), "older data");
    WriteFile(Dir.File("queue/North=_000000000043.zlib.data"), "other");
    WriteFile(Dir.File("queue/.North=_000000000044.data.part"), "unfinished");
    Queue.SetQueueID(41);
    TQueueItem item = Queue.NewItem("North", false);
    EXPECT_EQ(item.Name(), "North=_000000000043");  // 42 is taken; 43 exists only compressed
    item.Write("new", 3);

    // Another process takes the name before the commit: the item moves on, never over that file.
    WriteFile(Dir.File("queue/North=_000000000043.data"), "theirs");
    // At commit 43.data exists, so the item takes 44. The stale hidden 44 '.part' counts as taken
    // neither when numbering nor when committing, and it is left as it was.
    item.Commit();
    EXPECT_EQ(ReadFile(Dir.File("queue/North=_000000000042.data")), "older data");
    EXPECT_EQ(ReadFile(Dir.File("queue/North=_000000000043.data")), "theirs");
    EXPECT_EQ(ReadFile(Dir.File("queue/North=_000000000044.data")), "new");
    EXPECT_EQ(ReadFile(Dir.File("queue/.North=_000000000044.data.part")), "unfinished");
}

TEST_F(QueueTest, EmptyAndFailedItemsLeaveNothing) {
    // From counter 0 the five items are numbered in creation order: full 1, empty 2, failed 3,
    // forgotten 4, moved 5. Only 1 and the moved item's 5 may remain.
    Queue.SetQueueID(0);
    {
        TQueueItem full = Queue.NewItem("s", false);
        TQueueItem empty = Queue.NewItem("s", false);
        TQueueItem failed = Queue.NewItem("s", false);
        TQueueItem forgotten = Queue.NewItem("s", false);
        TQueueItem moved = Queue.NewItem("s", false);
        full.Write("data", 4);
        failed.Write("half", 4);
        forgotten.Write("half", 4);
        moved.Write("data", 4);
        failed.MakeDurable();  // DELE refused after the data was safe: discarded all the same
        full.Commit();         // delivery is off: it stays for the next scan
        empty.Commit();
        failed.Discard();
        // Moving hands the open item to the new handle; the old one is left empty.
        TQueueItem taken = std::move(moved);
        EXPECT_FALSE(moved);
        taken.Commit();
        moved.Commit();  // an empty handle does nothing
        moved.Discard();
    }  // forgotten goes with its handle
    EXPECT_EQ(QueueFiles(), (std::set<std::string>{"s=_000000000001.data", "s=_000000000005.data"}));
    EXPECT_TRUE(Queue.OpenItemNames().empty());
}

TEST_F(QueueTest, MissingQueueDirectoryFailsTheNewItem) {
    Queue.SetQueuePath(Dir.File("no/such/queue"));
    EXPECT_THROW(Queue.NewItem("s", false), EFileError);
    // The failed NewItem must leave no reservation behind.
    EXPECT_TRUE(Queue.OpenItemNames().empty());
}

TEST_F(QueueTest, ConcurrentCollectorsGetDistinctConsecutiveNumbers) {
    // Eight threads make 25 items each from one shared counter. Starting at 100, they must get
    // exactly 101 through 300 with no gap or repeat, each as its own file on disk.
    Queue.SetQueueID(100);
    std::vector<std::thread> collectors;
    std::mutex namesLock;
    std::vector<std::string> names;
    for (int t = 0; t < 8; ++t) {
        collectors.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                TQueueItem item = Queue.NewItem("site" + std::to_string(t), false);
                item.Write("x", 1);
                {
                    std::lock_guard<std::mutex> hold(namesLock);
                    // The name is read before Commit, which empties the handle.
                    names.push_back(item.Name());
                }
                item.Commit();
            }
        });
    }
    for (std::thread& t : collectors) t.join();
    std::set<std::int64_t> numbers;
    for (const std::string& name : names) {
        std::string site;
        std::int64_t number = 0;
        // Item names lack the '.data' suffix that names on disk carry, so it is added before
        // parsing.
        ParseQueueName(name + ".data", site, number);
        numbers.insert(number);
    }
    ASSERT_EQ(numbers.size(), 200u);
    EXPECT_EQ(*numbers.begin(), 101);
    EXPECT_EQ(*numbers.rbegin(), 300);
    EXPECT_EQ(QueueFiles().size(), 200u);
}

TEST(ParseQueueName, SplitsSiteAndNumber) {
    const struct {
        const char* file;
        const char* site;
        std::int64_t number;
    } cases[] = {
        {"North=_000000000042.data", "North", 42},
        {"North=_000000000042.zlib.data", "North", 42},
        {"a_b~c=_000000000007.data", "a_b~c", 7},
        {"Site.A=_000000000001.data", "Site", 0},
        {"x=_12abc.data", "x", 0},
        {"x=_-5.data", "x", -5},
        {"x=_99999999999999999999.data", "x", 0},
        {"nosep.data", "nosep", 0},
        {"=_000000000009.data", "", 9},
        {"a=b=_000000000001.data", "a", 0},
    };
    // Each case starts from site "junk" and number -1, so every expectation shows an output that
    // was written. In these cases the site ends at the first '=' or '.'. A number is read only
    // when '=_' follows the site directly and the digits up to '.' form a valid int64; otherwise
    // the number is 0.
    for (const auto& c : cases) {
        std::string site = "junk";
        std::int64_t number = -1;
        ParseQueueName(c.file, site, number);
        EXPECT_EQ(site, c.site) << c.file;
        EXPECT_EQ(number, c.number) << c.file;
    }
}

// FindOrAdd finds an entry whatever the letter case of the site name. AddFile keeps Files sorted
// and drops a name differing only in case. 'alpha' lands at index 0 though 'North' was added first
// and precedes it in plain ASCII. After RemoveEntry, the next FindOrAdd makes a fresh entry.
TEST(QueueThreadList, OneEntryPerSiteWithSortedDistinctFiles) {
    TQueueThreadList registry;
    TQueueThreadEntry* north = registry.FindOrAdd("North");
    EXPECT_EQ(registry.FindOrAdd("north"), north);
    registry.FindOrAdd("alpha");
    north->AddFile("North=_000000000010.data");
    north->AddFile("North=_000000000002.zlib.data");
    north->AddFile("north=_000000000010.DATA");  // the same name in other letters
    north->AddFile("North=_000000000002.data");
    EXPECT_EQ(north->Files, (std::vector<std::string>{"North=_000000000002.data", "North=_000000000002.zlib.data",
                                                      "North=_000000000010.data"}));
    ASSERT_EQ(registry.Count(), 2);
    EXPECT_EQ(registry.Get(0)->SiteName, "alpha");
    registry.RemoveEntry(north);
    EXPECT_EQ(registry.Count(), 1);
    EXPECT_NE(registry.FindOrAdd("NORTH"), nullptr);
    EXPECT_EQ(registry.Count(), 2);
}

}  // namespace
}  // namespace qx
