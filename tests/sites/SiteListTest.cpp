/*
 * Tests TSiteList's CSV site files and the per-site state kept beside them, then TSiteShadowList's
 * filtered, sorted views. Loading maps columns by header name, cleans names and merges case
 * variants into one site, and a reload keeps run-time state while dropping idle sites that the
 * file no longer lists. Saving is checked for column format, round trips, file mode and owner,
 * refusing to write through a link planted at the temporary name, and failing clearly with the old
 * file left intact. Further tests cover messages, pending counters, collection marks, Assign and
 * StatusText.
 */
#include "sites/uSiteLists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "platform/SafeReplace.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace qx {
namespace {

using test::ReadFile;
using test::TempDir;
using test::UnprivilegedScope;
using test::WriteFile;

// A saved file starts with exactly this header: quoted names in the fixed column order, ending in
// CRLF.
const char* const FullHeader =
    "\"Name\",\"Key\",\"Destination\",\"Mode\",\"Device\",\"Port\",\"User\",\"Password\",\"Day Flags A\","
    "\"Start A\",\"End A\",\"Interval A\",\"Interval B\",\"Local Port\",\"Local Address\",\"Local Subnet\","
    "\"Last Collection\"\r\n";

class SiteListTest : public ::testing::Test {
protected:
    // Each call rewrites the same sites.csv, so a second Load acts as a reload of the same list.
    std::string Load(const std::string& content) {
        const std::string path = Dir.File("sites.csv");
        WriteFile(path, content);
        Sites.LoadFromFile(path);
        return path;
    }
    // Names come in list order, which the expectations show is by name with case ignored.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        Sites.ForEach([&](TSiteEntry* e) { names.push_back(e->Config.Name); });
        return names;
    }

    TempDir Dir;
    TSiteList Sites;
};

TEST_F(SiteListTest, LoadsColumnsByNameInAnyOrderAndLeavesAbsentOnesAlone) {
    Load("\"Port\",\"Extra\",\"Name\",\"Mode\",\"Device\"\r\n"
         "21,\"ignored\",\"alpha\",\"Email\",\"$123$$\"\r\n"
         "2121,,\"beta\"\r\n");
    // Only alpha becomes a site. Columns with no value keep their defaults, and the unknown Extra
    // column is dropped.
    ASSERT_EQ(Sites.Count(), 1);
    TSiteEntry alpha;
    // The lookup ignores case.
    ASSERT_TRUE(Sites.CopySite("ALPHA", &alpha));
    EXPECT_EQ(alpha.Config.Port, 21);
    EXPECT_EQ(alpha.Config.Mode, smEmail);
    EXPECT_EQ(alpha.Config.Device, "$123$$");
    EXPECT_EQ(alpha.Config.Destination, "");
    EXPECT_EQ(alpha.LastCollection, 0);
    // The empty field before "beta" is no field at all: "beta" lands in the second column.
    TSiteEntry beta;
    EXPECT_FALSE(Sites.CopySite("beta", &beta));
}

TEST_F(SiteListTest, CleansNamesMergesCaseVariantsAndSkipsEmptyNames) {
    Load(std::string(FullHeader) +
         "\"Site 1/A\",\"k1\"\r\n"
         "\"abc\",\"first\"\r\n"
         "\"ABC\",\"second\",\"/out/abc.dat\"\r\n"
         "\"!!!\",\"nameless\"\r\n"
         ";\"commented\"\r\n"
         "\r\n");
    // "Site 1/A" is cleaned to Site1A, "!!!" cleans to nothing and is skipped, and the commented
    // and blank lines add no site.
    EXPECT_EQ(Names(), (std::vector<std::string>{"abc", "Site1A"}));
    TSiteEntry abc;
    ASSERT_TRUE(Sites.CopySite("abc", &abc));
    EXPECT_EQ(abc.Config.Name, "abc");
    // ABC merges into abc. The later row's fields win, but the first spelling of the name stays.
    EXPECT_EQ(abc.Config.Key, "second");
    EXPECT_EQ(abc.Config.Destination, "/out/abc.dat");
}

TEST_F(SiteListTest, ReadsModeTextInAnyCase) {
    const struct {
        const char* text;
        TSiteMode mode;
    } cases[] = {{"ftp", smFTP},     {"FTP", smFTP},     {"Email", smEmail}, {"EMAIL", smEmail},
                 {"proxy", smProxy}, {"Proxy", smProxy}, {"modem", smFTP},   {"", smFTP}};
    for (const auto& c : cases) EXPECT_EQ(SiteModeFromText(c.text), c.mode) << c.text;
}

