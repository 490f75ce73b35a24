#pragma once
// Typed CSV files: the site file and the daily log. Columns are declared in code as a schema and
// matched to the file's header by name, so reordered, extra or missing columns still load.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/FileDescriptor.h"

namespace qx {

enum TSchemaFieldType : std::uint8_t { ctString = 0, ctInteger = 1, ctDateTime = 2 };

struct TSchemaEntry {
    std::string Name;
    TSchemaFieldType FieldType = ctString;
    std::string Value;     // text of this column in the current record
    bool Present = false;  // the current record had a field for this column
    int Match = -1;        // index of the matching column in the other list, -1 if none
};

class TSchemaList {
public:
    int AddField(const std::string& name, TSchemaFieldType type);
    int AddString(const std::string& name) { return AddField(name, ctString); }
    int AddInteger(const std::string& name) { return AddField(name, ctInteger); }
    int AddDateTime(const std::string& name) { return AddField(name, ctDateTime); }
    // First entry whose name equals name, ASCII letters compared without case; -1 if none.
    int IndexOfName(const std::string& name) const;
    TSchemaEntry& Items(int index) { return *Entries[static_cast<std::size_t>(index)]; }
    const TSchemaEntry& Items(int index) const { return *Entries[static_cast<std::size_t>(index)]; }
    int Count() const { return static_cast<int>(Entries.size()); }
    void Clear() { Entries.clear(); }

private:
    std::vector<std::unique_ptr<TSchemaEntry>> Entries;
};

// Conversions of the file's field text, shared with the fuzz target and tests.
std::int64_t CsvTextToInteger(const std::string& text);  // rule: digits before the first bad character
TDateTime CsvTextToDateTime(const std::string& text);     // raises EConvertError when impossible
std::string CsvDateTimeToText(TDateTime value);           // "" for 0
// Splits one line into fields by the engine's reading rules.
std::vector<std::string> CsvSplitLine(const std::string& line);

class TCSVFile {
public:
    TCSVFile();
    ~TCSVFile();
    TCSVFile(const TCSVFile&) = delete;
    TCSVFile& operator=(const TCSVFile&) = delete;

    // Bytes fetched per read call; lines may span any number of blocks.
    static constexpr std::size_t ReadBlockSize = 64 * 1024;

    TSchemaList Schema;
    TSchemaList Header;
    int Column = 0;
    bool Reading = false;
    bool Writing = false;

    void OpenRead(const std::string& path);
    void CloseRead();
    void OpenWrite(const std::string& path, bool append);
    // Writes a fresh file, header first, to a descriptor already open for writing (a replacement's
    // temporary file); path names it in messages. Takes the descriptor over.
    void OpenWrite(TFileDescriptor file, const std::string& path);
    void CloseWrite();

    bool ReadRecord();
    bool HasValue() const;
    void Skip() { ++Column; }
    std::string ReadString();
    std::int64_t ReadInteger();
    TDateTime ReadDateTime();

    void WriteString(const std::string& value);
    void WriteInteger(std::int64_t value);
    void WriteDateTime(TDateTime value);
    void WriteRecord();
    // Hands buffered record lines to the file. Each line always goes out within one write call.
    void Flush();
    // Flush, then force the written data to stable storage (fdatasync).
    void SyncToDisk();
    // The last record line WriteRecord composed, exactly as written but without its CR LF.
    const std::string& LastLine() const { return LineText; }

private:
    void Close();
    void ReadHeader();
    bool ReadLine(std::string& line);
    bool AtEnd();
    bool FillBuffer();
    TSchemaEntry& CheckColumn(TSchemaFieldType type);
    void WriteText(const std::string& text);
    void OpenForAppend(const std::string& path);
    void CreateForWrite(const std::string& path);
    void ResetInput();

    TFileDescriptor Stream;  // empty when no file is open
    std::string Path;
    std::vector<char> InBuffer;  // read-ahead block
    std::size_t InPos = 0, InEnd = 0;
    bool InEof = false;
    std::string LineText;   // the record line being composed, without its line end
    std::string OutBuffer;  // whole record lines not yet written
    bool EndLastLine = false;  // the appended-to file ends in a cut line: end it before the first record
};

}  // namespace qx
