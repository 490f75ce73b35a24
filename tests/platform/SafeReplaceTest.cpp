/*
 * Tests ReplaceFile and TFileReplacement, which write content under temporary names in the
 * target's directory before putting it in place. SetTemporaryNameSource lets the test pick those
 * names: PlantedNamesScope installs PlantedThenFresh so the first attempts land on symlinks the
 * test planted, and clears the source when it ends. The cases check that such links are never
 * written through, that a new file gets the requested mode (through the umask if asked) while an
 * existing one keeps its own, and that a create-only commit refuses an existing file while an
 * uncommitted replacement leaves nothing behind.
 */
#include "platform/SafeReplace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "support/TempDir.h"

namespace qx {
namespace {

using test::DirectoryEntries;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The temporary names a replacement tries: "planted-N" for the first PlantedNames attempts, where the
// test has put links, then "fresh-N".
unsigned PlantedNames = 0;
// Keeps the target's directory through the last slash and swaps the file name: for "/d/sites.csv",
// attempt 2 gives "/d/planted-2" with six planted names and "/d/fresh-2" with one.
std::string PlantedThenFresh(const std::string& target, unsigned attempt) {
    return target.substr(0, target.rfind('/') + 1) + (attempt < PlantedNames ? "planted-" : "fresh-") +
           std::to_string(attempt);
}

class PlantedNamesScope {
public:
    // PlantedNames is a global read by PlantedThenFresh, so only one scope may be live at a time.
    explicit PlantedNamesScope(unsigned planted) {
        PlantedNames = planted;
        SetTemporaryNameSource(PlantedThenFresh);
    }
    // Clears the source so later tests stop using planted names.
    ~PlantedNamesScope() { SetTemporaryNameSource(nullptr); }
    PlantedNamesScope(const PlantedNamesScope&) = delete;
    PlantedNamesScope& operator=(const PlantedNamesScope&) = delete;
};

class UmaskScope {
public:
    // umask returns the previous mask, which the destructor puts back.
    explicit UmaskScope(mode_t mask) : Previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(Previous); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t Previous;
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // Keeps the permission bits plus setuid, setgid and sticky; a failed stat reports 0.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Links planted at the names a replacement tries first are never written through: the next name is
// taken, and when every name is taken the replacement fails without touching anything.
TEST(SafeReplace, PlantedLinksAtTheTemporaryNamesAreNeverFollowed) {
    // The last case names 1000 planted names but only 100 links are made, so it expects the
    // replacement to give up within its first 100 attempts.
    const struct {
        const char* Name;
        unsigned Planted;
        bool Replaced;
    } cases[] = {
        {"the first name", 1, true},
        {"several names", 6, true},
        {"every name", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        const std::string target = dir.File("sites.csv");
        WriteFile(target, "old");
        WriteFile(dir.File("elsewhere"), "not yours");
        std::vector<std::string> expected = {"elsewhere", "sites.csv"};
        // Every other link points at a file that does not exist yet: creating it would be a write too.
        for (unsigned i = 0; i < std::min(c.Planted, 100u); ++i) {
            const std::string name = "planted-" + std::to_string(i);
            // Even links point at the existing "elsewhere", odd ones at a missing "created";
            // following either would change "elsewhere" or add an entry.
            std::filesystem::create_symlink(i % 2 == 0 ? dir.File("elsewhere") : dir.File("created"),
                                            dir.File(name));
            expected.push_back(name);
        }
        std::sort(expected.begin(), expected.end());

        // Installed after the links exist and removed at the end of each case.
        PlantedNamesScope planted(c.Planted);
        if (c.Replaced) {
            ReplaceFile(target, "new", 0600, "Cannot write file");
            EXPECT_EQ(ReadFile(target), "new");
        } else {
            try {
                ReplaceFile(target, "new", 0600, "Cannot write file");
                ADD_FAILURE() << "the replacement went through";
            } catch (const EFileError& e) {
                // Running out of names is reported as EEXIST, with the target path in the message.
                EXPECT_EQ(e.ErrorCode, EEXIST);
                EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
            }
            EXPECT_EQ(ReadFile(target), "old");
        }
        EXPECT_EQ(ReadFile(dir.File("elsewhere")), "not yours");
        EXPECT_EQ(DirectoryEntries(dir.Path), expected);  // "created" among them would be a write
        // The first planted name must still be a link, not replaced by a regular file.
        EXPECT_TRUE(std::filesystem::is_symlink(dir.File("planted-0")));
    }
}

TEST(SafeReplace, ANewFileGetsTheModeAskedForAndAnOldOneKeepsItsOwn) {
    // With Applies and umask 027, 0666 & ~027 gives 0640; with Ignored, umask 077 leaves 0644
    // unchanged.
    const struct {
        mode_t Requested;
        TUmask Umask;
        mode_t ProcessUmask;
        mode_t Expected;
    } cases[] = {
        {0600, TUmask::Applies, 0, 0600},
        {0666, TUmask::Applies, 027, 0640},
        {0644, TUmask::Ignored, 077, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        TempDir dir;
        const std::string path = dir.File("file");
        {
            // The umask applies only to the first write, which creates the file.
            UmaskScope umask(c.ProcessUmask);
            ReplaceFile(path, "one", c.Requested, "Cannot write file", c.Umask);
        }
        EXPECT_EQ(ModeOf(path), c.Expected);
        // The existing file's 0604 must survive the second replacement whatever mode is requested.
        ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
        ReplaceFile(path, "two", c.Requested, "Cannot write file", c.Umask);
        EXPECT_EQ(ModeOf(path), 0604u);
        EXPECT_EQ(ReadFile(path), "two");
    }
}

TEST(SafeReplace, CreateOnlyRefusesAnExistingFileAndAnUncommittedOneLeavesNothing) {
    TempDir dir;
    const std::string path = dir.File("unit.service");
    {
        // CommitAsNew succeeds here because the path does not exist yet.
        TFileReplacement unit(path, 0644, "Cannot create file");
        unit.Write("first");
        unit.CommitAsNew();
    }
    EXPECT_EQ(ReadFile(path), "first");
    // Construction and commit both sit inside the try, so EEXIST from either one passes.
    try {
        TFileReplacement unit(path, 0644, "Cannot create file");
        unit.Write("second");
        unit.CommitAsNew();
        ADD_FAILURE() << "an existing file was replaced";
    } catch (const EFileError& e) {
        EXPECT_EQ(e.ErrorCode, EEXIST);
    }
    {
        // Destroyed without a commit: the target keeps "first" and, as the listing below shows, no
        // temporary file is left.
        TFileReplacement dropped(path, 0644, "Cannot write file");
        dropped.Write("third");
    }
    EXPECT_EQ(ReadFile(path), "first");
    EXPECT_EQ(DirectoryEntries(dir.Path), std::vector<std::string>{"unit.service"});
}

}  // namespace
}  // namespace qx
