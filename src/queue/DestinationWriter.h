#pragma once
// A site's destination file while a pass appends queue files to it, with a write-behind buffer. A full
// buffer of a file that needs work (deciphering, inflating) is written on a thread of its own while the
// next one fills, so that the work goes on meanwhile; a buffer of plain data is written at once, as
// there is nothing to overlap. Only the writer touches the file while a write is under way; everything
// else waits for it first (Flush, Reset). The output of each block is marked with the read position of
// that block, so that a write that fails names the first block whose output did not reach the file in
// full, as if every block had been written on its own.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"

namespace qx {

class TQueueFileInput;

class TDestinationWriter {
  public:
    // Each of the two buffers; data that needs no inflating is read straight into it.
    static constexpr std::size_t BufferSize = 1024 * 1024;

    explicit TDestinationWriter(std::string path);
    // An open file, for a caller that made it itself.
    TDestinationWriter(std::string path, TFileDescriptor file);
    ~TDestinationWriter();
    TDestinationWriter(const TDestinationWriter&) = delete;
    TDestinationWriter& operator=(const TDestinationWriter&) = delete;

    // Makes the missing directories, then opens the file at its end denying other writers (existing)
    // or creates it new, exclusively. Raises Exception when it cannot.
    void Open(bool existing);
    const std::string& Path() const { return FilePath; }

    // Where the next queue file's data starts; the buffer starts empty. Raises when the position is
    // not to be had.
    std::int64_t BeginFile();
    // Room for n more bytes at the end of the buffer, writing out a full buffer first (in the
    // background or here); nullptr when a write came back short. Free() may then offer more.
    char* Room(std::size_t n, bool background) {
        if (Free() < n && !Flush(!background)) return nullptr;
        return Filling.Data.get() + Filling.Used;
    }
    std::size_t Free() const { return BufferSize - Filling.Used; }
    // n bytes were placed at Room; position is the read position after the block they came from.
    void Took(std::size_t n, std::int64_t position) {
        if (n == 0) return;
        Filling.Used += n;
        std::vector<Mark>& marks = Filling.Marks;
        if (!marks.empty() && marks.back().Position == position)
            marks.back().End = Filling.Used;
        else
            marks.push_back({Filling.Used, position});
    }
    // Writes out what has been filled: in the background, or here and now, after which the file is
    // idle. False when this or an earlier write came back short; FailedPosition then tells where.
    bool Flush(bool here);
    // Lets the kernel copy up to count bytes of in from offset to the end of the written data, once
    // the buffer has been written out (Flush here). Returns how many it copied and moves offset on; it
    // stops early where the file ends, or where the kernel cannot or will not copy (no support for
    // these files, a full disk): reads and writes then go on from there and meet the failure, if it
    // is one, as they would have without the kernel's help.
    std::size_t CopyFrom(TQueueFileInput& input, int in, std::int64_t& offset, std::size_t count);
    std::int64_t FailedPosition();
    // Makes what was written durable; false when the file system could not.
    bool Sync();
    // Removes everything written since start: the file is cut back to it, or deleted when start is 0
    // (a file made for this delivery, or found empty, does not stay behind empty).
    void CutBack(std::int64_t start);
    // Deletes the file when nothing was written to it.
    void DeleteIfEmpty();
    void Close();

  private:
    struct Mark {
        std::size_t End;        // of the block's output in the buffer
        std::int64_t Position;  // read position in the queue file after that block
    };
    struct Chunk {
        std::unique_ptr<char[]> Data{new char[BufferSize]};
        std::size_t Used = 0;
        std::vector<Mark> Marks;
        void Clear() {
            Used = 0;
            Marks.clear();
        }
    };

    // Drops what has not been written; the next file starts afresh.
    void Reset();
    void Run();
    bool Write(Chunk& chunk, std::int64_t& failedAt);
    void StartWriteback(off_t start, std::size_t written);

    std::string FilePath;
    TFileDescriptor File;
    Chunk Filling, Writing;
    std::thread Writer;
    std::mutex Lock;  // guards Busy, Stopping, Failed and FailedAt; Writing belongs to whoever writes
    std::condition_variable Changed;
    bool Busy = false;  // Writing is being written by the writer
    bool Stopping = false;
    bool Failed = false;
    std::int64_t FailedAt = -1;
    off_t WritebackFrom = -1;  // where the data not yet handed to the disk begins; whoever writes owns it
};

}  // namespace qx
