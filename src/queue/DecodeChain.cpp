#include "queue/DecodeChain.h"

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "platform/Exceptions.h"
#include "queue/DestinationWriter.h"
#include "queue/QueueFileInput.h"

namespace qx {
namespace {

// Reads of compressed data: fewer system calls, same blocks.
constexpr std::size_t ReadAheadSize = 256 * 1024;

}  // namespace

// Reads a queue file ahead in chunks and hands it out block by block, in place: the cipher deciphers
// a block where it lies.
class TDecodeChain::TReader {
  public:
    TReader(TDecodeChain& chain, std::size_t readAhead)
        : Chain(chain), Capacity(readAhead), Buffer(new char[readAhead]) {}
    // The next n (at most the read-ahead) bytes, fewer only at the end of the file; count is set to
    // how many.
    char* Next(std::size_t n, std::size_t& count) {
        if (End - Pos < n) {
            // Keep the rest of the chunk, then fill up behind it.
            std::memmove(Buffer.get(), Buffer.get() + Pos, End - Pos);
            End -= Pos;
            Pos = 0;
            while (End < n) {
                const std::size_t got = Chain.ReadAt(Buffer.get() + End, Capacity - End, Offset);
                if (got == 0) break;
                End += got;
                Offset += static_cast<std::int64_t>(got);
            }
        }
        count = std::min(n, End - Pos);
        char* block = Buffer.get() + Pos;
        Pos += count;
        return block;
    }

  private:
    TDecodeChain& Chain;
    std::size_t Capacity;
    std::unique_ptr<char[]> Buffer;
    std::size_t Pos = 0, End = 0;
    std::int64_t Offset = 0;  // in the file, of Buffer's End
};

TDecodeChain::TDecodeChain(TQueueFileInput& input, int fd, std::string path, std::int64_t size,
                           bool compressed, const std::string& key, TDestinationWriter& destination)
    : Input(input),
      Fd(fd),
      Path(std::move(path)),
      Size(size),
      Compressed(compressed),
      Destination(destination),
      // Only compressed data is read ahead: other data is read block by block until the header has
      // been dealt with, and then straight into the destination's buffer (or copied by the kernel).
      Reader(std::make_unique<TReader>(*this, compressed ? ReadAheadSize : BlockSize)) {
    Cipher.Responder = false;
    Cipher.PlainAllowed = true;
    Cipher.StrictProof = true;
    Cipher.Key = key;
    if (Compressed) {
        ZipReady = inflateInit_(&Zip, "1.0.4", static_cast<int>(sizeof Zip)) == Z_OK;
        if (!ZipReady) Result = drInflateFail;
    }
}

TDecodeChain::~TDecodeChain() {
    if (ZipReady) inflateEnd(&Zip);
}

int TDecodeChain::Run() {
    for (std::int64_t remaining = Size; remaining > 0 && Result == drCopied;) {
        if (!Compressed && Cipher.DataFlowing()) {
            DeliverRest(remaining);
            break;
        }
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(remaining, BlockSize));
        std::size_t n = 0;
        std::uint8_t* block = reinterpret_cast<std::uint8_t*>(Reader->Next(wanted, n));
        ReadPosition += static_cast<std::int64_t>(n);
        remaining = n < wanted ? 0 : remaining - static_cast<std::int64_t>(n);
        if (Cipher.DecodeInPlace(block, n)) {
            // Compressed data after the header: inflated from where it was read and deciphered.
            InflateBlock(reinterpret_cast<char*>(block), n);
            continue;
        }
        for (std::size_t fed = 0; fed < n && Result == drCopied;) {
            const std::size_t took = Cipher.Decode(block + fed, n - fed);
            fed += took;
            if (CipherFailed()) Result = drKeyFail;
            Drain();
            if (took == 0) break;
        }
    }
    if (Result == drCopied) {
        Cipher.Finish();  // a short file without a header is plain data
        if (CipherFailed()) Result = drKeyFail;
        Drain();
    }
    if (Compressed && Result == drCopied && !StreamEnded) Result = drTruncated;
    return Result;
}

