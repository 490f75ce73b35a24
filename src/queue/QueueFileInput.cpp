/*
 * Delivery's default reading step: positioned reads with pread and kernel copies with
 * copy_file_range, neither of which moves fd's own position; System hands out one shared instance.
 */
#include "queue/QueueFileInput.h"

#include <fcntl.h>
#include <unistd.h>

namespace qx {

ssize_t TQueueFileInput::ReadAt(int fd, void* data, std::size_t n, std::int64_t offset) {
    return ::pread(fd, data, n, static_cast<off_t>(offset));
}

ssize_t TQueueFileInput::CopyAt(int fd, std::int64_t offset, int out, std::size_t n) {
    loff_t from = static_cast<loff_t>(offset);
    return ::copy_file_range(fd, &from, out, nullptr, n, 0);
}

TQueueFileInput& TQueueFileInput::System() {
    static TQueueFileInput input;
    return input;
}

}  // namespace qx
