/*
 * Tests TIniFile, the profile-style settings reader and writer, against files in a temporary
 * directory. Reads are checked for the lookup rules and for integer and boolean conversion. Writes
 * are checked byte for byte: only the affected line may change, line ends and stray bytes stay as
 * they were, bad names or values throw EConvertError before the file is touched, and filesystem
 * failures throw EFileError, leaving the original file in place and no extra file behind. Some
 * tests run their writes inside an UnprivilegedScope, and several skip unless run as root.
 */
#include "platform/IniFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace qx {
namespace {

using test::DirectoryEntries;
using test::ReadFile;
using test::UnprivilegedScope;
using test::TempDir;
using test::WriteFile;

// ---- reading ----

TEST(IniFileRead, MissingFileGivesDefaults) {
    TempDir dir;
    // A TIniFile for a missing path behaves like an empty file: every read returns its default.
    const TIniFile ini(dir.File("absent.ini"));
    EXPECT_EQ(ini.ReadString("General", "QueuePath", "q/"), "q/");
    EXPECT_EQ(ini.ReadInteger("General", "DeferTime", 5), 5);
    EXPECT_TRUE(ini.ReadBool("General", "DoubleLock", true));
    EXPECT_FALSE(ini.ReadBool("Email", "Authenticate", false));
    EXPECT_FALSE(std::filesystem::exists(dir.File("absent.ini")));  // reading creates nothing
}

TEST(IniFileRead, FindsSectionAndKeyByTheProfileRules) {
    struct Case {
        const char* content;
        const char* section;
        const char* key;
        const char* expected;  // the default is "<default>"
    };
    // Section and key match case-insensitively with surrounding blanks trimmed on both sides. A
    // UTF-8 byte order mark before the first header is skipped. The value is everything after the
    // first '=', and one pair of double quotes is stripped only when it encloses the whole value.
    // Lines before any header, comments, lines without '=', and a header missing its ']' never
    // match. Among repeated sections, in any case, the first matching key in file order wins.
    const Case cases[] = {
        {"[General]\nPort=25\n", "General", "Port", "25"},
        {"[GENERAL]\nPORT=25\n", "general", "port", "25"},
        {"[General]\nPort=25\n", " General ", " Port\t", "25"},
        {"  [ General ]  \n  Port  =  25  \n", "General", "Port", "25"},
        {"[General]\r\nPort=25\r\n", "General", "Port", "25"},
        {"[General]\nPort=25", "General", "Port", "25"},  // no line end at the end
        {"\xEF\xBB\xBF[General]\nPort=25\n", "General", "Port", "25"},
        {"[General]\nPath=a=b\n", "General", "Path", "a=b"},
        {"[General]\nName=\"  quoted  \"\n", "General", "Name", "  quoted  "},
        {"[General]\nName=\"\"\n", "General", "Name", ""},
        {"[General]\nName=\"one\n", "General", "Name", "\"one"},          // unmatched quote stays
        {"[General]\nName=a \"b\" c\n", "General", "Name", "a \"b\" c"},  // inner quotes stay
        {"[General]\nName=\n", "General", "Name", ""},                    // present but empty
        {"[General]\n;Port=25\n", "General", "Port", "<default>"},
        {"[General]\n   ; Port=25\n", "General", "Port", "<default>"},
        {"Port=25\n[General]\n", "General", "Port", "<default>"},  // before any section
        {"[Email]\nPort=25\n", "General", "Port", "<default>"},
        {"[General]\nPort 25\n", "General", "Port", "<default>"},  // no "="
        {"[General\nPort=25\n", "General", "Port", "<default>"},   // broken header: no section
        {"[General]\nPort=1\nPort=2\n", "General", "Port", "1"},
        {"[General]\nA=1\n[Email]\n[General]\nPort=2\n", "General", "Port", "2"},
        {"[General]\nPort=1\n[general]\nPort=2\n", "General", "Port", "1"},
        {"[Gen]\nPort=1\n[General]\nPortX=2\n", "General", "Port", "<default>"},
    };
    // One directory serves every case: each case overwrites qx.ini and builds a fresh TIniFile.
    TempDir dir;
    for (const Case& c : cases) {
        WriteFile(dir.File("qx.ini"), c.content);
        const TIniFile ini(dir.File("qx.ini"));
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected) << "content: " << c.content;
    }
}

