// Feeds arbitrary bytes through the decode chain of delivery as a queue file's content: the link
// cipher in the delivery role, then inflate for a compressed file, into a destination that already
// holds some bytes. Reads hand the file out in pieces of varying size (and the kernel's copy of plain
// data may refuse), and the same file is also delivered with whole reads: both must end alike.
//
// Input: byte 0 chooses the form: bit 0 compressed; bits 1-2 the rest as it is, or behind a header
// under the site's key that enciphers it, behind one that leaves it plain, or behind one under another
// key; bit 3 the kernel's copy refuses; bit 4 the body is first repeated 2^(bits 5-7) times and
// deflated by zlib, so that whole streams, and output past the write-behind buffers, come up often.
// Byte 1 seeds the piece sizes (0: whole reads). The rest is the body.
//
// Invariants, beyond no crash and no sanitizer report: a failed file leaves the destination exactly as
// it was, is reported on the 8192-byte grid or at the end, and never as a write failure; the output
// never grows past what deflate can encode (1032 bytes per byte); and where the harness built the file
// the result and the output are those of a one-piece decode (the body itself, or zlib's inflate of
// it).
//
// Only files longer than one block reach the path that reads straight into the destination's buffer:
// run with -max_len=40000 -len_control=0.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "platform/FileDescriptor.h"
#include "proxylink/uQXCipher.h"
#include "queue/DecodeChain.h"
#include "queue/DestinationWriter.h"
#include "queue/QueueFileInput.h"

namespace {

using qx::fuzz::Check;

constexpr const char* SiteKey = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* OtherKey = "00112233445566778899AABBCCDDEEFF00";
// What the destination held before the file: a cut back must end exactly here.
constexpr std::string_view Earlier = "earlier data\r\n";
constexpr std::size_t MaxExpansion = 1032;  // deflate's most output per input byte

enum Wrapping { AsItIs = 0, EncipheringHeader = 1, PlainHeader = 2, ForeignHeader = 3 };

// The queue file from memory, in pieces whose sizes follow a seed (each at least one byte).
class PieceInput : public qx::TQueueFileInput {
  public:
    PieceInput(const std::string& file, std::uint8_t seed, bool copyRefused)
        : File(file),
          State(seed * 2654435761u + 1),
          Largest(1 + static_cast<std::size_t>(seed) * 37),
          Whole(seed == 0),
          CopyRefused(copyRefused) {}
    ssize_t ReadAt(int, void* data, std::size_t n, std::int64_t offset) override {
        const std::size_t count = Piece(n, offset);
        std::memcpy(data, File.data() + offset, count);
        return static_cast<ssize_t>(count);
    }
    ssize_t CopyAt(int, std::int64_t offset, int out, std::size_t n) override {
        if (CopyRefused) {
            errno = EXDEV;
            return -1;
        }
        const std::size_t count = Piece(n, offset);
        return count == 0 ? 0 : ::write(out, File.data() + offset, count);
    }

