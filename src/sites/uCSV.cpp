/*
 * Reads and writes typed CSV records through a schema of named columns. Opening for reading parses
 * the first line into Header and links each header column to the schema entry of the same name
 * through both lists' Match fields. ReadRecord then spreads a line's fields into the schema
 * entries' Value and Present, and the Read calls walk Column through the schema in order. Writing
 * goes the other way: the Write calls fill schema values column by column, WriteRecord joins them
 * into one line, in header order when the file had a header and in schema order otherwise, and
 * Flush hands the buffered lines to the descriptor. Each Open call first closes whatever was open.
 */
#include "sites/uCSV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/Exceptions.h"
#include "platform/FileLock.h"

namespace qx {
namespace {

// Buffered record lines go out once they pass this size; the log appends many small lines.
constexpr std::size_t WriteBufferLimit = 64 * 1024;

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Only A to Z fold; every other byte, including those of multibyte characters, compares as it is.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names of different length never match, so no prefix of a column name is taken for it.
bool SameNameNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

// The -1 for a non-hex character is what ends the hex loop in CsvTextToInteger.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Integers go out bare and every other type inside double quotes, so an empty string or a zero
// date still leaves a quoted "" that CsvSplitLine returns as a field; the value's text is copied
// unchanged between the quotes.
void AppendField(std::string& line, const TSchemaEntry& entry) {
    if (entry.FieldType == ctInteger) {
        line += entry.Value;
    } else {
        line += '"';
        line += entry.Value;
        line += '"';
    }
}

}  // namespace

// ---- TSchemaList ----

int TSchemaList::AddField(const std::string& name, TSchemaFieldType type) {
    // Entries live on the heap, so a reference from Items stays valid while more fields are added;
    // the returned index is the new entry's position.
    auto entry = std::make_unique<TSchemaEntry>();
    entry->Name = name;
    entry->FieldType = type;
    Entries.push_back(std::move(entry));
    return Count() - 1;
}

// A linear scan, so with duplicate names the first entry wins.
int TSchemaList::IndexOfName(const std::string& name) const {
    for (std::size_t i = 0; i < Entries.size(); ++i) {
        if (SameNameNoCase(Entries[i]->Name, name)) return static_cast<int>(i);
    }
    return -1;
}

// ---- field conversions ----

std::int64_t CsvTextToInteger(const std::string& text) {
    // Skips leading blanks, takes one optional sign and then a "$" or "0x" prefix for hex; parsing
    // ends at the first character that is no digit of the chosen base, so " -12ab" gives -12 and
    // "$1F" gives 31.
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    bool hex = false;
    if (i < n && text[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }

    // Accumulate unsigned so that neither overflow nor negating the minimum can misbehave. Hex
    // takes the full 64 bits (a "$FFFF..." counter reads back as written); decimal stops before the
    // digit that would leave the int64 range.
    std::uint64_t value = 0;
    if (hex) {
        for (; i < n; ++i) {
            const int digit = HexDigit(text[i]);
            // A value above max >> 4 would lose its top bits in the shift, so parsing stops before
            // a 17th significant hex digit.
            if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) break;
            value = (value << 4) | static_cast<std::uint64_t>(digit);
        }
    } else {
        // The negative limit is one larger because -2^63 fits. Tracing "9223372036854775808":
        // before the last 8, value is 922337203685477580; positive, (limit - 8) / 10 is
        // 922337203685477579, so the digit is dropped and the result is 922337203685477580; with a
        // leading '-' the bound is 922337203685477580, the digit is taken, and the result is the
        // int64 minimum.
        const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
        for (; i < n && IsDigit(text[i]); ++i) {
            const auto digit = static_cast<std::uint64_t>(text[i] - '0');
            if (value > (limit - digit) / 10) break;
            value = value * 10 + digit;
        }
    }
    // Unsigned negation wraps, so 2^63 stays the same bit pattern and the cast turns it into the
    // int64 minimum instead of overflowing.
    if (negative) value = 0 - value;
    return static_cast<std::int64_t>(value);  // modular since C++20
}

TDateTime CsvTextToDateTime(const std::string& text) {
    // Empty text stands for "no date", the inverse of CsvDateTimeToText writing "" for 0.
    if (text.empty()) return 0;
    // Any run longer than this is no valid year, month, day or time value; capping keeps the
    // arithmetic in range and lets the range check reject it.
    constexpr int Cap = 100000;
    int numbers[6] = {0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Takes up to six digit runs in the order year, month, day, hour, minute, second; any
    // non-digit separates them, and runs that the text lacks stay 0 when they reach the encoders.
    for (int& number : numbers) {
        while (i < n && !IsDigit(text[i])) ++i;
        if (i >= n) break;
        for (; i < n && IsDigit(text[i]); ++i) {
            // The cap keeps number at most about ten times Cap, far inside int, however long the
            // run.
            if (number < Cap) number = number * 10 + (text[i] - '0');
        }
    }
    TDateTime date = 0, time = 0;
    // Both parts are tried first so that EncodeDateTime only ever sees values the encoders
    // accepted.
    if (!TryEncodeDate(numbers[0], numbers[1], numbers[2], date) ||
        !TryEncodeTime(numbers[3], numbers[4], numbers[5], 0, time)) {
        throw EConvertError("'" + text + "' is not a valid date and time");
    }
    return EncodeDateTime(numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], 0);
}

std::string CsvDateTimeToText(TDateTime value) {
    // 0 writes as an empty field, which CsvTextToDateTime reads back as 0.
    if (value == 0) return std::string();
    return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

std::vector<std::string> CsvSplitLine(const std::string& line) {
    std::vector<std::string> fields;
    if (!line.empty() && line[0] == ';') return fields;  // a comment reads as an empty line
    const std::size_t n = line.size();
    std::size_t pos = 0;
    // Each pass skips separators, then takes one field. Commas and blanks both separate and runs
    // of them collapse, so "a,,b" yields two fields. Inside quotes a comma is kept, and each
    // further quote toggles the quoting. For the line "x, y" , 5 written with its quotes, the
    // first field starts after the opening quote, runs past the quoted comma to the comma after
    // the closing quote, and trims to x, y; the second field is 5.
    for (;;) {
        while (pos < n && (IsBlank(line[pos]) || line[pos] == ',')) ++pos;
        if (pos >= n) break;
        bool quoted = false;
        if (line[pos] == '"') {
            quoted = true;
            ++pos;
        }
        const std::size_t start = pos;
        for (; pos < n && (quoted || line[pos] != ','); ++pos) {
            if (line[pos] == '"') quoted = !quoted;
        }
        // Trailing blanks and quotes come off the end, which drops the closing quote of a quoted
        // field.
        std::size_t end = pos;
        while (end > start && (IsBlank(line[end - 1]) || line[end - 1] == '"')) --end;
        fields.emplace_back(line, start, end - start);
    }
    return fields;
}

// ---- TCSVFile ----

TCSVFile::TCSVFile() = default;

TCSVFile::~TCSVFile() {
    try {
        // Close flushes buffered lines first when the file was open for writing.
        Close();
    } catch (...) {
        // A destructor cannot report; callers that care use CloseWrite or Flush.
    }
}

// Drops the read-ahead block but keeps InBuffer's memory; needed after every seek, or ReadLine
// would hand out bytes from the old position.
void TCSVFile::ResetInput() {
    InPos = 0;
    InEnd = 0;
    InEof = false;
}

void TCSVFile::Close() {
    // Captured before the flags are cleared, because Flush and the close error below apply only to
    // a file that was being written.
    const bool wasWriting = Writing && Stream;
    Reading = false;
    Writing = false;
    std::exception_ptr failure;
    // Any flush failure is held until the descriptor is closed and all state is reset, so the
    // object ends up closed even when Close throws.
    if (wasWriting) {
        try {
            Flush();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const int closeError = Stream.Close();
    OutBuffer.clear();
    EndLastLine = false;
    ResetInput();
    // A flush failure takes precedence over a close error.
    if (failure) std::rethrow_exception(failure);
    // Delayed write-back errors surface at close; a reader has nothing to lose.
    if (closeError != 0 && wasWriting) RaiseFileError("Cannot write file", Path, closeError);
}

void TCSVFile::OpenRead(const std::string& path) {
    Close();
    Path = path;
    // Reading is set only after the header has been read, so a failed open leaves the object
    // closed.
    Stream.Reset(OpenLocked(path, O_RDWR, FileShare::DenyWrite, "Cannot open file"));
    try {
        ReadHeader();
    } catch (...) {
        // Releasing the descriptor here leaves Reading false and no file open after a failed
        // header read.
        Stream.Reset();
        ResetInput();
        throw;
    }
    Reading = true;
    Column = 0;
}

void TCSVFile::CloseRead() {
    Close();
}

void TCSVFile::OpenWrite(const std::string& path, bool append) {
    Close();
    Path = path;
    bool created = true;
    // An append to a file that does not exist yet falls back to creating it; any other open error
    // propagates.
    if (append) {
        try {
            Stream.Reset(OpenLocked(path, O_RDWR, FileShare::Exclusive, "Cannot open file"));
            created = false;
        } catch (const EFileError& e) {
            if (e.ErrorCode != ENOENT) throw;
        }
    }
    try {
        if (created) {
            CreateForWrite(path);
        } else {
            OpenForAppend(path);
        }
    } catch (...) {
        // Header is cleared too, because OpenForAppend may already have filled it from the file.
        Stream.Reset();
        OutBuffer.clear();
        EndLastLine = false;
        ResetInput();
        Header.Clear();
        throw;
    }
    Writing = true;
    Column = 0;
}

void TCSVFile::OpenWrite(TFileDescriptor file, const std::string& path) {
    Close();
    Path = path;
    if (!file) throw EFileError("Cannot write file \"" + path + "\". It is not open", EBADF);
    // The file is used at the descriptor's current offset; nothing is truncated here, since only
    // CreateForWrite's own open passes O_TRUNC.
    Stream = std::move(file);
    try {
        CreateForWrite(path);
    } catch (...) {
        Stream.Reset();
        OutBuffer.clear();
        throw;
    }
    Writing = true;
    Column = 0;
}

void TCSVFile::CreateForWrite(const std::string& path) {
    if (!Stream)
        Stream.Reset(
            OpenLocked(path, O_CREAT | O_TRUNC | O_RDWR, FileShare::Exclusive, "Cannot create file"));
    // An empty Header makes WriteRecord use schema order, which is the order this header line
    // names.
    Header.Clear();
    std::string line;
    for (int i = 0; i < Schema.Count(); ++i) {
        if (i > 0) line += ',';
        line += '"';
        line += Schema.Items(i).Name;
        line += '"';
    }
    line += "\r\n";
    // Replaces, rather than extends, the buffer, so only the header line goes out with this Flush.
    OutBuffer = std::move(line);
    // The header goes out at once so that a file cut short later still names its columns.
    Flush();
}

void TCSVFile::OpenForAppend(const std::string& path) {
    struct stat info {};
    if (::fstat(Stream.Get(), &info) != 0) RaiseFileError("Cannot open file", path, errno);
    // A size of zero means there is no header to match against.
    if (info.st_size == 0) {
        // Nothing to append to: the same file as a fresh one, header included.
        CreateForWrite(path);
        return;
    }
    // Fills Header, so the appended records follow the file's own column order.
    ReadHeader();
    ResetInput();
    // The descriptor has no append flag, so this seek puts every later write at the end of the
    // file.
    const off_t end = ::lseek(Stream.Get(), 0, SEEK_END);
    if (end < 0) RaiseFileError("Cannot open file", path, errno);
    // A last line cut short (no line end) would swallow the first appended record.
    char last = 0;
    ssize_t got;
    do {
        // pread takes the last byte without moving the file offset that the seek just set.
        got = ::pread(Stream.Get(), &last, 1, end - 1);
    } while (got < 0 && errno == EINTR);
    if (got < 0) RaiseFileError("Cannot read file", path, errno);
    // For a file ending in "...,5" with no line end, WriteRecord puts CR LF before its first line.
    EndLastLine = got == 1 && !IsLineEnd(last);
}

void TCSVFile::CloseWrite() {
    Close();
}

bool TCSVFile::FillBuffer() {
    if (InEof) return false;
    // Allocated on first use only.
    if (InBuffer.size() != ReadBlockSize) InBuffer.resize(ReadBlockSize);
    ssize_t got;
    do {
        got = ::read(Stream.Get(), InBuffer.data(), InBuffer.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) RaiseFileError("Cannot read file", Path, errno);
    InPos = 0;
    InEnd = static_cast<std::size_t>(got);
    // Once a read returns 0, InEof blocks further read calls until ResetInput.
    if (got == 0) InEof = true;
    return got > 0;
}

bool TCSVFile::AtEnd() {
    // Refills only when the current block is used up.
    if (InPos < InEnd) return false;
    return !FillBuffer();
}

bool TCSVFile::ReadLine(std::string& line) {
    line.clear();
    if (AtEnd()) return false;
    // Collects bytes up to the first CR or LF, even across any number of blocks.
    for (;;) {
        const char* begin = InBuffer.data() + InPos;
        const char* end = InBuffer.data() + InEnd;
        const char* stop = begin;
        while (stop < end && !IsLineEnd(*stop)) ++stop;
        line.append(begin, stop);
        InPos += static_cast<std::size_t>(stop - begin);
        if (stop < end) break;
        // The line is complete when the file ends before a line end.
        if (!FillBuffer()) return true;  // last line without a line end
    }
    // Every CR and LF after the line belongs to it, also when they continue in the next block.
    for (;;) {
        while (InPos < InEnd && IsLineEnd(InBuffer[InPos])) ++InPos;
        if (InPos < InEnd || !FillBuffer()) break;
    }
    // Blank lines between records are swallowed with the line end before them, so an empty line
    // comes back only when the input starts with a line end.
    return true;
}

void TCSVFile::ReadHeader() {
    Header.Clear();
    // Always starts from the first byte, whatever was read before.
    if (::lseek(Stream.Get(), 0, SEEK_SET) < 0) RaiseFileError("Cannot read file", Path, errno);
    ResetInput();
    std::string line;
    ReadLine(line);
    // Clearing the schema's links first keeps a column the new file lacks from pointing at a
    // column of an earlier one.
    for (int i = 0; i < Schema.Count(); ++i) Schema.Items(i).Match = -1;
    for (const std::string& name : CsvSplitLine(line)) {
        const int index = Header.AddString(name);
        const int match = Schema.IndexOfName(name);
        // With a duplicate header name, both header columns point at the same schema entry, and
        // that entry's Match ends on the last of them.
        Header.Items(index).Match = match;
        if (match >= 0) Schema.Items(match).Match = index;
    }
}

bool TCSVFile::ReadRecord() {
    // Reading is checked before AtEnd, so calling this on a file not open for reading never
    // touches the descriptor.
    if (!Reading || AtEnd()) return false;
    for (int i = 0; i < Schema.Count(); ++i) {
        TSchemaEntry& entry = Schema.Items(i);
        // Clearing every entry first keeps a short line from inheriting the previous record's
        // values.
        entry.Present = false;
        entry.Value.clear();
    }
    std::string line;
    ReadLine(line);
    std::vector<std::string> fields = CsvSplitLine(line);
    // Fields beyond the header's width are ignored; a short line leaves the remaining columns
    // absent.
    const std::size_t count = std::min(fields.size(), static_cast<std::size_t>(Header.Count()));
    for (std::size_t k = 0; k < count; ++k) {
        const int match = Header.Items(static_cast<int>(k)).Match;
        if (match < 0) continue;
        TSchemaEntry& entry = Schema.Items(match);
        entry.Value = std::move(fields[k]);
        entry.Present = true;
    }
    // The Read calls that follow start again at schema column 0.
    Column = 0;
    return true;
}

bool TCSVFile::HasValue() const {
    // Out-of-range Column values count as no value, so callers may test before each Read or Skip.
    return Column >= 0 && Column < Schema.Count() && Schema.Items(Column).Present;
}

TSchemaEntry& TCSVFile::CheckColumn(TSchemaFieldType type) {
    // A failing check throws before Column moves.
    if (Column < 0 || Column >= Schema.Count()) throw Exception("Too many fields");
    TSchemaEntry& entry = Schema.Items(Column);
    if (entry.FieldType != type) throw Exception("Field type mismatch");
    return entry;
}

std::string TCSVFile::ReadString() {
    const TSchemaEntry& entry = CheckColumn(ctString);
    ++Column;
    return entry.Value;
}

std::int64_t TCSVFile::ReadInteger() {
    const TSchemaEntry& entry = CheckColumn(ctInteger);
    ++Column;
    return CsvTextToInteger(entry.Value);
}

TDateTime TCSVFile::ReadDateTime() {
    const TSchemaEntry& entry = CheckColumn(ctDateTime);
    // Converted before Column moves, so an EConvertError leaves Column on the bad field.
    const TDateTime value = CsvTextToDateTime(entry.Value);
    ++Column;
    return value;
}

void TCSVFile::WriteString(const std::string& value) {
    CheckColumn(ctString).Value = value;
    ++Column;
}

void TCSVFile::WriteInteger(std::int64_t value) {
    // Decimal text, which CsvTextToInteger reads back exactly.
    CheckColumn(ctInteger).Value = std::to_string(value);
    ++Column;
}

void TCSVFile::WriteDateTime(TDateTime value) {
    TSchemaEntry& entry = CheckColumn(ctDateTime);
    entry.Value = CsvDateTimeToText(value);
    ++Column;
}

void TCSVFile::WriteRecord() {
    if (!Writing) throw EFileError("Cannot write file \"" + Path + "\". It is not open for writing", EBADF);
    // Values are not cleared after a record is written, so a column not written since the previous
    // record repeats its old value.
    LineText.clear();
    if (Header.Count() > 0) {
        // Header order applies only to an appended file; a header column that has no schema entry
        // gets an empty slot, and schema columns missing from the header are left out.
        for (int i = 0; i < Header.Count(); ++i) {
            if (i > 0) LineText += ',';
            const int match = Header.Items(i).Match;
            if (match >= 0) AppendField(LineText, Schema.Items(match));
        }
    } else {
        for (int i = 0; i < Schema.Count(); ++i) {
            if (i > 0) LineText += ',';
            AppendField(LineText, Schema.Items(i));
        }
    }
    // Cleared after the first use, so the line end is added once.
    if (EndLastLine) {
        OutBuffer += "\r\n";
        EndLastLine = false;
    }
    WriteText(LineText);
    Column = 0;
}

// Buffers one record line with its line end; whole lines only, so no write call ever splits one.
void TCSVFile::WriteText(const std::string& text) {
    OutBuffer += text;
    OutBuffer += "\r\n";
    // The buffer flushes only once it passes the limit, so it can hold the limit plus one line.
    if (OutBuffer.size() > WriteBufferLimit) Flush();
}

void TCSVFile::Flush() {
    if (OutBuffer.empty()) return;
    if (!Stream) throw EFileError("Cannot write file \"" + Path + "\". It is not open", EBADF);
    // The buffer only ever holds whole lines, so one write call carries each of them; a short
    // write continues where it stopped.
    std::size_t done = 0;
    while (done < OutBuffer.size()) {
        const ssize_t put = ::write(Stream.Get(), OutBuffer.data() + done, OutBuffer.size() - done);
        // A zero-byte write is reported as EIO rather than retried, so this loop cannot spin.
        if (put <= 0) {
            if (put < 0 && errno == EINTR) continue;
            const int error = put < 0 ? errno : EIO;
            // After the erase, a later Flush resumes at the first byte that did not reach the
            // file.
            OutBuffer.erase(0, done);  // keep what did not reach the file for a later retry
            RaiseFileError("Cannot write file", Path, error);
        }
        done += static_cast<std::size_t>(put);
    }
    OutBuffer.clear();
}

// Flush throws when there are buffered lines but no descriptor; with nothing buffered and no file
// open, this returns quietly.
void TCSVFile::SyncToDisk() {
    Flush();
    if (!Stream) return;
    int result;
    do {
        result = ::fdatasync(Stream.Get());
    } while (result != 0 && errno == EINTR);
    if (result != 0) RaiseFileError("Cannot write file", Path, errno);
}

}  // namespace qx