TEST(IniFileRead, IntegersAndBooleans) {
    struct Case {
        const char* value;
        std::optional<int> integer;  // nullopt: not an integer, the default applies
    };
    // Accepted forms are an optional sign, then decimal digits or a "$", "0x" or "0X" hex prefix
    // in either case. The whole text must be consumed and must fit a 32-bit int, so "2147483648"
    // and "$80000000" are rejected rather than wrapped. "-$10" shows that the sign comes before
    // the prefix and gives -16.
    const Case cases[] = {
        {"42", 42},
        {"-5", -5},
        {"+7", 7},
        {"$2A", 42},
        {"$2a", 42},
        {"0x2A", 42},
        {"0X2a", 42},
        {"-$10", -16},
        {"0", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"$7FFFFFFF", 2147483647},
        {"2147483648", std::nullopt},
        {"$80000000", std::nullopt},
        {"12abc", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"$", std::nullopt},
        {"0x", std::nullopt},
        {"-", std::nullopt},
        {"4 2", std::nullopt},
        {"1.5", std::nullopt},
        {"2A", std::nullopt},
        {"true", std::nullopt},
    };
    TempDir dir;
    // The object is built once while the loop rewrites the file beneath it, so each read must go
    // back to the file rather than reuse earlier content.
    const TIniFile ini(dir.File("qx.ini"));
    for (const Case& c : cases) {
        WriteFile(dir.File("qx.ini"), std::string("[S]\nK=") + c.value + "\n");
        EXPECT_EQ(IniTextToInteger(c.value), c.integer) << c.value;
        EXPECT_EQ(ini.ReadInteger("S", "K", -99), c.integer.value_or(-99)) << c.value;
        // ReadBool follows the integer conversion: any nonzero number is true and zero is false.
        // Anything that is not an integer, "true" included, returns the default, which is why both
        // defaults are tried.
        EXPECT_EQ(ini.ReadBool("S", "K", true), c.integer ? *c.integer != 0 : true) << c.value;
        EXPECT_EQ(ini.ReadBool("S", "K", false), c.integer ? *c.integer != 0 : false) << c.value;
    }
    // The quotes come off before the conversion.
    WriteFile(dir.File("qx.ini"), "[S]\nK=\"42\"\n");
    EXPECT_EQ(ini.ReadInteger("S", "K", -99), 42);
}

// ---- writing ----

struct Write {
    const char* section;
    const char* key;
    const char* value;
};

