/*
 * Builds EFileError messages and takes flock locks without waiting. OpenLocked holds the
 * descriptor in a TFileDescriptor until every step has passed, so any raise closes it first.
 */
#include "platform/FileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/FileDescriptor.h"

namespace qx {

void RaiseFileError(const std::string& action, const std::string& path, int errorCode) {
    // A non-blocking flock reports EWOULDBLOCK when another process holds the lock, so that case
    // gets the busy wording.
    std::string reason = errorCode == EWOULDBLOCK ? "The file is in use by another process"
                                                  : std::strerror(errorCode);
    throw EFileError(action + " \"" + path + "\". " + reason, errorCode);
}

bool TryLockFile(int fd, FileShare share) {
    const int operation = (share == FileShare::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int OpenLocked(const std::string& path, int flags, FileShare share, const std::string& action) {
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_TRUNC is held back and done by ftruncate after the lock, so a file locked elsewhere is not
    // emptied.
    TFileDescriptor file(::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC, 0666));
    if (!file) RaiseFileError(action, path, errno);
    if (!TryLockFile(file.Get(), share)) RaiseFileError(action, path, errno);
    if (truncate && ::ftruncate(file.Get(), 0) != 0) RaiseFileError(action, path, errno);
    return file.Release();
}

}  // namespace qx
