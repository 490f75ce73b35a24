#pragma once
// Logging for worker threads, whose clean-up must run whatever happens: these calls never raise. A
// line that cannot be logged is reported on standard error (the journal under systemd), at most once
// a minute for each cause, so a log that stays broken does not flood it.

#include <cstdint>
#include <string>

namespace qx {

void LogEventSafely(const std::string& name, bool isError, char origin, const std::string& deviceOrDestination,
                    std::int64_t size, const std::string& message) noexcept;
void LogEmailSafely(const std::string& siteName, const std::string& storedFileName) noexcept;

// Writes "QXCollector: <what>: <cause>" to standard error unless the same cause was reported less
// than a minute ago. For failures that have nowhere else to go.
void ReportFailure(const std::string& what, const std::string& cause) noexcept;
// The message of the exception being handled; only inside a catch block.
std::string DescribeCurrentException();

}  // namespace qx