TEST(IniFileWrite, ChangesOnlyTheKeyAndKeepsEveryOtherByte) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        std::vector<Write> writes;
        std::string after;
    };
    // An existing key keeps its spelling and leading blanks, and only the value after '=' is
    // replaced, dropping trailing blanks. A new key goes after the section's last line that is
    // neither blank nor a comment. A new section goes at the end, after one blank line unless the
    // file already ends with one. A missing final line end is added first.
    const Case cases[] = {
        {"new file", std::nullopt, {{"General", "Port", "25"}}, "[General]\nPort=25\n"},
        {"new file, two sections",
         std::nullopt,
         {{"General", "A", "1"}, {"Email", "B", "2"}, {"General", "C", "3"}},
         "[General]\nA=1\nC=3\n\n[Email]\nB=2\n"},
        {"empty file", "", {{"General", "Port", "25"}}, "[General]\nPort=25\n"},
        {"replace value, keep spelling and blanks",
         "; options\n[general]\n  port = 25   \nother line\n",
         {{"General", "Port", "2525"}},
         "; options\n[general]\n  port = 2525\nother line\n"},
        {"replace with empty value", "[S]\nK=v\n", {{"S", "K", ""}}, "[S]\nK=\n"},
        {"replace in a repeated section",
         "[S]\nA=1\n[T]\nx=0\n[S]\nK=old\n",
         {{"S", "K", "new"}},
         "[S]\nA=1\n[T]\nx=0\n[S]\nK=new\n"},
        {"replace the first of two keys", "[S]\nK=1\nK=2\n", {{"S", "K", "3"}}, "[S]\nK=3\nK=2\n"},
        {"add key after the last key, before blank lines and comments",
         "[A]\nx=1\n; about B\n\n[B]\ny=2\n",
         {{"A", "z", "3"}},
         "[A]\nx=1\nz=3\n; about B\n\n[B]\ny=2\n"},
        {"a line without \"=\" belongs to its section",
         "[A]\nx=1\nnot a key\n\n[B]\n",
         {{"A", "z", "3"}},
         "[A]\nx=1\nnot a key\nz=3\n\n[B]\n"},
        {"add key to an empty section", "[A]\n\n[B]\n", {{"A", "k", "v"}}, "[A]\nk=v\n\n[B]\n"},
        {"add key to the first of repeated sections",
         "[A]\nx=1\n[B]\n[A]\ny=2\n",
         {{"a", "z", "3"}},
         "[A]\nx=1\nz=3\n[B]\n[A]\ny=2\n"},
        {"add key to a last line without line end", "[A]\nx=1", {{"A", "y", "2"}}, "[A]\nx=1\ny=2\n"},
        {"add section after a blank line", "[A]\nx=1\n", {{"B", "y", "2"}}, "[A]\nx=1\n\n[B]\ny=2\n"},
        {"add section to a file ending in a blank line",
         "[A]\nx=1\n\n",
         {{"B", "y", "2"}},
         "[A]\nx=1\n\n[B]\ny=2\n"},
        {"add section to a last line without line end",
         "[A]\nx=1",
         {{"B", "y", "2"}},
         "[A]\nx=1\n\n[B]\ny=2\n"},
        {"CRLF file stays CRLF",
         "; c\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n",
         {{"A", "x", "9"}, {"A", "new", "n"}, {"C", "k", "v"}},
         "; c\r\n[A]\r\nx=9\r\nnew=n\r\n\r\n[B]\r\ny=2\r\n\r\n[C]\r\nk=v\r\n"},
        {"mixed line ends are kept line by line",
         "[A]\nx=1\r\ny=2\n",
         {{"A", "y", "3"}, {"A", "z", "4"}},
         "[A]\nx=1\r\ny=3\nz=4\n"},
        {"byte order mark stays", "\xEF\xBB\xBF[A]\nx=1\n", {{"A", "x", "2"}}, "\xEF\xBB\xBF[A]\nx=2\n"},
        {"odd bytes elsewhere stay",
         "junk without equals\n[A]\n\t\xC3\xA9t\xC3\xA9=\xE2\x82\xAC\n[B]\x01\n",
         {{"A", "x", "1"}},
         "junk without equals\n[A]\n\t\xC3\xA9t\xC3\xA9=\xE2\x82\xAC\nx=1\n[B]\x01\n"},
        {"values that would not read back are quoted",
         "[A]\n",
         {{"A", "pad", " secret "}, {"A", "q", "\"x\""}, {"A", "inner", "a \"b\""}},
         "[A]\npad=\" secret \"\nq=\"\"x\"\"\ninner=a \"b\"\n"},
    };
    // Each case gets a fresh directory, so the "no file" cases really start without qx.ini.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.File("qx.ini");
        if (c.before) WriteFile(path, *c.before);
        TIniFile ini(path);
        // Inserted lines copy the line end of the line they follow, which keeps CRLF files CRLF. A
        // value that begins or ends with a blank or a quote is wrapped in quotes, so reading
        // strips one pair and restores it; quotes inside the value alone cause no wrapping.
        for (const Write& w : c.writes) ini.WriteString(w.section, w.key, w.value);
        EXPECT_EQ(ReadFile(path), c.after) << c.name;
        // After every write the directory holds only qx.ini, so any temporary file the rewrite
        // used is gone.
        EXPECT_EQ(DirectoryEntries(dir.Path), std::vector<std::string>{"qx.ini"}) << c.name;
        const Write& last = c.writes.back();
        // The last value written must read back exactly through the same object, quoting included.
        EXPECT_EQ(ini.ReadString(last.section, last.key, "<default>"), last.value) << c.name;
    }
}

