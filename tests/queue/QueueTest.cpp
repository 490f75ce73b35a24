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

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(Dir.File("queue"));
        Queue.SetQueuePath(Dir.File("queue"));
        Queue.SetArchivePath(Dir.File("archive"));
    }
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
    EXPECT_EQ(Queue.QueuePath(), Dir.File("queue/"));
    Queue.SetQueueID(41);
    TDataQueueObject* plain = Queue.NewItem("North", false);
    TDataQueueObject* packed = Queue.NewItem("Site:A=b", true);
    EXPECT_EQ(plain->Name, "North=_000000000042");
    EXPECT_EQ(packed->Name, "Site_A_b=_000000000043.zlib");
    EXPECT_EQ(plain->Path, Dir.File("queue/North=_000000000042.data"));
    EXPECT_EQ(Queue.QueueID(), 43);
    EXPECT_EQ(Queue.OpenItemNames(), (std::set<std::string>{"North=_000000000042.data", "Site_A_b=_000000000043.zlib.data"}));
    Queue.DiscardItem(plain);
    Queue.DiscardItem(packed);
}

TEST_F(QueueTest, NeverReusesAnExistingQueueFile) {
    // Left from a run whose counter was not saved before it ended.
    WriteFile(Dir.File("queue/North=_000000000042.data"), "older data");
    WriteFile(Dir.File("queue/North=_000000000043.zlib.data"), "other");
    Queue.SetQueueID(41);
    TDataQueueObject* item = Queue.NewItem("North", false);
    EXPECT_EQ(item->Name, "North=_000000000043");  // 42 is taken; 43 exists only compressed
    EXPECT_EQ(ReadFile(Dir.File("queue/North=_000000000042.data")), "older data");
    Queue.DiscardItem(item);
}

TEST_F(QueueTest, CommitKeepsDataDeletesEmptyFilesAndDiscardDeletes) {
    TDataQueueObject* full = Queue.NewItem("s", false);
    full->Write("payload", 7);
    full->SyncToDisk();
    TDataQueueObject* empty = Queue.NewItem("s", false);
    TDataQueueObject* failed = Queue.NewItem("s", false);
    failed->Write("partial", 7);
    const std::string fullName = full->Name + ".data";
    Queue.CommitItem(full);    // delivery is off: it stays for the next scan
    Queue.CommitItem(empty);
    Queue.DiscardItem(failed);
    Queue.CommitItem(nullptr);
    Queue.DiscardItem(nullptr);
    EXPECT_EQ(QueueFiles(), std::set<std::string>{fullName});
    EXPECT_EQ(ReadFile(Dir.File("queue/" + fullName)), "payload");
    EXPECT_TRUE(Queue.OpenItemNames().empty());
}

TEST_F(QueueTest, MissingQueueDirectoryFailsTheNewItem) {
    Queue.SetQueuePath(Dir.File("no/such/queue"));
    EXPECT_THROW(Queue.NewItem("s", false), EFileError);
    EXPECT_TRUE(Queue.OpenItemNames().empty());
}

TEST_F(QueueTest, ConcurrentCollectorsGetDistinctConsecutiveNumbers) {
    Queue.SetQueueID(100);
    std::vector<std::thread> collectors;
    std::mutex namesLock;
    std::vector<std::string> names;
    for (int t = 0; t < 8; ++t) {
        collectors.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                TDataQueueObject* item = Queue.NewItem("site" + std::to_string(t), false);
                item->Write("x", 1);
                {
                    std::lock_guard<std::mutex> hold(namesLock);
                    names.push_back(item->Name);
                }
                Queue.CommitItem(item);
            }
        });
    }
    for (std::thread& t : collectors) t.join();
    std::set<std::int64_t> numbers;
    for (const std::string& name : names) {
        std::string site;
        std::int64_t number = 0;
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
    for (const auto& c : cases) {
        std::string site = "junk";
        std::int64_t number = -1;
        ParseQueueName(c.file, site, number);
        EXPECT_EQ(site, c.site) << c.file;
        EXPECT_EQ(number, c.number) << c.file;
    }
}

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
