/*
 * Finds the running program's own path through /proc/self/exe and derives related paths from it:
 * its directory, the same name with another extension, and a path with a trailing slash.
 */
#include "platform/ProgramPath.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

#include "platform/Exceptions.h"

namespace qx {

std::string ProgramPath() {
    std::string path(PATH_MAX, '\0');
    // readlink writes no terminating NUL; the resize below cuts the buffer to the n bytes it
    // returned.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) RaiseFileError("Cannot read program path", "/proc/self/exe", errno);
    path.resize(static_cast<std::size_t>(n));
    return path;
}

std::string ProgramDir() {
    const std::string path = ProgramPath();
    // The "+ 1" keeps the final slash; if there is no slash, npos + 1 wraps to 0 and the result is
    // empty.
    return path.substr(0, path.rfind('/') + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    // A dot in a directory name or at the start of the name does not count: "/a.b/c" becomes
    // "/a.b/c.ini", and ".rc" becomes ".rc.ini".
    if (dot == std::string::npos || dot <= nameStart) return path + ext;
    return path.substr(0, dot) + ext;
}

std::string ProgramPathWithExt(const std::string& ext) { return ChangeFileExt(ProgramPath(), ext); }

std::string IncludeTrailingSlash(const std::string& path) {
    if (path.empty() || path.back() == '/') return path;
    return path + '/';
}

}  // namespace qx
