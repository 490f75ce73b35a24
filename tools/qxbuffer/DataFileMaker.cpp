/*
 * Produces the simulated buffer's data files. Records are generated line by line, batched into
 * blocks and passed through TDataFileEncoder, which optionally deflates them and then XORs them
 * with the header's keystream. The encoded bytes go through a buffered descriptor writer into a
 * replacement file that is committed only after everything is flushed. TDataFileMaker numbers
 * files on from the highest sequence found in its folder and serialises creation under a mutex.
 * ListFolder and SequenceOfName are the reading side: the first orders what a listing shows, the
 * second recognises names that DataFileName makes.
 */
#include "qxbuffer/DataFileMaker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "platform/Exceptions.h"
#include "platform/FileContent.h"
#include "platform/SafeReplace.h"

namespace qx::buffer {
namespace {

// The unit for plain records handed to the encoder and the size of the encoder's output buffer;
// one deflate round emits at most this much.
constexpr std::size_t BlockSize = 64 * 1024;

// Formats in UTC as "YYYY-MM-DD hh:mm:ss", 19 characters, well inside the 32-byte buffer.
std::string TimeStamp(std::time_t when) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// Appends without clearing out, so WriteDataFile can gather many records in one block. The value
// is the mixed number reduced below 100000 and printed as hundreds with two decimals: 12345 prints
// as 123.45, and 7 as 0.07.
void AppendRecord(std::string& out, std::string_view site, std::uint64_t file, std::uint64_t record,
                  std::string_view stamp) {
    // Scattered like a measurement, yet the same for the same file and record.
    std::uint64_t mix = (file << 32 ^ record) * 0x9E3779B97F4A7C15ull;
    mix ^= mix >> 29;
    const std::uint64_t value = mix % 100000;
    char tail[96];
    // n is the length snprintf formatted, used to append exactly the tail that follows the site
    // column.
    const int n = std::snprintf(
        tail, sizeof tail, ",%llu,%llu,%.*s,%llu.%02llu\r\n", static_cast<unsigned long long>(file),
        static_cast<unsigned long long>(record), static_cast<int>(stamp.size()), stamp.data(),
        static_cast<unsigned long long>(value / 100), static_cast<unsigned long long>(value % 100));
    out.append(site);
    out.append(tail, static_cast<std::size_t>(n));
}

// Buffered writes to a descriptor, failures raised.
class TFileWriter {
public:
    explicit TFileWriter(int fd) : Fd(fd) { Buffer.reserve(BufferSize); }

    // Keeps byte order: pending bytes are flushed before a write that would overflow the buffer,
    // and a write of a whole buffer's size or more then goes straight to the descriptor. Example:
    // with 1,000,000 bytes buffered, a 100,000-byte write passes 1,048,576, so the buffer is
    // flushed and the new bytes start a fresh one.
    void Write(const std::uint8_t* data, std::size_t n) {
        if (Buffer.size() + n > BufferSize) Flush();
        if (n >= BufferSize) {
            Put(data, n);
            return;
        }
        Buffer.append(reinterpret_cast<const char*>(data), n);
    }
    // Must be called before the file is committed; nothing flushes on destruction, so bytes left
    // in Buffer would never be written.
    void Flush() {
        Put(reinterpret_cast<const std::uint8_t*>(Buffer.data()), Buffer.size());
        Buffer.clear();
    }

private:
    static constexpr std::size_t BufferSize = 1024 * 1024;

    // Any failed write becomes std::system_error carrying the errno left by WriteAll.
    void Put(const std::uint8_t* data, std::size_t n) {
        if (!qx::WriteAll(Fd, std::string_view(reinterpret_cast<const char*>(data), n)))
            throw std::system_error(errno, std::generic_category(), "cannot write a data file");
    }

