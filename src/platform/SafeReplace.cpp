#include "platform/SafeReplace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/Exceptions.h"
#include "platform/FileContent.h"

namespace qx {
namespace {

constexpr unsigned MaxNameAttempts = 100;

std::atomic<TTemporaryNameSource> NameSource{nullptr};

// A name nobody can guess ahead: a planted file at it is possible, but only by chance.
std::string RandomTemporaryName(const std::string& target, unsigned) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        static std::atomic<std::uint64_t> counter{0};
        random = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter++ ^
                 reinterpret_cast<std::uintptr_t>(&random);
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random));
    return dir + "/." + base + ".tmp-" + suffix;
}

// The file a replacement must replace: the target of a symbolic link rather than the link.
std::string ResolvedTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* resolved = ::realpath(path.c_str(), nullptr)) {
            std::string target(resolved);
            std::free(resolved);
            return target;
        }
    }
    return path;
}

// The process's umask, read without changing it (umask(2) can only set it, for every thread at once).
mode_t CurrentUmask() {
    std::string status;
    int error = 0;
    if (ReadWholeFile("/proc/self/status", status, error) == TReadResult::Read) {
        const std::size_t at = status.find("\nUmask:");
        if (at != std::string::npos)
            return static_cast<mode_t>(std::strtoul(status.c_str() + at + 7, nullptr, 8));
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void SetTemporaryNameSource(TTemporaryNameSource source) {
    NameSource = source;
}

TFileReplacement::TFileReplacement(const std::string& path, mode_t newFileMode, std::string action,
                                   TUmask umask)
    : Path(path),
      Target(ResolvedTarget(path)),
      Directory(DirectoryOf(Target)),
      NewFileMode(umask == TUmask::Applies ? newFileMode & ~CurrentUmask() : newFileMode),
      Action(std::move(action)) {
    const TTemporaryNameSource source = NameSource.load();
    for (unsigned attempt = 0;; ++attempt) {
        TemporaryPath = (source != nullptr ? source : RandomTemporaryName)(Target, attempt);
        // O_EXCL never follows a link at the name, O_NOFOLLOW says so once more; 0600 until the
        // content is complete and given its final mode.
        Temporary.Reset(
            ::open(TemporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (Temporary) return;
        const int error = errno;
        if (error != EEXIST || attempt + 1 >= MaxNameAttempts) {
            TemporaryPath.clear();
            RaiseFileError(Action, Path, error);
        }
    }
}

TFileReplacement::~TFileReplacement() {
    Temporary.Reset();
    if (!TemporaryPath.empty()) ::unlink(TemporaryPath.c_str());
}

void TFileReplacement::Fail(int error) {
    Temporary.Reset();
    if (!TemporaryPath.empty()) ::unlink(TemporaryPath.c_str());
    TemporaryPath.clear();
    RaiseFileError(Action, Path, error);
}

void TFileReplacement::Write(std::string_view data) {
    if (!WriteAll(Temporary.Get(), data)) Fail(errno);
}

// The final mode and owner, then the content on disk and the descriptor closed.
void TFileReplacement::Seal() {
    struct stat original {};
    if (::stat(Target.c_str(), &original) == 0) {
        if (::fchmod(Temporary.Get(), original.st_mode & 07777) != 0) Fail(errno);
        // Only root can give the file back to another owner; anyone else owns what they replace.
        if (original.st_uid != ::geteuid() || original.st_gid != ::getegid()) {
            (void)::fchown(Temporary.Get(), original.st_uid, original.st_gid);
        }
    } else if (::fchmod(Temporary.Get(), NewFileMode) != 0) {
        Fail(errno);
    }
    if (::fsync(Temporary.Get()) != 0) Fail(errno);
    // Delayed write-back errors surface at close.
    if (const int error = Temporary.Close(); error != 0) Fail(error);
}

void TFileReplacement::Commit() {
    Seal();
    if (::rename(TemporaryPath.c_str(), Target.c_str()) != 0) Fail(errno);
    TemporaryPath.clear();
    // The new file is in place either way; a directory that cannot be synced only weakens crash safety.
    try {
        SyncDirectory(Directory);
    } catch (const Exception&) {
    }
}

void TFileReplacement::CommitAsNew() {
    Seal();
    if (::renameat2(AT_FDCWD, TemporaryPath.c_str(), AT_FDCWD, Target.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without RENAME_NOREPLACE: link() refuses to replace too.
        if (errno != EINVAL || ::link(TemporaryPath.c_str(), Target.c_str()) != 0) Fail(errno);
        ::unlink(TemporaryPath.c_str());
    }
    TemporaryPath.clear();
    try {
        SyncDirectory(Directory);
    } catch (const Exception&) {
    }
}

void ReplaceFile(const std::string& path, std::string_view content, mode_t newFileMode,
                 const std::string& action, TUmask umask) {
    TFileReplacement replacement(path, newFileMode, action, umask);
    replacement.Write(content);
    replacement.Commit();
}

}  // namespace qx