// Several keys in one rewrite end as the same file as one write per key.
TEST(IniFileWrite, SeveralKeysAtOnceEqualOneWriteEach) {
    TempDir dir;
    const std::string original = "; counters\r\n[Internal]\r\nQueueID_dec=7\r\n\r\n[Other]\r\nx=1\r\n";
    WriteFile(dir.File("one.ini"), original);
    WriteFile(dir.File("each.ini"), original);
    TIniFile one(dir.File("one.ini"));
    TIniFile each(dir.File("each.ini"));
    // WriteStrings sets several keys of one section in one rewrite. The bytes must match two
    // WriteString calls, including the order of appended keys and the quoting of " padded ".
    one.WriteStrings("Internal", {{"QueueID_dec", "$000000000000002A"}, {"EmailID_dec", " padded "}});
    each.WriteString("Internal", "QueueID_dec", "$000000000000002A");
    each.WriteString("Internal", "EmailID_dec", " padded ");
    EXPECT_EQ(ReadFile(dir.File("one.ini")), ReadFile(dir.File("each.ini")));
    EXPECT_EQ(one.ReadString("Internal", "EmailID_dec", ""), " padded ");

    // One bad key refuses the whole write before the file is touched.
    EXPECT_THROW(one.WriteStrings("Internal", {{"QueueID_dec", "1"}, {"bad=key", "2"}}), EConvertError);
    // The first pair was valid yet not applied either, so the check covers every pair before
    // anything is written.
    EXPECT_EQ(one.ReadString("Internal", "QueueID_dec", ""), "$000000000000002A");
}

TEST(IniFileWrite, ValuesReadBackExactly) {
    // These values need quoting or care to survive a round trip: blanks and quotes at the ends,
    // '=' inside, a leading ';' or '[', a trailing backslash, a tab, non-ASCII bytes and a long
    // 5000-byte value.
    const std::string values[] = {
        "",
        " ",
        "  lead",
        "trail\t",
        "\"",
        "\"\"",
        "\"quoted\"",
        "a=b",
        ";not a comment",
        "[not a section]",
        "$2A",
        "tab\tinside",
        "\xC3\xA9t\xC3\xA9",
        "C:\\path\\",
        std::string(5000, 'x'),
    };
    TempDir dir;
    TIniFile ini(dir.File("qx.ini"));
    // The same key is overwritten each time, so each write replaces the previous value in place.
    for (const std::string& value : values) {
        ini.WriteString("General", "Value", value);
        EXPECT_EQ(ini.ReadString("General", "Value", "<default>"), value);
    }
}

TEST(IniFileWrite, IntegersInDecimalAndBooleansAsOneOrZero) {
    TempDir dir;
    TIniFile ini(dir.File("qx.ini"));
    ini.WriteInteger("General", "DeferTime", -5);
    ini.WriteInteger("General", "ArchiveDays", 2147483647);
    ini.WriteBool("General", "DoubleLock", true);
    ini.WriteBool("Email", "Authenticate", false);
    // Integers are written in decimal even though reads also accept hex, and booleans as 1 and 0.
    // The second section starts after one blank line.
    EXPECT_EQ(ReadFile(dir.File("qx.ini")),
              "[General]\nDeferTime=-5\nArchiveDays=2147483647\nDoubleLock=1\n\n[Email]\nAuthenticate=0\n");
    EXPECT_EQ(ini.ReadInteger("General", "DeferTime", 0), -5);
    EXPECT_EQ(ini.ReadInteger("General", "ArchiveDays", 0), 2147483647);
    EXPECT_TRUE(ini.ReadBool("General", "DoubleLock", false));
    EXPECT_FALSE(ini.ReadBool("Email", "Authenticate", true));
}