  private:
    std::size_t Piece(std::size_t n, std::int64_t offset) {
        Check(offset >= 0, "reads start inside the file");
        const std::size_t left = static_cast<std::size_t>(offset) >= File.size() ? 0 : File.size() - offset;
        n = std::min(n, left);
        if (Whole || n == 0) return n;
        State ^= State << 13, State ^= State >> 17, State ^= State << 5;
        return std::min<std::size_t>(n, 1 + State % Largest);
    }
    const std::string& File;
    std::uint32_t State;
    std::size_t Largest;  // piece: 1 to 9436 bytes, by seed
    bool Whole, CopyRefused;
};

struct Delivery {
    int Result = qx::drCopied;
    std::int64_t Position = 0;
    std::string Output;  // what the destination holds after the file, past Earlier
};

std::string Contents(int fd) {
    struct stat info {};
    Check(::fstat(fd, &info) == 0, "destination stats");
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    Check(::pread(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()), "destination reads");
    return text;
}

// Delivers file as the delivery thread does one queue file (decode chain, flush, cut back on failure).
Delivery Deliver(const std::string& file, bool compressed, std::uint8_t seed, bool copyRefused) {
    const int memory = ::memfd_create("destination", MFD_CLOEXEC);
    Check(memory >= 0, "memfd_create");
    Check(::write(memory, Earlier.data(), Earlier.size()) == static_cast<ssize_t>(Earlier.size()),
          "earlier data");
    qx::TDestinationWriter destination("", qx::TFileDescriptor(memory));
    const std::int64_t start = destination.BeginFile();
    Check(start == static_cast<std::int64_t>(Earlier.size()), "a file starts at the end");
    PieceInput input(file, seed, copyRefused);
    Delivery d;
    {
        qx::TDecodeChain chain(input, -1, "fuzz", static_cast<std::int64_t>(file.size()), compressed, SiteKey,
                               destination);
        d.Result = chain.Run();
        d.Position = chain.Position();
    }
    if (!destination.Flush(true)) d.Result = qx::drWriteFail;
    if (d.Result != qx::drCopied) destination.CutBack(start);
    const std::string all = Contents(memory);
    Check(all.compare(0, Earlier.size(), Earlier) == 0, "earlier data stays");
    d.Output = all.substr(Earlier.size());
    return d;
}

std::string WithHeader(const std::string& body, const char* key, bool encipher) {
    qx::TBuiltHeader built = qx::BuildHeader(encipher, qx::SecretOfKey(key), 0x01020304);
    std::string file(built.Header.begin(), built.Header.end());
    file.append(qx::ProofSize, '\0');  // the proof a receiving collector expects
    std::string data = body;
    qx::XorKeystream(built.Keystream, reinterpret_cast<std::uint8_t*>(data.data()), data.size());
    return file + data;
}

// zlib's own reading of a whole stream: the result the chain must give, and the output.
Delivery Inflated(const std::string& packed) {
    Delivery d;
    z_stream zip{};
    Check(inflateInit(&zip) == Z_OK, "inflateInit");
    zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zip.avail_in = static_cast<uInt>(packed.size());
    char out[65536];
    int z = Z_OK;
    while (z == Z_OK) {
        zip.next_out = reinterpret_cast<Bytef*>(out);
        zip.avail_out = sizeof out;
        z = inflate(&zip, Z_NO_FLUSH);
        d.Output.append(out, sizeof out - zip.avail_out);
        if (z == Z_BUF_ERROR && zip.avail_in == 0) break;  // all input used, no end
    }
    if (z == Z_STREAM_END)
        d.Result = qx::drCopied;
    else if (z == Z_BUF_ERROR || z == Z_OK)
        d.Result = qx::drTruncated;
    else
        d.Result = qx::drInflateFail;
    inflateEnd(&zip);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool compressed = (data[0] & 1) != 0;
    const auto wrapping = static_cast<Wrapping>((data[0] >> 1) & 3);
    const bool copyRefused = (data[0] & 8) != 0;
    const std::uint8_t seed = data[1];
    std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    if ((data[0] & 16) != 0) {
        std::string repeated;
        for (int i = 0; i < 1 << (data[0] >> 5); ++i) repeated += body;
        uLongf packedSize = compressBound(static_cast<uLong>(repeated.size()));
        body.assign(packedSize, '\0');
        Check(compress(reinterpret_cast<Bytef*>(body.data()), &packedSize,
                       reinterpret_cast<const Bytef*>(repeated.data()),
                       static_cast<uLong>(repeated.size())) == Z_OK,
              "compress");
        body.resize(packedSize);
    }
    std::string file;
    switch (wrapping) {
        case AsItIs:
            file = body;
            break;
        case EncipheringHeader:
            file = WithHeader(body, SiteKey, true);
            break;
        case PlainHeader:
            file = WithHeader(body, SiteKey, false);
            break;
        case ForeignHeader:
            file = WithHeader(body, OtherKey, true);
            break;
    }

    const Delivery pieced = Deliver(file, compressed, seed, copyRefused);
    const Delivery whole = Deliver(file, compressed, 0, false);
    Check(pieced.Result == whole.Result, "pieces and whole reads give the same result");
    Check(pieced.Position == whole.Position, "pieces and whole reads fail at the same position");
    Check(pieced.Output == whole.Output, "pieces and whole reads give the same output");

    const auto fileSize = static_cast<std::int64_t>(file.size());
    Check(pieced.Result != qx::drWriteFail && pieced.Result != qx::drVanished, "no write failure in memory");
    if (pieced.Result != qx::drCopied) {
        Check(pieced.Output.empty(), "a failed file is cut back");
        Check(pieced.Position <= fileSize && (pieced.Position % 8192 == 0 || pieced.Position == fileSize),
              "failures are reported on the block grid or at the end");
    }
    Check(pieced.Output.size() <= (compressed ? MaxExpansion * file.size() : file.size()),
          "output grows no more than the data allows");

    // Where the harness made the header, the body is the whole stream.
    if (wrapping == ForeignHeader) {
        Check(pieced.Result == qx::drKeyFail, "a header under another key fails");
        Check(pieced.Position == std::min<std::int64_t>(fileSize, 8192), "the key fails in the first block");
    } else if (wrapping != AsItIs) {
        const Delivery expected = compressed ? Inflated(body) : Delivery{qx::drCopied, 0, body};
        Check(pieced.Result == expected.Result, "the result is zlib's");
        if (expected.Result == qx::drCopied)
            Check(pieced.Output == expected.Output, "the output is the body");
    }
    return 0;
}