bool TDecodeChain::CipherFailed() const {
    const int status = Cipher.Status();
    return status == csWrongSecret || status == csConfigError || status == csPlainRefused;
}

void TDecodeChain::InflateBlock(const char* data, std::size_t count) {
    if (StreamEnded) return;
    Zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    Zip.avail_in = static_cast<uInt>(count);
    do {
        char* room = Destination.Room(BlockSize, true);
        if (room == nullptr) {
            Result = drWriteFail;
            return;
        }
        Zip.next_out = reinterpret_cast<Bytef*>(room);
        Zip.avail_out = BlockSize;
        const int z = inflate(&Zip, Z_NO_FLUSH);
        if (z == Z_STREAM_ERROR || z == Z_DATA_ERROR || z == Z_MEM_ERROR || z == Z_NEED_DICT) {
            Result = drInflateFail;
            return;
        }
        Destination.Took(BlockSize - Zip.avail_out, ReadPosition);
        if (z == Z_STREAM_END) {
            StreamEnded = true;
            return;
        }
    } while (Zip.avail_out == 0);
}

void TDecodeChain::Drain() {
    while (Result == drCopied) {
        if (Compressed) {
            const std::size_t got = Cipher.ReadPlain(PlainBlock, BlockSize);
            if (got == 0) return;
            InflateBlock(PlainBlock, got);
        } else {
            char* room = Destination.Room(BlockSize, Cipher.RecvState() != TCipherObject::rsPlain);
            if (room == nullptr) {
                Result = drWriteFail;
                return;
            }
            const std::size_t got = Cipher.ReadPlain(room, BlockSize);
            if (got == 0) return;
            Destination.Took(got, ReadPosition);
        }
    }
}

// Once the header is dealt with, data that needs no inflating goes from the queue file into the
// destination with no copy on the way: plain data is copied by the kernel, enciphered data is read
// straight into the write-behind buffer and deciphered there. Reads keep to the block grid (the first
// may end a block that the kernel copied part of), so that a failed write is reported at the same
// position as with one block at a time.
void TDecodeChain::DeliverRest(std::int64_t remaining) {
    const bool plain = Cipher.ReceivesPlain();
    if (plain) {
        if (!Destination.Flush(true)) {
            Result = drWriteFail;
            return;
        }
        const std::size_t copied =
            Destination.CopyFrom(Input, Fd, ReadPosition, static_cast<std::size_t>(remaining));
        remaining -= static_cast<std::int64_t>(copied);
    }
    while (remaining > 0) {
        // Plain data is written at once; deciphering overlaps the write of the buffer before.
        char* room = Destination.Room(BlockSize, !plain);
        if (room == nullptr) {
            Result = drWriteFail;
            return;
        }
        const std::size_t toBlockEnd = BlockSize - static_cast<std::size_t>(ReadPosition % BlockSize);
        const std::size_t wholeBlocks = (Destination.Free() - toBlockEnd) / BlockSize * BlockSize;
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(remaining, static_cast<std::int64_t>(toBlockEnd + wholeBlocks)));
        const std::size_t got = ReadAt(room, wanted, ReadPosition);
        Cipher.DecodeInPlace(reinterpret_cast<std::uint8_t*>(room), got);
        for (std::size_t at = 0; at < got;) {
            const std::size_t piece =
                std::min(got - at, BlockSize - static_cast<std::size_t>(ReadPosition % BlockSize));
            at += piece;
            ReadPosition += static_cast<std::int64_t>(piece);
            Destination.Took(piece, ReadPosition);
        }
        remaining = got < wanted ? 0 : remaining - static_cast<std::int64_t>(got);
    }
}

std::size_t TDecodeChain::ReadAt(char* data, std::size_t n, std::int64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = Input.ReadAt(Fd, data + done, n - done, offset + static_cast<std::int64_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) RaiseFileError("Cannot read file", Path, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace qx
