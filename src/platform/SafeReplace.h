#pragma once
// Replacing a file so that readers and a crash see either the old file or the complete new one: the
// new content goes to a temporary file beside the target, which is synced and renamed over it. The
// target's mode and owner carry over; a file made new gets the mode its caller asks for, less the umask
// unless the caller says otherwise.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace qx {

enum class TUmask { Applies, Ignored };

// One replacement in progress. The temporary file is created exclusively under a fresh name, so a
// name planted in the directory (a symbolic link above all) is never written through: another name is
// tried. Until Commit the target is untouched; a replacement dropped without Commit removes its
// temporary file. Failures raise EFileError as "<action> "<path>". <reason>".
class TFileReplacement {
public:
    // A symbolic link at path is followed: the file it names is the one replaced.
    TFileReplacement(const std::string& path, mode_t newFileMode, std::string action,
                     TUmask umask = TUmask::Applies);
    ~TFileReplacement();
    TFileReplacement(const TFileReplacement&) = delete;
    TFileReplacement& operator=(const TFileReplacement&) = delete;

    // The temporary file, open for writing, for a writer of its own.
    int Descriptor() const { return Temporary.Get(); }
    void Write(std::string_view data);
    // Syncs the new content and renames it over the target.
    void Commit();
    // Puts the new file in place only when the target does not exist yet; EEXIST otherwise.
    void CommitAsNew();

private:
    void Seal();
    [[noreturn]] void Fail(int error);

    std::string Path;  // as the caller named it, for messages
    std::string Target;
    std::string Directory;
    std::string TemporaryPath;
    TFileDescriptor Temporary;
    mode_t NewFileMode;  // the umask already taken off where it applies
    std::string Action;
};

// The whole of content as the new file at path.
void ReplaceFile(const std::string& path, std::string_view content, mode_t newFileMode,
                 const std::string& action, TUmask umask = TUmask::Applies);

// Test seam: the names tried for the temporary file of target, attempt 0, 1, ... Null restores the
// unpredictable names.
using TTemporaryNameSource = std::string (*)(const std::string& target, unsigned attempt);
void SetTemporaryNameSource(TTemporaryNameSource source);

}  // namespace qx
