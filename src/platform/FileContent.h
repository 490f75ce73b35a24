#pragma once
// Whole-file reads, complete writes and durable directory entries: the small file steps that the
// options file, the service unit and the queue share.

#include <string>
#include <string_view>

namespace qx {

enum class TReadResult { Read, Missing, Failed };

// The whole file into content; on Missing or Failed, error holds the errno (a directory fails).
TReadResult ReadWholeFile(const std::string& path, std::string& content, int& error);
// Writes all of data, retrying short writes; false with errno set when a write fails.
bool WriteAll(int fd, std::string_view data);
// A new or renamed entry survives a crash only once its directory is on disk. Raises EFileError.
void SyncDirectory(const std::string& path);

}  // namespace qx
