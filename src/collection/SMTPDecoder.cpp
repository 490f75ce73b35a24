/*
 * Feeds a stored message file through the MIME decoder in 64 KiB reads and sends the decoded body
 * of the first octet part into a queue item. The decoder's part callbacks drive the state. Each
 * part header clears the destination. The end of an octet part's header opens the item and points
 * DestStream at WriteAttachment. The end of that part flushes and closes it. Small pieces gather
 * in WriteBuffer until a block would overflow, and DecodeMessage discards the item on any failure
 * or when no boundary closed the part.
 */
#include "collection/SMTPDecoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileDescriptor.h"
#include "queue/QueueGlobal.h"

namespace qx {
namespace {

constexpr std::size_t ReadBlockBytes = 64 * 1024;
constexpr std::size_t WriteBlockBytes = 64 * 1024;

}  // namespace

TSMTPDecoder::TSMTPDecoder(std::string messageFile, std::string siteName)
    : MessageFile(std::move(messageFile)), SiteName(std::move(siteName)) {
    // The callbacks capture this, so the decoder member must not call them once the object is gone
    // or moved, which is why copying is deleted.
    Decoder.OnPartHeaderBegin = [this] { PartHeaderBegin(); };
    Decoder.OnPartHeaderEnd = [this] { PartHeaderEnd(); };
    Decoder.OnPartEnd = [this] { PartEnd(); };
}

// An attachment still held was never committed by the collector: it is discarded with the handle.
TSMTPDecoder::~TSMTPDecoder() = default;

void TSMTPDecoder::DecodeMessage() {
    try {
        TFileDescriptor file(::open(MessageFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) RaiseFileError("Cannot open file", MessageFile, errno);
        std::vector<char> block(ReadBlockBytes);
        for (;;) {
            const ssize_t got = ::read(file.Get(), block.data(), block.size());
            if (got < 0) {
                // A read interrupted by a signal is retried, not treated as a failure.
                if (errno == EINTR) continue;
                RaiseFileError("Cannot read file", MessageFile, errno);
            }
            if (got == 0) break;
            Decoder.Feed(block.data(), static_cast<std::size_t>(got));
        }
        Decoder.Finish();
        // Whatever the last WriteAttachment calls left in WriteBuffer reaches the item here, also
        // when PartEnd never ran for the part.
        FlushAttachment();
    } catch (...) {
        FAttachment.Discard();
        throw;
    }
    FSubject = Decoder.Subject();
    if (FHasAttachment && !AttachmentClosed) {
        // The message was cut short (or its sender never closed the part): the data may be incomplete.
        FDamage = "No boundary closes the attachment";
        FAttachment.Discard();
    }
}

void TSMTPDecoder::PartHeaderBegin() {
    // A new part's header has started: until PartHeaderEnd selects the part, its content goes
    // nowhere.
    Decoder.DestStream = nullptr;
}

void TSMTPDecoder::PartHeaderEnd() {
    // Only the first octet part is taken; a second one, like every other part, is decoded but
    // dropped.
    if (FHasAttachment || Decoder.PartContentType().find("octet") == std::string::npos) return;
    if (Queue == nullptr)
        throw EFileError("Cannot queue the attachment of \"" + MessageFile + "\". There is no queue", 0);
    const std::string name = Decoder.PartFileName();
    FAttachment = Queue->NewItem(SiteName, name.find(".zlib") != std::string::npos);
    FHasAttachment = true;
    FAttachmentName = name;
    Writing = true;
    WriteBuffer.reserve(WriteBlockBytes);
    Decoder.DestStream = [this](const char* data, std::size_t size) { WriteAttachment(data, size); };
}

void TSMTPDecoder::PartEnd() {
    if (!Writing) return;
    FlushAttachment();
    Writing = false;
    AttachmentClosed = true;
    Decoder.DestStream = nullptr;
}

void TSMTPDecoder::WriteAttachment(const char* data, std::size_t size) {
    FAttachmentSize += static_cast<std::int64_t>(size);
    // Example: with 60 KiB buffered, a 10 KiB piece would pass 64 KiB, so the 60 KiB go out first
    // and the piece starts a fresh buffer.
    if (WriteBuffer.size() + size > WriteBlockBytes) FlushAttachment();
    // A piece of a whole block or more skips the buffer, and because the buffer was flushed just
    // before, the bytes stay in order.
    if (size >= WriteBlockBytes) {
        FAttachment.Write(data, size);
    } else {
        WriteBuffer.append(data, size);
    }
}

void TSMTPDecoder::FlushAttachment() {
    if (WriteBuffer.empty()) return;
    FAttachment.Write(WriteBuffer.data(), WriteBuffer.size());
    WriteBuffer.clear();
}

}  // namespace qx