TEST_F(SiteListTest, SaveAndReloadKeepEveryColumn) {
    auto* site = new TSiteEntry;
    site->Config = {"North-7", "0A1B2C", "/data/north_%d.dat", smProxy, "$5551234$dial$pw", 2121,
                    "ftpuser", "p,w",  0x1F,  9 * 3600, 18 * 3600, 1800, 4 * 3600, 10001,
                    "10.0.0.0", "255.0.0.0"};
    site->LastCollection = EncodeDateTime(2024, 3, 5, 7, 8, 9, 600);
    Sites.Add(site);
    auto* other = new TSiteEntry;
    other->Config.Name = "a_site~";
    other->Config.IntervalA = -1;
    Sites.Add(other);

    const std::string path = Dir.File("sites.csv");
    Sites.SaveToFile(path);
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.substr(0, std::string(FullHeader).size()), FullHeader);
    // A site with only a name and IntervalA set saves every other column at its default, with an
    // empty last collection.
    EXPECT_NE(text.find("\"a_site~\",\"\",\"\",\"FTP\",\"\",0,\"\",\"\",0,0,0,-1,0,0,\"\",\"\",\"\"\r\n"),
              std::string::npos)
        << text;

    TSiteList reloaded;
    reloaded.LoadFromFile(path);
    ASSERT_EQ(reloaded.Count(), 2);
    TSiteEntry copy;
    ASSERT_TRUE(reloaded.CopySite("north-7", &copy));
    const TSiteRecord& c = copy.Config;
    EXPECT_EQ(c.Name, "North-7");
    EXPECT_EQ(c.Key, "0A1B2C");
    EXPECT_EQ(c.Destination, "/data/north_%d.dat");
    EXPECT_EQ(c.Mode, smProxy);
    EXPECT_EQ(c.Device, "$5551234$dial$pw");
    EXPECT_EQ(c.Port, 2121);
    EXPECT_EQ(c.User, "ftpuser");
    EXPECT_EQ(c.Password, "p,w");
    EXPECT_EQ(c.DayFlagsA, 0x1F);
    EXPECT_EQ(c.StartA, 9 * 3600);
    EXPECT_EQ(c.EndA, 18 * 3600);
    EXPECT_EQ(c.IntervalA, 1800);
    EXPECT_EQ(c.IntervalB, 4 * 3600);
    EXPECT_EQ(c.LocalPort, 10001);
    EXPECT_EQ(c.LocalAddress, "10.0.0.0");
    EXPECT_EQ(c.LocalSubnet, "255.0.0.0");
    // 600 ms goes in but .000 comes back, so the saved time keeps only whole seconds.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", copy.LastCollection), "2024-03-05 07:08:09.000");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST_F(SiteListTest, ReloadRemovesSitesLeftOutUnlessActiveAndKeepsRunTimeState) {
    Load(std::string(FullHeader) + "\"keep\"\r\n\"gone\"\r\n\"busy\"\r\n");
    Sites.SetActive("busy", true);
    Sites.SetDeliveryStatus("keep", 3, 100.0);
    Sites.AddMessage("keep", "hello");
    // The new file lists only KEEP. gone is removed, while busy stays because it is active.
    Load(std::string(FullHeader) + "\"KEEP\",\"newkey\"\r\n");
    EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "keep"}));
    // The test holds the write lock while it uses the raw pointer from FindSite.
    TWriteLock lock(Sites.Sync);
    TSiteEntry* keep = Sites.FindSite("keep");
    ASSERT_NE(keep, nullptr);
    // The new config is taken from the file, while delivery state and messages carried over from
    // before.
    EXPECT_EQ(keep->Config.Key, "newkey");
    EXPECT_EQ(keep->DeliveryStatus, 3);
    EXPECT_EQ(keep->DeliveryDeferredUntil, 100.0);
    EXPECT_EQ(keep->Messages, std::vector<std::string>{"hello"});
}

