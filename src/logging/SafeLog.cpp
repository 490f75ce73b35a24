/*
 * Keeps logging from throwing: the Safely wrappers turn any exception into a ReportFailure, which
 * prints to standard error but skips a cause already printed within the last minute.
 */
#include "logging/SafeLog.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "logging/uLogHandler.h"

namespace qx {
namespace {

constexpr auto ReportInterval = std::chrono::minutes(1);
// Causes carry file names and host names; a bound keeps a stream of distinct ones from growing the map.
constexpr std::size_t MaxCausesKept = 256;

std::mutex ReportLock;
std::map<std::string, std::chrono::steady_clock::time_point> LastReported;

}  // namespace

std::string DescribeCurrentException() {
    try {
        // Rethrows the exception being handled so its message can be read by type.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void ReportFailure(const std::string& what, const std::string& cause) noexcept {
    try {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> hold(ReportLock);
            const auto last = LastReported.find(cause);
            // A cause printed 30 seconds ago is skipped; one printed 61 seconds ago prints again.
            if (last != LastReported.end() && now - last->second < ReportInterval) return;
            // At 256 causes the whole record is dropped, so each may print once more.
            if (LastReported.size() >= MaxCausesKept) LastReported.clear();
            LastReported[cause] = now;
        }
        // Printed after the lock is released.
        std::fprintf(stderr, "QXCollector: %s: %s\n", what.c_str(), cause.c_str());
        std::fflush(stderr);
    } catch (...) {
        // Out of memory: there is nothing left to report with.
    }
}

void LogEventSafely(const std::string& name, bool isError, char origin, const std::string& deviceOrDestination,
                    std::int64_t size, const std::string& message) noexcept {
    try {
        LogEvent(name, isError, origin, deviceOrDestination, size, message);
    } catch (...) {
        ReportFailure("log line lost", DescribeCurrentException());
    }
}

void LogEmailSafely(const std::string& siteName, const std::string& storedFileName) noexcept {
    try {
        LogEmail(siteName, storedFileName);
    } catch (...) {
        ReportFailure("log line lost", DescribeCurrentException());
    }
}

}  // namespace qx
