#pragma once
// The data files of the simulated buffer: lines of recognisable test records, stored plain, or behind
// a 48-byte header (with the proof flag and four zero proof bytes after it) and enciphered with that
// header's keystream; either form may be zlib-compressed first, which the name shows by ".zlib".
//
// Files are named "D" + an 8-digit sequence number + (".zlib") + ".dat", so sorting by name gives the
// order they were made in. They are written under a hidden temporary name and renamed into place, so
// a directory listing never shows one half-written.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "proxylink/uQXCipher.h"

namespace qx::buffer {

struct TDataFileOptions {
    std::string Site = "SIM";    // first column of every record
    std::string Key;             // site key, hexadecimal; empty: no header, plain data
    bool Compress = false;       // zlib-compress the records (before enciphering)
    std::uint64_t Records = 10;  // records per file
};

// One record: "site,file,record,YYYY-MM-DD hh:mm:ss,value" + CR LF, the time in UTC, the value a
// number with two decimals that follows from file and record.
std::string RecordLine(std::string_view site, std::uint64_t file, std::uint64_t record, std::time_t when);

// "D00000042.dat", or "D00000042.zlib.dat" when compressed.
std::string DataFileName(std::uint64_t sequence, bool compress);

// The sequence number of a name made by DataFileName; nullopt for any other name.
std::optional<std::uint64_t> SequenceOfName(std::string_view name);

// Turns plain data into the bytes of a data file, streaming: Write as often as needed, then Finish.
// The header (when there is a key) goes to the sink at construction.
class TDataFileEncoder {
public:
    using TSink = std::function<void(const std::uint8_t* data, std::size_t n)>;

    // Raises std::invalid_argument for a key that gives no secret.
    TDataFileEncoder(const std::string& key, bool compress, std::uint32_t salt, TSink sink);
    ~TDataFileEncoder();
    TDataFileEncoder(const TDataFileEncoder&) = delete;
    TDataFileEncoder& operator=(const TDataFileEncoder&) = delete;

    void Write(std::string_view plain);
    void Finish();

private:
    void Emit(std::uint8_t* data, std::size_t n);  // enciphers in place, then to the sink
    void Deflate(std::string_view plain, int flush);

    TSink Sink;
    TKeystream Keystream;  // zero for a plain file: XOR with it changes nothing
    bool Compress;
    std::unique_ptr<z_stream> Zip;
    std::unique_ptr<std::uint8_t[]> Out;
    bool Finished = false;
};

// Writes data file number `sequence` into dir: options.Records records, or, with plainSize, records
// up to exactly plainSize bytes of plain data (the last one cut short). Returns the file's name.
// Raises std::system_error when the file cannot be written.
std::string WriteDataFile(const std::filesystem::path& dir, std::uint64_t sequence,
                          const TDataFileOptions& options,
                          std::optional<std::uint64_t> plainSize = std::nullopt);

// The names of the regular files in dir that a listing shows, in the order they were made: by
// modification time, then by name. Hidden names (leading ".") are left out: files being written.
std::vector<std::string> ListFolder(const std::filesystem::path& dir);

// Makes files in one folder, numbering on from the highest number already there. Thread-safe.
class TDataFileMaker {
public:
    TDataFileMaker(std::filesystem::path dir, TDataFileOptions options);

    std::string MakeNext();                          // options.Records records
    std::string MakeSized(std::uint64_t plainSize);  // exactly plainSize bytes of plain data

private:
    std::string Make(std::optional<std::uint64_t> plainSize);

    std::filesystem::path Dir;
    TDataFileOptions Options;
    std::mutex Lock;
    std::uint64_t Next = 1;
};

}  // namespace qx::buffer