TEST_F(SiteListTest, ImpossibleDateEndsTheLoadButKeepsWhatWasRead) {
    Load(std::string(FullHeader) + "\"old1\"\r\n\"old2\"\r\n");
    const std::string path = Dir.File("sites.csv");
    WriteFile(path, std::string(FullHeader) +
                        "\"a\",\"ka\"\r\n"
                        "\"b\",\"kb\",\"\",\"FTP\",\"\",0,\"\",\"\",0,0,0,0,0,0,\"\",\"\",\"2024-02-30 00:00:00\"\r\n"
                        "\"c\"\r\n");
    EXPECT_THROW(Sites.LoadFromFile(path), EConvertError);
    // a and b were read (b without its date), c was not; nothing was removed.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "old1", "old2"}));
    // The lock was released: another thread gets it.
    auto other = std::async(std::launch::async, [this] { return Sites.IndexOfName("old2"); });
    EXPECT_EQ(other.get(), 3);
    // The file was closed: it can be written again.
    Sites.SaveToFile(path);
}

TEST_F(SiteListTest, GarbageFilesNeverCrashTheLoad) {
    std::string binary;
    // A fixed byte pattern, the same on every run.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) % 256);
    const std::string inputs[] = {
        binary,
        "",
        "\r\n\r\n\r\n",
        "\"Name\",\"Name\",\"Port\"\r\n\"x\",\"y\",99999999999999999999999\r\n",
        "\"Name\"\r\n\"" + std::string(1 << 20, 'n') + "\"\r\n",
        "no header at all\n\"Last Collection\"\n",
    };
    for (const std::string& input : inputs) {
        TSiteList sites;
        const std::string path = Dir.File("garbage.csv");
        WriteFile(path, input);
        try {
            sites.LoadFromFile(path);
        } catch (const Exception&) {
            // A clear error is fine; a crash is not.
        }
        // Whatever does get loaded must already have a clean name.
        sites.ForEach([](TSiteEntry* e) { EXPECT_EQ(CleanSiteName(e->Config.Name), e->Config.Name); });
    }
    // A duplicate column: the later one wins; a port too wide is cut to 16 bits.
    TSiteList sites;
    WriteFile(Dir.File("dup.csv"), "\"Name\",\"Name\",\"Port\"\r\n\"x\",\"y\",65537\r\n");
    sites.LoadFromFile(Dir.File("dup.csv"));
    TSiteEntry y;
    ASSERT_TRUE(sites.CopySite("y", &y));
    // 65537 cut to 16 bits is 65537 - 65536 = 1.
    EXPECT_EQ(y.Config.Port, 1);
}

TEST_F(SiteListTest, MissingFileLeavesTheListAndUnwritableTargetReportsAnError) {
    // SetActive creates the site, giving the list something to keep.
    Sites.SetActive("one", false);
    Sites.LoadFromFile(Dir.File("absent.csv"));
    EXPECT_EQ(Sites.Count(), 1);
    EXPECT_THROW(Sites.SaveToFile(Dir.File("no/such/dir/sites.csv")), EFileError);
    EXPECT_EQ(Sites.Count(), 1);
}

// The site file holds FTP passwords and keys: a new one is the owner's alone, and the mode and owner an
// operator gave the file survive every save.
TEST_F(SiteListTest, SaveCreatesThePasswordFilePrivateAndKeepsTheModeAndOwnerItHas) {
    Sites.SetActive("one", false);
    const std::string path = Dir.File("sites.csv");
    // Under umask 022 a default create would allow 0644, yet the file must come out 0600.
    const mode_t previous = ::umask(022);
    Sites.SaveToFile(path);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Root can hand the file to another owner, and a save gives it back to that owner.
    const bool root = ::geteuid() == 0;
    // Each mode an operator sets must survive a save, and when running as root the owner and group
    // set here must survive too.
    for (const mode_t mode : {0600, 0640}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        Sites.SaveToFile(path);
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
        EXPECT_NE(ReadFile(path).find("\"one\""), std::string::npos);
    }
}

// Attempt 0 names the planted link, and later attempts name a file that does not yet exist.
std::string PlantedTemporaryName(const std::string& target, unsigned attempt) {
    return attempt == 0 ? target + ".planted" : target + ".fresh";
}

