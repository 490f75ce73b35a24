#pragma once
// The daily CSV log, with a copy of every line sent to a syslog receiver. Any thread logs through
// LogEvent and LogEmail; the one handler is created and released by the controller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DateTime.h"
#include "platform/Network.h"
#include "sites/uCSV.h"

namespace qx {

constexpr int SyslogFacility = 3;  // system daemons
constexpr int SyslogSeverityError = 3;
constexpr int SyslogSeverityInfo = 6;
constexpr int SyslogMaxDatagram = 1024;
constexpr double LogFileHoldSeconds = 10;
// A syslog host that did not resolve, or a send that failed, is looked up again at most this often.
constexpr std::chrono::seconds SyslogLookupInterval{60};

// The host lookup and the clock of its retries; seams for tests.
using TSyslogLookup = std::function<std::optional<in_addr>(const std::string& host)>;
using TSyslogClock = std::function<std::chrono::steady_clock::time_point()>;

// A lookup of the syslog host that one logger has taken on; it runs outside every logging lock.
struct TSyslogLookupTicket {
    std::string Host;
    TSyslogLookup Lookup;
};

// Syslog copies never raise: the host is looked up when it is set and again, at most once a
// SyslogLookupInterval, after it did not resolve or a send failed. Lines logged while no address is
// known get no copy. File errors do raise.
class TLogHandler {
public:
    explicit TLogHandler(const std::string& logPath);
    TLogHandler(const std::string& logPath, TSyslogLookup lookup, TSyslogClock clock);
    ~TLogHandler();
    TLogHandler(const TLogHandler&) = delete;
    TLogHandler& operator=(const TLogHandler&) = delete;

    // Closes the file after it has been open 10 seconds, or when the day has changed.
    void CheckRoll();
    void CheckRoll(TDateTime now);
    void WriteLine(const std::string& name, bool isError, char origin, const std::string& deviceOrDestination,
                   std::int64_t size, const std::string& message);
    void WriteEmailLine(const std::string& siteName, const std::string& storedFileName);
    void SetLogPath(const std::string& directory);
    std::string LogPath();
    std::string SyslogHost();
    // Looks the host up at once (waiting on DNS, but not holding the handler's lock).
    void SetSyslogHost(const std::string& host);
    // The host with its address looked up already (none: it did not resolve, and is tried again).
    void SetSyslogHost(const std::string& host, std::optional<in_addr> address);
    // A lookup that is due, taken on by the caller, who runs it with no lock held and hands the
    // result to FinishSyslogLookup; none when no lookup is due or another logger runs it.
    std::optional<TSyslogLookupTicket> TakeSyslogLookup();
    void FinishSyslogLookup(const std::string& host, std::optional<in_addr> address);
    // The receiver's UDP port: 514, other ports for tests and unprivileged receivers.
    void SetSyslogPort(int port);
    bool IsOpen();

    // "<PRI>Mmm dd hh:nn:ss host text", cut to 1024 bytes.
    static std::string SyslogDatagram(int severity, TDateTime stamp, const std::string& host,
                                      const std::string& text);

private:
    void OpenLogFile(TDateTime now);
    void CloseLogFile();
    void SendSyslog(int severity, const std::string& text);

    std::mutex Lock;
    TUdpSender Sender;
    TSyslogLookup Lookup;
    TSyslogClock Clock;
    std::string Host = "127.0.0.1";
    int Port = 514;
    std::optional<in_addr> Address;  // of Host, as last looked up
    bool LookupWanted = false;       // the host did not resolve or a send failed
    bool LookupTaken = false;        // a logger runs it
    std::chrono::steady_clock::time_point NextLookup{};
    std::string LocalAddress;  // the host field, taken once
    std::string Path;
    TDateTime OpenedAt = 0;
    TCSVFile LogFile;
};

// The process-wide handler. Installing replaces (and releases) any previous one; releasing waits
// for loggers that are using it, and later lines are skipped.
void InstallLogHandler(std::unique_ptr<TLogHandler> handler);
void ReleaseLogHandler();
// Runs action with the handler under the guard that keeps it alive; false when there is none.
bool WithLogHandler(const std::function<void(TLogHandler&)>& action);
// Sets the process-wide handler's syslog host, looking it up before the guard is taken, so that
// loggers never wait on DNS.
void SetSyslogHostOfHandler(const std::string& host);

// A CR in the message becomes a blank and an LF disappears; the other fields go as they are.
void LogEvent(const std::string& name, bool isError, char origin, const std::string& deviceOrDestination,
              std::int64_t size, const std::string& message);
void LogEmail(const std::string& siteName, const std::string& storedFileName);

}  // namespace qx
