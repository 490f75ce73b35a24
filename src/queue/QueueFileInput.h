#pragma once
// The reading step of delivery: how a queue file's bytes are fetched. Delivery uses the system calls;
// a test puts in its own to make a read fail part-way through a file, which no disk does on demand.
// It is called once per read (up to 1 MB), so the indirection costs nothing that shows.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qx {

class TQueueFileInput {
  public:
    virtual ~TQueueFileInput() = default;

    // As pread: the bytes read, 0 at the end of the file, -1 with errno set.
    virtual ssize_t ReadAt(int fd, void* data, std::size_t n, std::int64_t offset);
    // As copy_file_range from fd at offset to out at out's file position: the bytes copied, 0 at the
    // end of the file, -1 with errno set (also where the kernel cannot copy between these files).
    virtual ssize_t CopyAt(int fd, std::int64_t offset, int out, std::size_t n);

    // The system calls themselves.
    static TQueueFileInput& System();
};

}  // namespace qx
