/*
 * Tests for the CSV layer behind the site list. CsvSplitLine and the Csv* conversions turn line
 * text into fields, integers and TDateTime values and back. TCSVFile reads or writes whole files
 * against a declared Schema. On OpenRead the file's first line becomes Header, and each schema
 * column is matched by name, ignoring ASCII case, to a header column. ReadRecord then loads one
 * line, and a column cursor moves through the schema in declaration order via HasValue, Skip and
 * the typed Read calls. Writers fill schema values with typed Write calls and WriteRecord emits
 * them in header order; while one holder writes a file, no other may open it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "sites/uCSV.h"
#include "support/TempDir.h"

namespace qx {
namespace {

using Fields = std::vector<std::string>;

// ---- field splitting and conversions ----

TEST(CsvSplitLine, SplitsByTheReadingRules) {
    struct Case {
        std::string line;
        Fields fields;
    };
    // Blanks and tabs around an unquoted field are trimmed and an empty unquoted field is dropped,
    // so a line of only separators and blanks gives no fields. A quoted empty field is kept.
    const Case cases[] = {
        {"", {}},
        {",, ,\t,", {}},
        {R"("a","","b")", {"a", "", "b"}},
        {"a,,b", {"a", "b"}},  // an empty unquoted field is no field
        {R"("x,y")", {"x,y"}},
        {R"("  pad  ")", {"  pad"}},  // trailing blanks inside quotes go, leading ones stay
        {" \t a b \t,c", {"a b", "c"}},
        {R"("a" , "b")", {"a", "b"}},
        {R"("abc)", {"abc"}},                   // unterminated quote runs to the end
        {R"(a"b,c"d,e)", {R"(a"b,c"d)", "e"}},  // quotes inside an unquoted field still guard commas
        {R"("a"b",c)", {R"(a"b",c)"}},          // an inner quote reopens: no faithful round trip
        {R"("x "" ")", {"x"}},                  // trailing quotes and blanks go repeatedly
        {";a,b", {}},                           // comment
        {"a;b", {"a;b"}},
        {" ;a", {";a"}},  // only a semicolon in the first position marks a comment
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CsvSplitLine(c.line), c.fields) << "line: " << c.line;
    }
}

TEST(CsvTextToInteger, ReadsDigitsBeforeTheFirstBadCharacter) {
    constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();
    // Leading blanks and tabs and a sign are allowed, but a blank between sign and digits gives 0.
    // Decimal input stops before the digit that would overflow: "…808" keeps 922337203685477580,
    // and 23 nines keep 18. Hex, written with '$' or '0x', takes up to 16 digits as a raw 64-bit
    // pattern, so $FFFFFFFFFFFFFFFF is -1 and a 17th digit is ignored.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"", 0},
        {"12", 12},
        {"0012", 12},
        {"12abc", 12},
        {"abc", 0},
        {"1 2", 1},
        {"  -42", -42},
        {"\t+7", 7},
        {"- 5", 0},
        {"$FF", 255},
        {"0x1f", 31},
        {"0X1F", 31},
        {"-$10", -16},
        {"$", 0},
        {"0x", 0},
        {"$1G", 1},
        {"9223372036854775807", Max},
        {"9223372036854775808", 922337203685477580},  // stops before the digit that overflows
        {"-9223372036854775808", Min},
        {"-92233720368547758080", Min},
        {"99999999999999999999999", 999999999999999999},
        {"$FFFFFFFFFFFFFFFF", -1},  // 64-bit counters are written in hex
        {"$8000000000000000", Min},
        {"$123456789ABCDEF01", 0x123456789ABCDEF0},
        {"-$8000000000000000", Min},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(CsvTextToInteger(text), value) << "text: " << text;
    }
}

TEST(CsvTextToDateTime, ReadsSixNumbersInOrder) {
    // The first six runs of digits are taken as year, month, day, hour, minute and second,
    // whatever separates them. Missing trailing numbers count as 0, anything after the sixth such
    // as fractional seconds is ignored, and only the empty string gives 0.
    const std::pair<std::string, TDateTime> cases[] = {
        {"", 0},
        {"2024-03-05 07:08:09", EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
        {"2024-03-05", EncodeDate(2024, 3, 5)},
        {"2024-03-05 07", EncodeDateTime(2024, 3, 5, 7, 0, 0, 0)},
        {"  on 2024/3/5T7.8.9 UTC", EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
        {"2024-03-05 07:08:09.750", EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
        {"0001-01-01 00:00:00", EncodeDate(1, 1, 1)},
        {"1899-12-29 12:00:00", EncodeDateTime(1899, 12, 29, 12, 0, 0, 0)},
        {"9999-12-31 23:59:59", EncodeDateTime(9999, 12, 31, 23, 59, 59, 0)},
        {"00000000002024-03-05", EncodeDate(2024, 3, 5)},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(CsvTextToDateTime(text), value) << "text: " << text;
    }
}

TEST(CsvTextToDateTime, ImpossibleValuesRaiseConvertError) {
    // Any out-of-range part raises EConvertError. Text with no digits at all fails because its
    // month is 0, unlike the empty string. Oversized numbers are refused rather than wrapped into
    // range.
    const std::string cases[] = {
        "2024-13-01 00:00:00",
        "2024-00-01",
        "2023-02-29",
        "2024-01-01 24:00:00",
        "2024-01-01 00:60:00",
        "abc",  // no numbers: month 0
        " ",
        "99999999999999999999-01-01",
        "2024-01-01 00:00:99999999999999999999999",
        "4294967297-01-01",  // 2^32 + 1 must not wrap to year 1
    };
    for (const std::string& text : cases) {
        try {
            CsvTextToDateTime(text);
            ADD_FAILURE() << "no error for: " << text;
        } catch (const EConvertError& e) {
            // The message must quote the whole input text in single quotes.
            EXPECT_NE(e.Message.find("'" + text + "'"), std::string::npos) << e.Message;
        }
    }
}

TEST(CsvDateTimeToText, WritesWholeSecondsAndZeroAsEmpty) {
    // Zero is the 'no date' value and is written as empty. Milliseconds are dropped and the year
    // is padded to four digits.
    EXPECT_EQ(CsvDateTimeToText(0), "");
    EXPECT_EQ(CsvDateTimeToText(EncodeDateTime(2024, 3, 5, 7, 8, 9, 400)), "2024-03-05 07:08:09");
    EXPECT_EQ(CsvDateTimeToText(EncodeDateTime(987, 11, 30, 23, 0, 1, 0)), "0987-11-30 23:00:01");
}

TEST(CsvSchemaList, IndexOfNameIgnoresAsciiCaseOnly) {
    // Only ASCII letters compare without case. Equal names give the first index, and a prefix or
    // the empty name gives -1.
    TSchemaList list;
    list.AddString("Name");
    list.AddInteger("Day Flags A");
    list.AddString("\xC4rger");  // Latin-1 capital A umlaut
    list.AddDateTime("name");
    EXPECT_EQ(list.IndexOfName("NAME"), 0);  // first of two equal names
    EXPECT_EQ(list.IndexOfName("day flags a"), 1);
    EXPECT_EQ(list.IndexOfName("\xC4rger"), 2);
    EXPECT_EQ(list.IndexOfName("\xE4rger"), -1);  // Latin-1 small a umlaut is another name
    EXPECT_EQ(list.IndexOfName("Day Flags"), -1);
    EXPECT_EQ(list.IndexOfName(""), -1);
    EXPECT_EQ(list.Items(3).FieldType, ctDateTime);
}

// ---- files ----

class CsvFileTest : public ::testing::Test {
  protected:
    std::string PathOf(const std::string& name) const { return Temp.File(name); }
    void Put(const std::string& name, const std::string& bytes) const { test::WriteFile(PathOf(name), bytes); }
    std::string Get(const std::string& name) const { return test::ReadFile(PathOf(name)); }

    // A cut-down site file schema: one column of each type.
    static void DeclareSchema(TCSVFile& file) {
        file.Schema.AddString("Name");
        file.Schema.AddInteger("Port");
        file.Schema.AddDateTime("Last Collection");
    }

    // Values of the first schema column of every record, nullopt where the record lacks it.
    std::vector<std::optional<std::string>> ReadFirstColumn(TCSVFile& file, const std::string& name) const {
        // Only the first schema column is read; the rest of each record is left unread before the
        // next ReadRecord.
        std::vector<std::optional<std::string>> values;
        file.OpenRead(PathOf(name));
        while (file.ReadRecord()) {
            // Checking HasValue first records a record lacking the column as nullopt instead of
            // reading from it.
            if (file.HasValue()) {
                values.emplace_back(file.ReadString());
            } else {
                values.emplace_back(std::nullopt);
            }
        }
        file.CloseRead();
        return values;
    }

    test::TempDir Temp;
};

using Names = std::vector<std::optional<std::string>>;

TEST_F(CsvFileTest, MatchesColumnsByNameWhateverTheirOrder) {
    // Header names match schema names ignoring case, in any position. 'Extra' matches no schema
    // column, the schema's 'Missing' has no header column, and the first record's fifth field lies
    // beyond the header and is ignored.
    Put("sites.csv",
        "\"last collection\",\"Extra\",\"PORT\",\"name\"\r\n"
        "\"2024-03-05 07:08:09\",\"ignored\",21,\"alpha\",\"beyond the header\"\r\n"
        "\"\",\"x\",$15\r\n");
    TCSVFile file;
    DeclareSchema(file);
    file.Schema.AddString("Missing");
    file.OpenRead(PathOf("sites.csv"));
    ASSERT_EQ(file.Header.Count(), 4);
    EXPECT_EQ(file.Header.Items(1).Match, -1);
    EXPECT_EQ(file.Schema.Items(3).Match, -1);

    // Reads follow schema order, not file order: Name comes from the fourth field, Port from the
    // third and Last Collection from the first. Then HasValue is false at 'Missing', and Skip
    // passes it.
    ASSERT_TRUE(file.ReadRecord());
    ASSERT_TRUE(file.HasValue());
    EXPECT_EQ(file.ReadString(), "alpha");
    EXPECT_EQ(file.ReadInteger(), 21);
    EXPECT_EQ(file.ReadDateTime(), EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
    EXPECT_FALSE(file.HasValue());
    file.Skip();

    // A short record: the columns after its last field are absent.
    ASSERT_TRUE(file.ReadRecord());
    EXPECT_FALSE(file.HasValue());
    file.Skip();
    ASSERT_TRUE(file.HasValue());
    EXPECT_EQ(file.ReadInteger(), 21);
    ASSERT_TRUE(file.HasValue());
    EXPECT_EQ(file.ReadDateTime(), 0);
    EXPECT_FALSE(file.ReadRecord());
}

TEST_F(CsvFileTest, LaterDuplicateHeaderNameWins) {
    // Both header columns match the schema's Name. The schema keeps the later one as its Match,
    // and a record with both fields yields the later value, yet a record holding only the first
    // field still yields it.
    Put("dup.csv", "\"Name\",\"NAME\"\r\n\"first\",\"second\"\r\n\"only\"\r\n");
    TCSVFile file;
    file.Schema.AddString("Name");
    file.OpenRead(PathOf("dup.csv"));
    EXPECT_EQ(file.Schema.Items(0).Match, 1);
    ASSERT_TRUE(file.ReadRecord());
    EXPECT_EQ(file.ReadString(), "second");
    ASSERT_TRUE(file.ReadRecord());
    EXPECT_EQ(file.ReadString(), "only");
}

TEST_F(CsvFileTest, LineEnds) {
    struct Case {
        const char* what;
        std::string content;
        Names names;
    };
    // CR LF, LF and a lone CR each end a line. Blank lines give no record, but a comment line or a
    // line of blank fields gives a record without the value. A line end before the header makes
    // the header empty, so Name never matches and the real header line becomes a record.
    const Case cases[] = {
        {"CR LF", "Name\r\na\r\nb\r\n", {"a", "b"}},
        {"LF", "Name\na\nb\n", {"a", "b"}},
        {"CR", "Name\ra\rb\r", {"a", "b"}},
        {"blank lines give no record", "Name\r\n\r\n\na\r\r\n\n\rb\n\n", {"a", "b"}},
        {"last line without line end", "Name\r\na\r\nb", {"a", "b"}},
        {"comment record", "Name\r\na\r\n;b\r\nc\r\n", {"a", std::nullopt, "c"}},
        {"comment header", ";Name\r\na\r\n", {std::nullopt}},
        {"leading line end: empty header", "\r\nName\r\na\r\n", {std::nullopt, std::nullopt}},
        {"header only", "Name\r\n", {}},
        {"header without line end", "Name", {}},
        {"empty file", "", {}},
        {"blank field line", "Name\r\n , \r\n", {std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put("lines.csv", c.content);
        TCSVFile file;
        file.Schema.AddString("Name");
        EXPECT_EQ(ReadFirstColumn(file, "lines.csv"), c.names);
    }
}

TEST_F(CsvFileTest, LineEndSplitAcrossReadBlocks) {
    // The line end is placed so its first k characters close one read block and the rest open the
    // next. A CR LF pair cut at that boundary must still count as one line end, at end of file or
    // with a record after it.
    constexpr std::size_t Block = TCSVFile::ReadBlockSize;
    const std::string header = "Name\r\n";
    for (const std::string ends : {"\r\n", "\n", "\r", "\r\n\r\n\n"}) {
        // k line-end characters fall into the first block, the rest start the second.
        for (std::size_t k = 0; k <= ends.size(); ++k) {
            for (const bool more : {false, true}) {
                SCOPED_TRACE("ends of length " + std::to_string(ends.size()) + ", k " + std::to_string(k) +
                             (more ? ", with a record after" : ", at end of file"));
                // Sized so that header, value and k line-end characters fill one block exactly: 6
                // + (Block - 6 - k) + k = Block.
                const std::string longValue(Block - header.size() - k, 'a');
                Put("blocks.csv", header + longValue + ends + (more ? "b" : ""));
                TCSVFile file;
                file.Schema.AddString("Name");
                Names expected{longValue};
                if (more) expected.emplace_back("b");
                EXPECT_EQ(ReadFirstColumn(file, "blocks.csv"), expected);
            }
        }
    }
}

TEST_F(CsvFileTest, MultiMegabyteLine) {
    // A line of over three mebibytes must come back whole, and the record after it must still
    // start in the right place.
    const std::string big(3 * 1024 * 1024 + 17, 'x');
    Put("big.csv", "\"Name\",\"Port\"\r\n\"" + big + "\",7\r\n\"after\",8\r\n");
    TCSVFile file;
    file.Schema.AddString("Name");
    file.Schema.AddInteger("Port");
    file.OpenRead(PathOf("big.csv"));
    ASSERT_TRUE(file.ReadRecord());
    EXPECT_EQ(file.ReadString(), big);
    EXPECT_EQ(file.ReadInteger(), 7);
    ASSERT_TRUE(file.ReadRecord());
    EXPECT_EQ(file.ReadString(), "after");
    EXPECT_FALSE(file.ReadRecord());
}

TEST_F(CsvFileTest, ReadingPastTheEndKeepsTheLastRecord) {
    // The file ends without a line end. Failed ReadRecord calls at the end leave the last record's
    // values in the schema rather than clearing them.
    Put("end.csv", "\"Name\",\"Port\"\r\n\"a\",1\r\n\"b\",2");
    TCSVFile file;
    file.Schema.AddString("Name");
    file.Schema.AddInteger("Port");
    file.OpenRead(PathOf("end.csv"));
    ASSERT_TRUE(file.ReadRecord());
    ASSERT_TRUE(file.ReadRecord());
    EXPECT_FALSE(file.ReadRecord());
    EXPECT_FALSE(file.ReadRecord());
    EXPECT_TRUE(file.Schema.Items(0).Present);
    EXPECT_EQ(file.Schema.Items(0).Value, "b");
    EXPECT_EQ(file.Schema.Items(1).Value, "2");
}

TEST_F(CsvFileTest, TypedAccessChecksTheColumn) {
    // The impossible date 2024-02-30 lets the test tell a conversion failure apart from type and
    // cursor errors.
    Put("t.csv", "\"Name\",\"Port\",\"Last Collection\"\r\n\"a\",1,\"2024-02-30 00:00:00\"\r\n");
    TCSVFile file;
    DeclareSchema(file);
    file.OpenRead(PathOf("t.csv"));
    ASSERT_TRUE(file.ReadRecord());

    // The call must fail with a plain Exception carrying this message, not an EConvertError, and
    // must leave the cursor Column where it was.
    auto expectError = [&file](auto&& call, const std::string& message) {
        const int column = file.Column;
        try {
            call();
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const EConvertError&) {
            ADD_FAILURE() << "conversion error, expected " << message;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message, message);
        }
        EXPECT_EQ(file.Column, column);
    };
    // The cursor is on Name, a string column, so an integer read and a date write are refused.
    // After ReadString it sits on Port, where a string read is refused.
    expectError([&] { file.ReadInteger(); }, "Field type mismatch");
    expectError([&] { file.WriteDateTime(0); }, "Field type mismatch");
    EXPECT_EQ(file.ReadString(), "a");
    expectError([&] { file.ReadString(); }, "Field type mismatch");
    EXPECT_EQ(file.ReadInteger(), 1);
    // An impossible date stops the caller; the cursor stays on it.
    EXPECT_THROW(file.ReadDateTime(), EConvertError);
    EXPECT_EQ(file.Column, 2);
    file.Skip();
    EXPECT_FALSE(file.HasValue());
    // Past the last schema column every typed access raises 'Too many fields', for writes as well
    // as reads.
    expectError([&] { file.ReadString(); }, "Too many fields");
    expectError([&] { file.WriteInteger(1); }, "Too many fields");
}

TEST_F(CsvFileTest, WritesHeaderAndRecordsInFileFormat) {
    // With append off, the schema names form the header. Strings and dates are quoted and integers
    // are not, and a zero date becomes an empty quoted field.
    TCSVFile file;
    DeclareSchema(file);
    file.OpenWrite(PathOf("w.csv"), false);
    file.WriteString("a,b");
    file.WriteInteger(-5);
    file.WriteDateTime(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
    file.WriteRecord();
    EXPECT_EQ(file.LastLine(), "\"a,b\",-5,\"2024-03-05 07:08:09\"");  // the syslog copy
    file.WriteString("c");
    file.WriteInteger(0);
    file.WriteDateTime(0);
    file.WriteRecord();
    // Values are kept between records: only the name is written here.
    file.WriteString("d");
    file.WriteRecord();
    file.CloseWrite();
    EXPECT_FALSE(file.Writing);
    EXPECT_EQ(Get("w.csv"),
              "\"Name\",\"Port\",\"Last Collection\"\r\n"
              "\"a,b\",-5,\"2024-03-05 07:08:09\"\r\n"
              "\"c\",0,\"\"\r\n"
              "\"d\",0,\"\"\r\n");
}

TEST_F(CsvFileTest, RoundTrip) {
    struct Row {
        std::string name;
        std::int64_t port;
        TDateTime when;
    };
    // Each type is pushed to its edges: an empty name, a comma and leading blanks inside quotes,
    // Latin-1 bytes, the int64 limits, and very early and very late whole seconds. The name ends
    // in ';' rather than a blank, because trailing blanks inside quotes are removed on reading.
    const Row rows[] = {
        {"alpha", 21, EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)},
        {"", 0, 0},
        {"  leading blanks, a comma;", std::numeric_limits<std::int64_t>::min(),
         EncodeDateTime(1, 1, 1, 0, 0, 1, 0)},
        {"\xE9t\xE9", std::numeric_limits<std::int64_t>::max(), EncodeDateTime(9999, 12, 31, 23, 59, 59, 0)},
    };
    TCSVFile file;
    DeclareSchema(file);
    file.OpenWrite(PathOf("rt.csv"), false);
    for (const Row& row : rows) {
        file.WriteString(row.name);
        file.WriteInteger(row.port);
        file.WriteDateTime(row.when);
        file.WriteRecord();
    }
    file.CloseWrite();

    file.OpenRead(PathOf("rt.csv"));
    for (const Row& row : rows) {
        ASSERT_TRUE(file.ReadRecord());
        ASSERT_TRUE(file.HasValue());
        EXPECT_EQ(file.ReadString(), row.name);
        ASSERT_TRUE(file.HasValue());
        EXPECT_EQ(file.ReadInteger(), row.port);
        ASSERT_TRUE(file.HasValue());
        EXPECT_EQ(file.ReadDateTime(), row.when);
    }
    EXPECT_FALSE(file.ReadRecord());
}

TEST_F(CsvFileTest, AppendWritesInTheFileHeaderOrder) {
    // Appending keeps the file's header and orders each new line by it. Last Collection comes
    // first, Extra is left empty as the schema lacks it, then Name; Port is dropped because the
    // file has no Port column.
    const std::string existing =
        "\"LAST COLLECTION\",\"Extra\",\"Name\"\r\n"
        "\"\",\"kept\",\"old\"\r\n";
    Put("log.csv", existing);
    TCSVFile file;
    DeclareSchema(file);
    file.OpenWrite(PathOf("log.csv"), true);
    EXPECT_EQ(file.Header.Count(), 3);
    file.WriteString("new");
    file.WriteInteger(99);  // no such column in the file
    file.WriteDateTime(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
    file.WriteRecord();
    EXPECT_EQ(file.LastLine(), "\"2024-03-05 07:08:09\",,\"new\"");
    file.CloseWrite();
    EXPECT_EQ(Get("log.csv"), existing + "\"2024-03-05 07:08:09\",,\"new\"\r\n");
}

TEST_F(CsvFileTest, AppendStartsOrRepairsTheFile) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // nullopt: no file
        std::string after;
    };
    // Appending creates a missing file and gives an empty one the schema header. Before the record
    // it ends a cut last line with CR LF, and it leaves an LF ending as it is.
    const std::string header = "\"Name\",\"Port\",\"Last Collection\"\r\n";
    const std::string record = "\"n\",1,\"\"\r\n";
    const Case cases[] = {
        {"missing file is created", std::nullopt, header + record},
        {"empty file gets a header", "", header + record},
        {"cut last line is ended first", header + "\"x\",2", header + "\"x\",2\r\n" + record},
        {"LF-ended file is kept", header + "\"x\",2\n", header + "\"x\",2\n" + record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(PathOf("a.csv"));
        if (c.before) Put("a.csv", *c.before);
        TCSVFile file;
        DeclareSchema(file);
        file.OpenWrite(PathOf("a.csv"), true);
        file.WriteString("n");
        file.WriteInteger(1);
        file.WriteDateTime(0);
        file.WriteRecord();
        file.CloseWrite();
        EXPECT_EQ(Get("a.csv"), c.after);
    }

    // Opening to append and writing nothing leaves even a cut file as it was.
    Put("a.csv", header + "\"x\",2");
    TCSVFile file;
    DeclareSchema(file);
    file.OpenWrite(PathOf("a.csv"), true);
    file.CloseWrite();
    EXPECT_EQ(Get("a.csv"), header + "\"x\",2");
}

TEST_F(CsvFileTest, CreateEmptiesAnExistingFile) {
    // Creating empties whatever was there, so Header stays empty and only the schema header is
    // written.
    Put("c.csv", "\"Other\"\r\n\"stale\"\r\n");
    TCSVFile file;
    file.Schema.AddString("Name");
    file.OpenWrite(PathOf("c.csv"), false);
    EXPECT_EQ(file.Header.Count(), 0);
    file.CloseWrite();
    EXPECT_EQ(Get("c.csv"), "\"Name\"\r\n");
}

TEST_F(CsvFileTest, ManyRecordsPassTheWriteBuffer) {
    constexpr int Count = 20000;  // well over one buffer of lines
    TCSVFile file;
    file.Schema.AddString("Name");
    file.Schema.AddInteger("Port");
    file.OpenWrite(PathOf("many.csv"), false);
    std::string expected = "\"Name\",\"Port\"\r\n";
    for (int i = 0; i < Count; ++i) {
        file.WriteString("site-" + std::to_string(i));
        file.WriteInteger(i);
        file.WriteRecord();
        expected += "\"site-" + std::to_string(i) + "\"," + std::to_string(i) + "\r\n";
    }
    // After Flush, every line written so far is in the file while it is still open.
    file.Flush();
    EXPECT_EQ(Get("many.csv"), expected);  // complete before the file is closed
    file.SyncToDisk();
    file.CloseWrite();

    // Reading back with the same TCSVFile after CloseWrite checks that every line parses back to
    // the record written.
    file.OpenRead(PathOf("many.csv"));
    int read = 0;
    while (file.ReadRecord()) {
        EXPECT_EQ(file.ReadString(), "site-" + std::to_string(read));
        EXPECT_EQ(file.ReadInteger(), read);
        ++read;
    }
    EXPECT_EQ(read, Count);
}

// Every pair of open modes on one path is tried; only two readers may share. With a writer on
// either side, the second open fails with EFileError, leaves that holder with nothing open and the
// file unchanged, and succeeds once the first holder closes.
TEST_F(CsvFileTest, SharingBetweenHolders) {
    enum Mode { Read, Create, Append };
    const char* modeNames[] = {"read", "create", "append"};
    auto open = [this](TCSVFile& file, Mode mode) {
        if (mode == Read) {
            file.OpenRead(PathOf("shared.csv"));
        } else {
            file.OpenWrite(PathOf("shared.csv"), mode == Append);
        }
    };
    const std::string content = "\"Name\"\r\n\"kept\"\r\n";
    for (const Mode first : {Read, Create, Append}) {
        for (const Mode second : {Read, Create, Append}) {
            SCOPED_TRACE(std::string(modeNames[first]) + " then " + modeNames[second]);
            Put("shared.csv", content);
            TCSVFile holder, other;
            holder.Schema.AddString("Name");
            other.Schema.AddString("Name");
            open(holder, first);
            // Taken after the first open, which in create mode may already have changed the file,
            // so the check covers only what the refused second open did.
            const std::string held = Get("shared.csv");
            if (first == Read && second == Read) {
                EXPECT_NO_THROW(open(other, second));
                EXPECT_TRUE(other.Reading);
                continue;
            }
            EXPECT_THROW(open(other, second), EFileError);
            EXPECT_FALSE(other.Reading || other.Writing);
            EXPECT_EQ(Get("shared.csv"), held);  // a refused create must not empty the file
            if (first == Read) {
                holder.CloseRead();
            } else {
                holder.CloseWrite();
            }
            EXPECT_NO_THROW(open(other, second));  // and the refusal was only the lock
        }
    }
}

TEST_F(CsvFileTest, FailedOpenLeavesNothingOpen) {
    // A failed OpenRead releases the file already open for reading, so ReadRecord then returns
    // false and another holder can take that file. A failed OpenWrite creates no directory.
    Put("a.csv", "\"Name\"\r\n\"a\"\r\n");
    TCSVFile file;
    file.Schema.AddString("Name");
    file.OpenRead(PathOf("a.csv"));
    EXPECT_THROW(file.OpenRead(PathOf("missing.csv")), EFileError);
    EXPECT_FALSE(file.Reading);
    EXPECT_FALSE(file.ReadRecord());
    EXPECT_THROW(file.OpenWrite(PathOf("no-such-dir/b.csv"), true), EFileError);
    EXPECT_FALSE(file.Writing);
    EXPECT_FALSE(std::filesystem::exists(PathOf("no-such-dir")));

    // The first file was released: an exclusive holder can take it.
    TCSVFile writer;
    writer.Schema.AddString("Name");
    EXPECT_NO_THROW(writer.OpenWrite(PathOf("a.csv"), true));
}

TEST_F(CsvFileTest, ReopeningOrDestroyingAWriterFlushesIt) {
    // Calling OpenRead on a writer closes it first and flushes the pending record so it can be
    // read back. The destructor does the same for a writer never closed.
    TCSVFile file;
    file.Schema.AddString("Name");
    file.OpenWrite(PathOf("r.csv"), false);
    file.WriteString("pending");
    file.WriteRecord();
    file.OpenRead(PathOf("r.csv"));
    ASSERT_TRUE(file.ReadRecord());
    EXPECT_EQ(file.ReadString(), "pending");
    EXPECT_FALSE(file.Writing);

    {
        TCSVFile scoped;
        scoped.Schema.AddString("Name");
        scoped.OpenWrite(PathOf("d.csv"), false);
        scoped.WriteString("last words");
        scoped.WriteRecord();
    }
    EXPECT_EQ(Get("d.csv"), "\"Name\"\r\n\"last words\"\r\n");
}

TEST_F(CsvFileTest, WriteRecordNeedsAFileOpenForWriting) {
    // WriteRecord throws EFileError both with no file open and with a file open only for reading,
    // and the file read stays unaltered.
    Put("r.csv", "\"Name\"\r\n");
    TCSVFile file;
    file.Schema.AddString("Name");
    EXPECT_THROW(file.WriteRecord(), EFileError);
    file.OpenRead(PathOf("r.csv"));
    file.WriteString("x");
    EXPECT_THROW(file.WriteRecord(), EFileError);
    file.CloseRead();
    EXPECT_EQ(Get("r.csv"), "\"Name\"\r\n");
}

}  // namespace
}  // namespace qx
