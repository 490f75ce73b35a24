/*
 * Size lookup reporting absence as -1, a byte replacement that makes names usable in file names,
 * and IPv4 resolution handed to the platform.
 */
#include "logging/uUtility.h"

#include <sys/stat.h>

#include "platform/Network.h"

namespace qx {

std::int64_t GetFileSize(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, and a directory answers -1 just as a missing path does.
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

std::string SafeFileName(const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '=': case '>': case '?': case '\\': case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return safe;
}

std::string ResolveHost(const std::string& host) { return ResolveIPv4(host); }

}  // namespace qx
