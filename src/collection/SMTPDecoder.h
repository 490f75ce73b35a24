#pragma once
// Reads a stored e-mail as a MIME message and writes the data file its buffer attached (the first
// part whose content type contains "octet") straight into a new queue item for the sending site.
// The message is read in pieces; neither it nor the attachment is ever held whole in memory.

#include <cstdint>
#include <string>

#include "collection/MimeDec.h"
#include "queue/uQueue.h"

namespace qx {

class TSMTPDecoder {
public:
    // The queue item goes to the process-wide queue (queue/QueueGlobal.h).
    TSMTPDecoder(std::string messageFile, std::string siteName);
    ~TSMTPDecoder();
    TSMTPDecoder(const TSMTPDecoder&) = delete;
    TSMTPDecoder& operator=(const TSMTPDecoder&) = delete;

    // Decodes the whole stored message. Raises EFileError when the file cannot be read or the queue
    // item cannot be made or written (the item is then discarded). An attachment that no boundary
    // closes is damaged: its item is discarded and Damage says why; nothing is raised for it.
    void DecodeMessage();

    // The message's Subject, as written (not decoded).
    const std::string& Subject() const { return FSubject; }
    // The file name of the selected part; empty when there is none.
    const std::string& AttachmentName() const { return FAttachmentName; }
    // Whether an octet part was found (its item may be empty, or discarded as damaged).
    bool HasAttachment() const { return FHasAttachment; }
    // The decoded bytes written to the attachment.
    std::int64_t AttachmentSize() const { return FAttachmentSize; }
    // Why the attachment was discarded; empty when it was not.
    const std::string& Damage() const { return FDamage; }
    // The queue item holding the attachment. The caller commits it when the message is safe; an item
    // left here is discarded with the decoder.
    TQueueItem& Attachment() { return FAttachment; }

    const std::string MessageFile;
    const std::string SiteName;

private:
    void PartHeaderBegin();
    void PartHeaderEnd();
    void PartEnd();
    void WriteAttachment(const char* data, std::size_t size);
    void FlushAttachment();

    TMimeDecode Decoder;
    bool Writing = false;           // the attachment's part is being decoded
    bool AttachmentClosed = false;  // a boundary ended the attachment's part
    std::string WriteBuffer;        // decoded bytes gathered into blocks for the queue file
    std::string FSubject;
    std::string FAttachmentName;
    bool FHasAttachment = false;
    std::int64_t FAttachmentSize = 0;
    std::string FDamage;
    TQueueItem FAttachment;
};

}  // namespace qx
