#pragma once
// Small file and host helpers shared by the queue, the delivery thread and the mail listener.

#include <cstdint>
#include <string>

namespace qx {

// Size of the file under path; -1 when nothing is there or it is a directory.
std::int64_t GetFileSize(const std::string& path);
// Replaces " * / : < = > ? \ | by "_"; every other byte stays, control and 8-bit ones included.
// "=" is replaced so that it can separate the parts of a queue file name.
std::string SafeFileName(const std::string& name);
// First IPv4 address of host in dotted form; empty when it does not resolve.
std::string ResolveHost(const std::string& host);

}  // namespace qx