// A link planted where the save's temporary file goes is never written through: the save writes the
// site file and nothing else. The old fixed name is planted too.
TEST_F(SiteListTest, SaveNeverWritesThroughALinkPlantedForItsTemporaryFile) {
    Sites.SetActive("one", false);
    const std::string path = Dir.File("sites.csv");
    WriteFile(path, FullHeader);
    WriteFile(Dir.File("elsewhere"), "not yours");
    std::filesystem::create_symlink(Dir.File("elsewhere"), path + ".tmp");
    std::filesystem::create_symlink(Dir.File("elsewhere"), path + ".planted");
    // The name source is reset on both paths, so later tests get the default again.
    SetTemporaryNameSource(PlantedTemporaryName);
    try {
        Sites.SaveToFile(path);
    } catch (...) {
        SetTemporaryNameSource(nullptr);
        throw;
    }
    SetTemporaryNameSource(nullptr);
    EXPECT_EQ(ReadFile(Dir.File("elsewhere")), "not yours");
    EXPECT_NE(ReadFile(path).find("\"one\""), std::string::npos);
    // The fresh temporary name must not be left behind after a successful save.
    EXPECT_FALSE(std::filesystem::exists(path + ".fresh"));
    EXPECT_TRUE(std::filesystem::is_symlink(path + ".planted"));
}

TEST_F(SiteListTest, SaveIntoAnUnwritableDirectoryFailsClearlyAndKeepsTheOldFile) {
    Sites.SetActive("one", false);
    // The temporary directory is opened up so that the unprivileged scope can still reach the
    // locked directory inside it.
    ASSERT_EQ(::chmod(Dir.Path.c_str(), 0755), 0);
    const std::string locked = Dir.File("locked/");
    std::filesystem::create_directory(locked);
    const std::string path = locked + "sites.csv";
    const std::string original = std::string(FullHeader) + "\"old\"\r\n";
    WriteFile(path, original);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The file itself is writable by anyone, but the directory is read-only, so the save cannot
    // create anything next to the file.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    {
        UnprivilegedScope unprivileged;
        try {
            Sites.SaveToFile(path);
            ADD_FAILURE() << "the save was not refused";
        } catch (const EFileError& e) {
            EXPECT_EQ(e.ErrorCode, EACCES);
            // The error must carry errno, the path and the system's text for it.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(ReadFile(path), original);
    // The old content is intact and no temporary file was left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locked), std::filesystem::directory_iterator()),
              1);
}

TEST_F(SiteListTest, MessagesAreCutBackTo75NewestFirst) {
    Sites.SetActive("s", true);
    for (int i = 1; i <= 100; ++i) Sites.AddMessage("s", "line " + std::to_string(i));
    TWriteLock lock(Sites.Sync);
    TSiteEntry* s = Sites.FindSite("s");
    // 100 messages are all kept until the next AddMessage.
    EXPECT_EQ(s->Messages.size(), 100u);
    Sites.AddMessage("s", "newest");
    ASSERT_EQ(s->Messages.size(), 75u);
    EXPECT_EQ(s->Messages.front(), "newest");
    EXPECT_EQ(s->Messages.back(), "line 27");
    // Becoming active again clears them; staying active does not.
    Sites.SetActive("s", true);
    EXPECT_EQ(s->Messages.size(), 75u);
    Sites.SetActive("s", false);
    Sites.SetActive("s", true);
    EXPECT_TRUE(s->Messages.empty());
    Sites.AddMessage("nobody", "lost");
    EXPECT_EQ(Sites.Count(), 1);
}

TEST_F(SiteListTest, OnlyTheThreeStateSettersCreateUnknownSites) {
    Sites.MarkCollected("x");
    Sites.AddMessage("x", "m");
    // MarkCollected and AddMessage on an unknown name create nothing.
    EXPECT_FALSE(Sites.CopySite("x", nullptr));
    EXPECT_EQ(Sites.IndexOfName(""), -1);
    Sites.SetActive("", true);  // an empty name finds nothing and creates nothing
    EXPECT_EQ(Sites.Count(), 0);

    Sites.SetDeliveryStatus("ghost", 2, 0);
    Sites.AddPending("queued", 2, 300);
    Sites.SetActive("running", true);
    EXPECT_EQ(Names(), (std::vector<std::string>{"ghost", "queued", "running"}));

    const std::string path = Dir.File("sites.csv");
    Sites.SaveToFile(path);
    // A site created by a setter is saved with default config, mode FTP and port 0.
    EXPECT_NE(ReadFile(path).find("\"ghost\",\"\",\"\",\"FTP\",\"\",0,"), std::string::npos);
}