TEST(IniFileWrite, RejectsNamesAndValuesThatWouldCorruptTheFile) {
    // Rejected keys contain '=' or a line break, are empty or all blanks, or start with ';' or
    // '['. Rejected sections contain ']' or a line break, or are empty or blank. Rejected values
    // contain CR or LF, as in the last case, which would otherwise add an [Evil] section to the
    // file.
    const Write cases[] = {
        {"General", "a=b", "1"},  {"General", "a\nb", "1"},
        {"General", "a\rb", "1"}, {"General", "", "1"},
        {"General", "  ", "1"},   {"General", ";k", "1"},
        {"General", "[k", "1"},   {"a]b", "k", "1"},
        {"a\nb", "k", "1"},       {"", "k", "1"},
        {" \t", "k", "1"},        {"General", "k", "line\nbreak"},
        {"General", "k", "cr\r"}, {"General", "k", "\n[Evil]\nx=1"},
    };
    TempDir dir;
    const std::string path = dir.File("qx.ini");
    const std::string original = "[General]\r\nk=1\r\n";
    WriteFile(path, original);
    TIniFile ini(path);
    for (const Write& w : cases) {
        EXPECT_THROW(ini.WriteString(w.section, w.key, w.value), EConvertError)
            << "[" << w.section << "] " << w.key << "=" << w.value;
    }
    // The string is built with an explicit length of 3, so the NUL is part of it; it must be
    // refused in a value and in a key.
    std::string withNul("a\0b", 3);
    EXPECT_THROW(ini.WriteString("General", "k", withNul), EConvertError);
    EXPECT_THROW(ini.WriteString("General", withNul, "1"), EConvertError);
    // No refused write touched the file; even its CRLF line ends are unchanged.
    EXPECT_EQ(ReadFile(path), original);

    TIniFile absent(dir.File("absent.ini"));
    // Validation comes before any file is created: a refused write to a missing file leaves no
    // file behind.
    EXPECT_THROW(absent.WriteString("General", "a=b", "1"), EConvertError);
    EXPECT_FALSE(std::filesystem::exists(dir.File("absent.ini")));
}

TEST(IniFileWrite, RefusedWriteRaisesFileErrorAndLeavesTheOriginal) {
    TempDir dir;
    // The test directory must be enterable by the user the write runs as, so that locked/ can be
    // reached.
    ASSERT_EQ(::chmod(dir.Path.c_str(), 0755), 0);
    const std::string locked = dir.File("locked/");
    std::filesystem::create_directory(locked);
    const std::string path = locked + "qx.ini";
    const std::string original = "; keep me\n[General]\nPort=25\n";
    WriteFile(path, original);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // At 0555 the file inside can still be read, but nothing in the directory can be created,
    // renamed or removed.
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    {
        UnprivilegedScope unprivileged;
        TIniFile ini(path);
        // The file is 0644, so reading still works where writing will not.
        EXPECT_EQ(ini.ReadInteger("General", "Port", 0), 25);
        try {
            ini.WriteInteger("General", "Port", 2525);
            ADD_FAILURE() << "the write was not refused";
        } catch (const EFileError& e) {
            // The error carries the errno, and its message holds both the path and the system's
            // text for that errno.
            EXPECT_EQ(e.ErrorCode, EACCES);
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(ReadFile(path), original);
    // Nothing was left in the locked directory, not even a temporary file.
    EXPECT_EQ(DirectoryEntries(locked), std::vector<std::string>{"qx.ini"});
}

TEST(IniFileWrite, UnreadableFileIsNotReplaced) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path.c_str(), 0777), 0);
    const std::string path = dir.File("qx.ini");
    const std::string original = "[General]\nPassword=secret\n";
    WriteFile(path, original);
    // The file is 0600 and owned by root, so the unprivileged scope cannot read it.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // As its owner the test cannot be refused a read; as root it becomes someone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read-protect a file against the test itself";
    {
        UnprivilegedScope unprivileged;
        TIniFile ini(path);
        // An unreadable file reads like a missing one and gives the default.
        EXPECT_EQ(ini.ReadString("General", "Password", "<default>"), "<default>");
        // Writing must still fail rather than replace the file with one holding only the new key,
        // which would drop the Password line.
        EXPECT_THROW(ini.WriteString("General", "Port", "25"), EFileError);
    }
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(DirectoryEntries(dir.Path), std::vector<std::string>{"qx.ini"});
}

