#pragma once
// The collector's options file beside the program: each value is read once at start and handed to
// the object that uses it, written back only when the operator saves the options, and the two
// numbering counters are kept in it so that numbers survive a restart.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/IniFile.h"

namespace qx {

class TQueue;
class TSiteList;

// What the e-mail listener is told to accept, and its numbering counter. The controller keeps them
// here so that they survive in the options file whether or not a listener runs.
struct TEmailOptions {
    bool Authenticate = false;
    std::string Username = "user";
    std::string Password = "kumquats";
    std::string FromDomain;
    std::string ToAddress;
    std::string ToDomain;
    int Port = 25;
    // A session silent this long (seconds) between commands, or inside a message, is closed; 0 never.
    int IdleTimeout = 300;
    int DataTimeout = 600;
};

// Every value the options dialog shows and edits.
struct TOptionValues {
    std::string QueuePath;
    std::string ArchivePath;
    int ArchiveDays = 7;
    int DeliverDeferMinutes = 5;
    bool DoubleLock = true;
    std::string SyslogClient = "127.0.0.1";
    std::string DialUpEntry = "Tarrowin";
    bool FTPPassive = false;
    int CollectDeferMinutes = 5;
    TEmailOptions Email;
};

// The dialog's limits; a value outside them in the file counts as junk and yields the default.
constexpr int MinArchiveDays = 1, MaxArchiveDays = 365;
constexpr int MinDeferMinutes = 1, MaxDeferMinutes = 10080;
constexpr int MinPort = 1, MaxPort = 65535;
constexpr int MinSessionTimeout = 0, MaxSessionTimeout = 86400;

constexpr std::int64_t QueueIDFallback = 400000000001;
constexpr std::int64_t EmailIDFallback = 100000000001;

// "$" and 16 upper-case hexadecimal digits.
std::string FormatCounter(std::int64_t value);
// Decimal, or hexadecimal after "$" (or "0x"); nothing when the text is not a 64-bit integer or is
// negative.
std::optional<std::int64_t> ParseCounter(const std::string& text);

class TOptionsStore {
public:
    // The holders outlive the store. The log handler is reached through the process-wide one.
    TOptionsStore(const std::string& fileName, TQueue& queue, TSiteList& sites, TEmailOptions& email,
                  std::atomic<std::int64_t>& emailID);

    void LoadOptions();
    void SaveOptions();
    void LoadCounters();
    void SaveCounters();
    // Creates the queue and archive directories with their parents; failures are left to the queue.
    void EnsureDirectories();

    // The live values, for the options dialog.
    TOptionValues CurrentValues();
    // The dialog was saved: applies the values in order (delivery restarts), then writes the file and
    // ensures the directories.
    void Apply(const TOptionValues& values);

    const std::string& FileName() const { return Ini.FileName(); }

private:
    int ReadBounded(const std::string& section, const std::string& key, int fallback, int low, int high);

    TIniFile Ini;
    TQueue& Queue;
    TSiteList& Sites;
    TEmailOptions& Email;
    std::atomic<std::int64_t>& EmailID;
};

}  // namespace qx