    int Fd;
    std::string Buffer;
};

// One generator for the whole process, seeded once from std::random_device; the mutex lets several
// threads draw salts concurrently, giving each encoded file its own salt.
std::uint32_t RandomSalt() {
    static std::mutex lock;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<std::uint32_t>(random());
}

}  // namespace

// Builds a single record with the same formatting WriteDataFile uses, for callers that need the
// expected text of a given file and record.
std::string RecordLine(std::string_view site, std::uint64_t file, std::uint64_t record, std::time_t when) {
    std::string line;
    AppendRecord(line, site, file, record, TimeStamp(when));
    return line;
}

// %08llu pads to at least eight digits and widens for larger numbers, so sequence 42 gives
// D00000042.dat and the width is fixed up to 99999999.
std::string DataFileName(std::uint64_t sequence, bool compress) {
    char name[48];
    std::snprintf(name, sizeof name, "D%08llu%s.dat", static_cast<unsigned long long>(sequence),
                  compress ? ".zlib" : "");
    return name;
}

// Accepts "D", 8 to 19 digits, then ".dat" or ".zlib.dat". Example: in "D00000042.zlib.dat" the
// scan stops at index 9, giving 8 digits and the rest ".zlib.dat", so 42. "D42.dat" has 2 digits
// and is refused. The 19-digit limit keeps stoull within 64 bits.
std::optional<std::uint64_t> SequenceOfName(std::string_view name) {
    if (name.size() < 2 || name[0] != 'D') return std::nullopt;
    std::size_t digits = 1;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    const std::string_view rest = name.substr(digits);
    if (digits - 1 < 8 || digits - 1 > 19 || (rest != ".dat" && rest != ".zlib.dat")) return std::nullopt;
    return std::stoull(std::string(name.substr(1, digits - 1)));
}

// With a key, the header and the zero proof bytes reach the sink before any data, so constructing
// the encoder is the file's first write. Without a key Keystream keeps its default, and only
// compression, if chosen, changes the bytes.
TDataFileEncoder::TDataFileEncoder(const std::string& key, bool compress, std::uint32_t salt, TSink sink)
    : Sink(std::move(sink)), Compress(compress), Out(new std::uint8_t[BlockSize]) {
    if (!key.empty()) {
        const TSecret secret = SecretOfKey(key);
        if (secret.empty()) throw std::invalid_argument("the key is not hexadecimal: " + key);
        const TBuiltHeader built = BuildHeader(true, secret, salt);
        Keystream = built.Keystream;
        // The header carries the proof flag; a receiver that never sent a header of its own expects
        // four zero bytes as the proof for it.
        const std::uint8_t noProof[ProofSize]{};
        Sink(built.Header.data(), built.Header.size());
        Sink(noProof, ProofSize);
    }
    if (Compress) {
        // make_unique value-initialises the z_stream, leaving zalloc, zfree and opaque null, which
        // deflateInit takes as zlib's default allocator.
        Zip = std::make_unique<z_stream>();
        if (deflateInit(Zip.get(), Z_DEFAULT_COMPRESSION) != Z_OK)
            throw std::runtime_error("deflateInit failed");
    }
}

// Zip is set only when compressing, and then only by a successful deflateInit, so deflateEnd runs
// exactly for an initialised stream.
TDataFileEncoder::~TDataFileEncoder() {
    if (Zip) deflateEnd(Zip.get());
}

// Enciphers in place, leaving data as scratch; Write therefore copies the caller's plain text into
// Out before emitting it.
void TDataFileEncoder::Emit(std::uint8_t* data, std::size_t n) {
    XorKeystream(Keystream, data, n);
    Sink(data, n);
}

// Each round gives zlib a fresh Out and emits whatever it produced. The loop runs again while a
// round filled all of Out, since more output may be pending. With Z_FINISH it also runs until
// deflate reports Z_STREAM_END, so the zlib trailer is written too.
void TDataFileEncoder::Deflate(std::string_view plain, int flush) {
    Zip->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    Zip->avail_in = static_cast<uInt>(plain.size());
    int z = Z_OK;
    do {
        Zip->next_out = Out.get();
        Zip->avail_out = static_cast<uInt>(BlockSize);
        z = deflate(Zip.get(), flush);
        if (z == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        const std::size_t produced = BlockSize - Zip->avail_out;
        if (produced > 0) Emit(Out.get(), produced);
    } while (Zip->avail_out == 0 || (flush == Z_FINISH && z != Z_STREAM_END));
}

// When compressing, a call may emit nothing, because zlib holds input until it has enough to
// produce output.
void TDataFileEncoder::Write(std::string_view plain) {
    if (Finished) throw std::logic_error("write after Finish");
    while (!plain.empty()) {
        // zlib counts in 32 bits, and the plain path enciphers a copy: both go by blocks.
        const std::size_t n = std::min(plain.size(), BlockSize);
        if (Compress) {
            Deflate(plain.substr(0, n), Z_NO_FLUSH);
        } else {
            std::memcpy(Out.get(), plain.data(), n);
            Emit(Out.get(), n);
        }
        plain.remove_prefix(n);
    }
}

// Idempotent. For a compressed file, the Z_FINISH round with empty input flushes what zlib still
// holds; after it Write throws.
void TDataFileEncoder::Finish() {
    if (Finished) return;
    Finished = true;
    if (Compress) Deflate({}, Z_FINISH);
}

std::string WriteDataFile(const std::filesystem::path& dir, std::uint64_t sequence,
                          const TDataFileOptions& options, std::optional<std::uint64_t> plainSize) {
    const std::string name = DataFileName(sequence, options.Compress);
    const std::filesystem::path final = dir / name;
    try {
        // Its temporary file is hidden and without the ".dat" ending: never listed, never mistaken
        // for a data file.
        TFileReplacement file(final.string(), 0644, "Cannot write data file");
        TFileWriter writer(file.Descriptor());
        TDataFileEncoder encoder(
            options.Key, options.Compress, RandomSalt(),
            [&writer](const std::uint8_t* data, std::size_t n) { writer.Write(data, n); });
        // One timestamp per file: every record in it carries the same time.
        const std::string stamp = TimeStamp(std::time(nullptr));
        std::string block;
        block.reserve(BlockSize + 256);
        std::uint64_t written = 0;
        for (std::uint64_t record = 1;; ++record) {
            // With plainSize the loop stops once written plus buffered bytes reach it, otherwise
            // after options.Records records. Example: plainSize 100 with 40-byte records gives 40,
            // 80, then 120 cut to 100, and the next check breaks. plainSize 0 writes no record.
            if (plainSize ? written + block.size() >= *plainSize : record > options.Records) break;
            AppendRecord(block, options.Site, sequence, record, stamp);
            // Cuts the record that crosses the limit, so the file holds exactly plainSize plain
            // bytes.
            if (plainSize && written + block.size() > *plainSize) block.resize(*plainSize - written);
            if (block.size() >= BlockSize) {
                encoder.Write(block);
                written += block.size();
                block.clear();
            }
        }
        // The remainder below BlockSize, possibly empty.
        encoder.Write(block);
        encoder.Finish();
        // Order matters: Finish emits the last compressed bytes into the writer, Flush sends them
        // to the descriptor, and only then may Commit make the file appear under its name.
        writer.Flush();
        file.Commit();
    } catch (const EFileError& e) {
        // File errors from the replacement leave as std::system_error with the same code and
        // message, as the header declares.
        throw std::system_error(e.ErrorCode, std::generic_category(), e.Message);
    }
    return name;
}

std::vector<std::string> ListFolder(const std::filesystem::path& dir) {
    struct TEntry {
        timespec Modified;
        std::string Name;
    };
    std::vector<TEntry> entries;
    std::error_code error;
    // Errors are kept in error rather than thrown, so a missing or unreadable folder gives an
    // empty list.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        struct stat info {};
        if (name.empty() || name[0] == '.') continue;
        // lstat does not follow links, so symbolic links are left out along with directories and
        // other non-regular entries.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        entries.push_back({info.st_mtim, std::move(name)});
    }
    // The name breaks ties between equal modification times; with zero-padded sequence numbers,
    // files made within one clock tick stay in creation order.
    std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
        return std::tie(a.Modified.tv_sec, a.Modified.tv_nsec, a.Name) <
               std::tie(b.Modified.tv_sec, b.Modified.tv_nsec, b.Name);
    });
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (TEntry& e : entries) names.push_back(std::move(e.Name));
    return names;
}

// Scan errors are ignored, leaving Next at 1. Example: D00000007.dat and D00000003.zlib.dat give
// Next 8, and names that SequenceOfName refuses are skipped.
TDataFileMaker::TDataFileMaker(std::filesystem::path dir, TDataFileOptions options)
    : Dir(std::move(dir)), Options(std::move(options)) {
    // Numbers continue after the files of an earlier run, so names keep sorting in creation order.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(Dir, error)) {
        if (const auto seq = SequenceOfName(entry.path().filename().string()))
            Next = std::max(Next, *seq + 1);
    }
}

std::string TDataFileMaker::MakeNext() {
    return Make(std::nullopt);
}

std::string TDataFileMaker::MakeSized(std::uint64_t plainSize) {
    return Make(plainSize);
}

std::string TDataFileMaker::Make(std::optional<std::uint64_t> plainSize) {
    // Held while writing: file n+1 must not appear before file n.
    std::lock_guard<std::mutex> guard(Lock);
    // Next advances only when WriteDataFile returns normally; if it throws, the same number is
    // tried again on the next call.
    const std::string name = WriteDataFile(Dir, Next, Options, plainSize);
    ++Next;
    return name;
}

}  // namespace qx::buffer