TEST_F(SiteListTest, PendingCountersAndCollectionMarks) {
    Sites.AddPending("s", 3, 1000);
    Sites.AddPending("s", -1, -400);
    Sites.SetDeliveryStatus("s", 4, 50.0);
    Sites.SetDeliveryStatus("s", 0, 0);  // no deferral given: the old one stays
    {
        TSiteEntry s;
        Sites.CopySite("s", &s);
        EXPECT_EQ(s.PendingFiles, 2);
        // 3 - 1 = 2 files and 1000 - 400 = 600 bytes.
        EXPECT_EQ(s.PendingBytes, 600);
        EXPECT_EQ(s.DeliveryDeferredUntil, 50.0);
    }
    Sites.AddPending("s", 0, 5);  // files 0 resets the count and the deferral
    {
        TSiteEntry s;
        Sites.CopySite("s", &s);
        EXPECT_EQ(s.PendingFiles, 0);
        // Bytes still accumulate when the file count is 0: 600 + 5 = 605.
        EXPECT_EQ(s.PendingBytes, 605);
        EXPECT_EQ(s.DeliveryDeferredUntil, 0);
    }
    Sites.AddPending("t", 1, 1);
    Sites.ResetPending();
    Sites.ForEach([](TSiteEntry* e) {
        EXPECT_EQ(e->PendingFiles, 0);
        EXPECT_EQ(e->PendingBytes, 0);
    });

    {
        TWriteLock lock(Sites.Sync);
        TSiteEntry* s = Sites.FindSite("s");
        s->Pending = true;
        s->CollectDeferredUntil = 99;
    }
    const TDateTime before = Now();
    // The lookup ignores case. MarkCollected clears Pending and the collection deferral and stamps
    // the current time.
    Sites.MarkCollected("S");
    TSiteEntry s;
    Sites.CopySite("s", &s);
    EXPECT_FALSE(s.Pending);
    EXPECT_EQ(s.CollectDeferredUntil, 0);
    EXPECT_GE(s.LastCollection, before);
}

TEST_F(SiteListTest, AssignCopiesTheChosenPartsButNeverMessages) {
    TSiteEntry source;
    source.Config.Name = "src";
    source.Pending = true;
    source.PendingBytes = 7;
    source.Messages = {"m"};
    TSiteEntry target;
    target.Config.Name = "tgt";
    target.DeliveryStatus = 5;
    // spCollection copies Pending but leaves the target's name, bytes and delivery status as they
    // were.
    target.Assign(&source, spCollection);
    EXPECT_EQ(target.Config.Name, "tgt");
    EXPECT_TRUE(target.Pending);
    EXPECT_EQ(target.PendingBytes, 0);
    EXPECT_EQ(target.DeliveryStatus, 5);
    // spConfig with spDelivery brings over the name and pending bytes. Messages are copied by
    // neither call.
    target.Assign(&source, spConfig | spDelivery);
    EXPECT_EQ(target.Config.Name, "src");
    EXPECT_EQ(target.PendingBytes, 7);
    EXPECT_TRUE(target.Messages.empty());
    // Assign with nullptr resets the chosen parts to their defaults.
    target.Assign(nullptr);
    EXPECT_EQ(target.Config.Name, "");
    EXPECT_FALSE(target.Pending);
    EXPECT_EQ(target.PendingBytes, 0);
}

TEST(SiteStatusText, FollowsActivePendingAndBlankDevice) {
    const struct {
        bool active, pending;
        TSiteMode mode;
        const char* device;
        std::uint8_t delivery;
        const char* expected;
    } cases[] = {
        {false, false, smFTP, "host", 0, "Idle"},
        {false, false, smFTP, "host", 5, "Key Fail"},
        {false, false, smFTP, "host", 9, ""},
        {true, true, smFTP, "", 3, "Active"},
        {false, true, smFTP, "host", 2, "Pending"},
        {false, true, smFTP, "", 0, "Blank device"},
        {false, false, smEmail, "", 6, "Blank device"},
        {false, true, smProxy, "", 7, "Pending"},
        {false, false, smProxy, "", 7, "Error!"},
    };
    // The cases show that Active outranks everything. A blank device outranks Pending for FTP and
    // e-mail but not for proxy. An idle site shows its delivery status text.
    for (const auto& c : cases) {
        TSiteEntry e;
        e.Active = c.active;
        e.Pending = c.pending;
        e.Config.Mode = c.mode;
        e.Config.Device = c.device;
        e.DeliveryStatus = c.delivery;
        EXPECT_EQ(TSiteList::StatusText(e), c.expected) << c.expected;
    }
}

