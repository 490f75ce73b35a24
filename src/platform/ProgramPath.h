#pragma once
// Where the running program lives: options, sites and default folders sit beside it.

#include <string>

namespace qx {

// Absolute path of the running program file (/proc/self/exe).
std::string ProgramPath();
// Its directory, with a trailing "/".
std::string ProgramDir();
// path with the extension of its last component replaced by ext (".ini"), added when there is none.
std::string ChangeFileExt(const std::string& path, const std::string& ext);
// ChangeFileExt(ProgramPath(), ext).
std::string ProgramPathWithExt(const std::string& ext);
// path with a trailing "/" unless it already has one or is empty.
std::string IncludeTrailingSlash(const std::string& path);

}  // namespace qx
