#pragma once
// One queue file on its way into the destination: read (through the reading step), passed through the
// link cipher in the delivery role (a header must prove the key, plain data passes unchanged),
// inflated when the file is compressed, and handed to the destination writer block by block, each
// block marked with its read position. Data moves in blocks of 8192 bytes, so that a failure is
// reported at the same position however the reads and writes were grouped.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "proxylink/uCipherObject.h"

namespace qx {

class TDestinationWriter;
class TQueueFileInput;

// The results of delivering one queue file.
enum DeliverResult : int {
    drCopied = 0,
    drVanished = 1,
    drKeyFail = -2,
    drWriteFail = -3,
    drInflateFail = -4,
    drTruncated = -5,
};

class TDecodeChain {
  public:
    static constexpr std::size_t BlockSize = 8192;  // the unit of reading, deciphering and inflating

    // The queue file is open as fd (for reading, size bytes long); path names it in errors.
    TDecodeChain(TQueueFileInput& input, int fd, std::string path, std::int64_t size, bool compressed,
                 const std::string& key, TDestinationWriter& destination);
    ~TDecodeChain();
    TDecodeChain(const TDecodeChain&) = delete;
    TDecodeChain& operator=(const TDecodeChain&) = delete;

    // Takes the whole file through: drCopied, or the first failure (drKeyFail, drWriteFail,
    // drInflateFail, drTruncated). Output may still be buffered in the destination. A read error
    // raises an exception.
    int Run();
    // The read position reached: the end of the block being worked on, where a failure is reported.
    std::int64_t Position() const { return ReadPosition; }

  private:
    class TReader;

    bool CipherFailed() const;
    // Inflates one block of plain bytes into the destination, 8192 bytes of output at a time.
    void InflateBlock(const char* data, std::size_t count);
    // Moves the deciphered bytes on: straight into the destination, or through inflate.
    void Drain();
    void DeliverRest(std::int64_t remaining);
    // Reads n bytes at offset, fewer only at the end of the file.
    std::size_t ReadAt(char* data, std::size_t n, std::int64_t offset);

    TQueueFileInput& Input;
    const int Fd;
    const std::string Path;
    const std::int64_t Size;
    const bool Compressed;
    TDestinationWriter& Destination;
    std::unique_ptr<TReader> Reader;
    TCipherObject Cipher;
    z_stream Zip{};
    bool ZipReady = false;
    bool StreamEnded = false;
    int Result = drCopied;
    std::int64_t ReadPosition = 0;
    char PlainBlock[BlockSize];
};

}  // namespace qx