// In a sticky directory only a file's owner may replace it: the new file can be written but not
// renamed into place, and must not be left behind.
TEST(IniFileWrite, FailedRenameLeavesNoTemporaryFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file the test cannot replace";
    TempDir dir;
    // 01777 sets the sticky bit on a directory anyone may write to.
    ASSERT_EQ(::chmod(dir.Path.c_str(), 01777), 0);
    const std::string path = dir.File("qx.ini");
    const std::string original = "[General]\nPort=25\n";
    WriteFile(path, original);
    // At 0666 the file can be written by anyone but is owned by root, so the rename over it is
    // refused.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    {
        UnprivilegedScope unprivileged;
        TIniFile ini(path);
        try {
            ini.WriteInteger("General", "Port", 2525);
            ADD_FAILURE() << "the rename was not refused";
        } catch (const EFileError& e) {
            // EPERM is the refused rename, not a refused write.
            EXPECT_EQ(e.ErrorCode, EPERM) << e.what();
        }
    }
    EXPECT_EQ(ReadFile(path), original);
    EXPECT_EQ(DirectoryEntries(dir.Path), std::vector<std::string>{"qx.ini"});
}

TEST(IniFileWrite, DirectoryInPlaceOfTheFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("qx.ini"));
    TIniFile ini(dir.File("qx.ini"));
    // A directory at the path reads like a missing file.
    EXPECT_EQ(ini.ReadString("General", "Port", "25"), "25");
    EXPECT_THROW(ini.WriteString("General", "Port", "2525"), EFileError);
    // The failed write did not remove or replace the directory.
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("qx.ini")));
    EXPECT_EQ(DirectoryEntries(dir.Path), std::vector<std::string>{"qx.ini"});  // no temporary file left

    TIniFile inMissingDir(dir.File("no/such/dir/qx.ini"));
    // Missing parent directories are not created; the write fails with EFileError.
    EXPECT_THROW(inMissingDir.WriteString("General", "Port", "2525"), EFileError);
}

TEST(IniFileWrite, KeepsModeAndFollowsSymbolicLinks) {
    TempDir dir;
    const std::string target = dir.File("real.ini");
    WriteFile(target, "[General]\nPort=25\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // The link is relative: qx.ini points at real.ini in the same directory.
    std::filesystem::create_symlink("real.ini", dir.File("qx.ini"));

    TIniFile ini(dir.File("qx.ini"));
    // The write goes through the link to its target instead of replacing the link with a regular
    // file.
    ini.WriteInteger("General", "Port", 2525);

    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("qx.ini")));
    EXPECT_EQ(ReadFile(target), "[General]\nPort=2525\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The target keeps its 0640 mode after being rewritten.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// It will hold a password: others never get to read a new one, whatever the umask.
TEST(IniFileWrite, NewFileIsTheOwnersOnly) {
    TempDir dir;
    // With umask 0, a file created with wide permissions would be readable by all, so the 0600
    // checked below comes from the writer itself.
    const mode_t previous = ::umask(0);
    TIniFile ini(dir.File("qx.ini"));
    ini.WriteInteger("General", "Port", 25);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("qx.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace qx
