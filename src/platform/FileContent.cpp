/*
 * Wraps three POSIX file steps in loops that absorb interrupted calls: one read tells a missing
 * file apart from a failed one, one write keeps going until every byte is out, and one fsyncs a
 * directory so entries created or renamed in it persist.
 */
#include "platform/FileContent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Exceptions.h"
#include "platform/FileDescriptor.h"

namespace qx {

TReadResult ReadWholeFile(const std::string& path, std::string& content, int& error) {
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        error = errno;
        // Only ENOENT counts as Missing, so a caller can start from empty content and still stop
        // on any other error.
        return error == ENOENT ? TReadResult::Missing : TReadResult::Failed;
    }
    content.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            return TReadResult::Failed;
        }
    }
    return TReadResult::Read;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write is dropped from the view and the loop writes the rest: 10000 bytes may go
        // out as 8192, then 1808.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void SyncDirectory(const std::string& path) {
    const TFileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) RaiseFileError("Cannot open directory", path, errno);
    if (::fsync(directory.Get()) != 0) RaiseFileError("Cannot write directory", path, errno);
}

}  // namespace qx