class SiteShadowListTest : public ::testing::Test {
protected:
    TSiteEntry* AddSite(const std::string& name, TSiteMode mode, const std::string& destination) {
        auto* e = new TSiteEntry;
        e->Config.Name = name;
        e->Config.Mode = mode;
        e->Config.Destination = destination;
        // Every site gets a device by default, so only the cases that clear it are blank.
        e->Config.Device = "host";
        Sites.Add(e);
        return e;
    }
    std::vector<std::string> Shown() {
        std::vector<std::string> names;
        for (int i = 0; i < Shadow.Count(); ++i) names.push_back(Shadow.Get(i)->Config.Name);
        return names;
    }

    TSiteList Sites;
    TSiteShadowList Shadow{Sites};
};

TEST_F(SiteShadowListTest, FiltersSelectTheirSites) {
    AddSite("idle", smFTP, "d");
    AddSite("pending", smFTP, "d")->Pending = true;
    AddSite("active", smFTP, "d")->Active = true;
    AddSite("queued", smFTP, "d")->PendingBytes = 1;
    AddSite("empty", smFTP, "d")->PendingBytes = 0;
    AddSite("outfail", smFTP, "d")->DeliveryStatus = 4;
    AddSite("zliberr", smFTP, "d")->DeliveryStatus = 6;
    AddSite("blank", smFTP, "d")->Config.Device = "";
    AddSite("mailblank", smEmail, "d")->Config.Device = "";
    AddSite("deferred", smFTP, "d")->CollectDeferredUntil = 1;
    const struct {
        int filter;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {"active", "blank", "deferred", "empty", "idle", "mailblank", "outfail", "pending", "queued",
             "zliberr"}},
        {1, {"pending"}},
        {2, {"active"}},
        {3, {"blank", "deferred", "empty", "idle", "mailblank", "pending", "queued", "zliberr"}},
        {4, {"queued"}},
        {5, {"blank", "deferred", "outfail"}},
    };
    for (const auto& c : cases) {
        // Filter numbers are used as given, and the expectations below define what each one
        // selects.
        Shadow.Rebuild(c.filter, TSiteShadowList::skName, true);
        EXPECT_EQ(Shown(), c.expected) << "filter " << c.filter;
    }
}

TEST_F(SiteShadowListTest, SortsByEachKeyWithTiesInReverseNameOrder) {
    AddSite("b", smFTP, "/x");
    AddSite("a", smFTP, "/Y");
    AddSite("p2", smProxy, "/a");
    AddSite("p1", smProxy, "/z");
    AddSite("c", smFTP, "/x");
    Sites.FindSite("a")->LastCollection = 3;
    Sites.FindSite("b")->LastCollection = 1;
    Sites.FindSite("c")->LastCollection = 2;
    Sites.FindSite("b")->Pending = true;

    // b and c share "/x" and come out c before b in both directions. Ties keep reverse name order
    // however the key sorts.
    Shadow.Rebuild(0, TSiteShadowList::skDestination, true);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"p1", "p2", "c", "b", "a"}));
    Shadow.Rebuild(0, TSiteShadowList::skDestination, false);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"a", "c", "b", "p2", "p1"}));
    Shadow.Rebuild(0, TSiteShadowList::skLastCollection, true);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"p2", "p1", "b", "c", "a"}));
    Shadow.Rebuild(0, TSiteShadowList::skStatus, true);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"p2", "p1", "c", "a", "b"}));
    Shadow.Rebuild(0, TSiteShadowList::skName, false);
    EXPECT_EQ(Shown(), (std::vector<std::string>{"p2", "p1", "c", "b", "a"}));
}

TEST_F(SiteShadowListTest, TiesStayInReverseNameOrderAcrossBlocks) {
    // More equal keys than one block holds.
    for (int i = 0; i < 3000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%05d", i);
        AddSite(name, smFTP, "/same");
    }
    Shadow.Rebuild(0, TSiteShadowList::skDestination, true);
    ASSERT_EQ(Shadow.Count(), 3000);
    for (int i = 0; i < 3000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%05d", 2999 - i);
        ASSERT_EQ(Shadow.Get(i)->Config.Name, name) << "position " << i;
    }
    // The view holds references only: the site list still owns every entry.
    Shadow.Clear();
    EXPECT_EQ(Sites.Count(), 3000);
}

}  // namespace
}  // namespace qx
