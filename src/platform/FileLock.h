#pragma once
// Windows sharing modes as advisory flock locks that never wait: "deny writers" is a shared lock,
// "exclusive" an exclusive one. A lock that cannot be had right now is the busy case.

#include <string>

namespace qx {

enum class FileShare { DenyWrite, Exclusive };

// Takes the lock without waiting; false when another holder has it.
bool TryLockFile(int fd, FileShare share);

// Opens path with open(2) flags and takes the lock. Raises EFileError (nothing stays open) on failure;
// a busy lock reports EWOULDBLOCK as "in use by another process". The lock is not taken before a
// truncating open would empty the file: pass O_TRUNC and it is applied only after the lock is held.
int OpenLocked(const std::string& path, int flags, FileShare share, const std::string& action);

}  // namespace qx
