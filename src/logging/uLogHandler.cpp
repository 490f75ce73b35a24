/*
 * Writes the collector's log: a TLogHandler appends each event as a record to a daily file under
 * its path and sends a copy as a syslog datagram, and the single installed handler is reached
 * through LogEvent, LogEmail and WithLogHandler. HandlerGuard keeps the installed handler alive
 * while a logger uses it; each handler's own Lock serialises its file, syslog settings and lookup
 * state. Resolving the syslog host is the slow step, so a handler gives out at most one lookup
 * ticket at a time, the logger resolves it after releasing HandlerGuard, and RunSyslogLookup
 * applies the result only if the handler of that generation is still installed.
 */
#include "logging/uLogHandler.h"

#include <cstdio>

#include "platform/ProgramPath.h"

namespace qx {
namespace {

// Held by a logger for as long as it uses the handler, and by its release. Loggers are serialised by
// the handler's own lock anyway, and a plain mutex cannot starve the release as a reader-preferring
// shared lock would under steady logging.
std::mutex HandlerGuard;
TLogHandler* Handler = nullptr;
// Tells a finished lookup whether the handler it was taken from is still the installed one.
std::uint64_t HandlerGeneration = 0;

// Runs a lookup taken from the handler of that generation, outside HandlerGuard, so that a DNS
// outage stalls only the one logger that found the lookup due.
void RunSyslogLookup(const std::optional<TSyslogLookupTicket>& ticket, std::uint64_t generation) {
    // The lookup runs with no lock held; only its result is applied under HandlerGuard, and
    // dropped if another handler was installed meanwhile.
    if (!ticket) return;
    const std::optional<in_addr> address = ticket->Lookup(ticket->Host);
    std::lock_guard<std::mutex> hold(HandlerGuard);
    if (Handler != nullptr && HandlerGeneration == generation) {
        Handler->FinishSyslogLookup(ticket->Host, address);
    }
}

}  // namespace

TLogHandler::TLogHandler(const std::string& logPath)
    : TLogHandler(logPath, LookupIPv4, [] { return std::chrono::steady_clock::now(); }) {}

TLogHandler::TLogHandler(const std::string& logPath, TSyslogLookup lookup, TSyslogClock clock)
    : Lookup(std::move(lookup)), Clock(std::move(clock)), LocalAddress(LocalIPv4Address()), Path(logPath) {
    // The first lookup blocks the constructor; if it fails, LookupWanted lets a logger retry it
    // later.
    Address = Lookup(Host);
    LookupWanted = !Address;
    // The column order must match the order WriteLine writes its fields.
    LogFile.Schema.AddDateTime("Date");
    LogFile.Schema.AddString("Name");
    LogFile.Schema.AddString("Error");
    LogFile.Schema.AddString("Origin");
    LogFile.Schema.AddString("Device/Destination");
    LogFile.Schema.AddInteger("Size");
    LogFile.Schema.AddString("Message");
}

TLogHandler::~TLogHandler() {
    std::lock_guard<std::mutex> hold(Lock);
    try {
        CloseLogFile();
    } catch (...) {
        // Nothing is left to report a failed close to.
    }
}

void TLogHandler::OpenLogFile(TDateTime now) {
    // Already open means nothing to do; otherwise the file is named after the day of now, in
    // yyyy-mm-dd form.
    if (LogFile.Writing) return;
    const std::string name = IncludeTrailingSlash(Path) + FormatDateTime("yyyy-mm-dd", now) + ".log";
    LogFile.OpenWrite(name, true);
    OpenedAt = now;
}

void TLogHandler::CloseLogFile() {
    OpenedAt = 0;
    if (LogFile.Writing) LogFile.CloseWrite();
}

void TLogHandler::CheckRoll() { CheckRoll(Now()); }

void TLogHandler::CheckRoll(TDateTime now) {
    std::lock_guard<std::mutex> hold(Lock);
    if (!LogFile.Writing) return;
    // Closing is enough: the next WriteLine opens the file again, under the current date's name
    // once the day has changed.
    if (now > OpenedAt + LogFileHoldSeconds / SecsPerDay || DateOf(now) != DateOf(OpenedAt)) CloseLogFile();
}

void TLogHandler::WriteLine(const std::string& name, bool isError, char origin,
                            const std::string& deviceOrDestination, std::int64_t size,
                            const std::string& message) {
    std::lock_guard<std::mutex> hold(Lock);
    const TDateTime now = Now();
    OpenLogFile(now);
    LogFile.WriteDateTime(now);
    LogFile.WriteString(name);
    LogFile.WriteString(isError ? "*E*" : "");
    LogFile.WriteString(std::string(1, origin));
    LogFile.WriteString(deviceOrDestination);
    LogFile.WriteInteger(size);
    LogFile.WriteString(message);
    LogFile.WriteRecord();
    LogFile.Flush();  // the line is in the file before its copy leaves
    // The syslog copy is the record's own text, with error severity for error lines.
    SendSyslog(isError ? SyslogSeverityError : SyslogSeverityInfo, "QXCollector LOG:" + LogFile.LastLine());
}

void TLogHandler::WriteEmailLine(const std::string& siteName, const std::string& storedFileName) {
    std::lock_guard<std::mutex> hold(Lock);
    // Email lines go only to syslog, not to the file.
    SendSyslog(SyslogSeverityInfo, "QXCollector EMAIL:\"" + siteName + "\",\"" + storedFileName + "\"");
}

void TLogHandler::SendSyslog(int severity, const std::string& text) {
    if (!Address) return;
    const std::string datagram = SyslogDatagram(severity, Now(), LocalAddress, text);
    // A failed send asks for a new lookup, which TakeSyslogLookup hands out once the interval
    // allows.
    if (Sender.Send(*Address, Port, datagram) != 0) LookupWanted = true;
}

std::string TLogHandler::SyslogDatagram(int severity, TDateTime stamp, const std::string& host,
                                        const std::string& text) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const DateTimeParts p = DecodeDateTime(stamp);
    char header[64];
    // Priority is the facility times 8 plus the severity; the day is space-padded to two
    // characters, so the 5th of March at 9:04:07 gives Mar  5 09:04:07.
    std::snprintf(header, sizeof header, "<%d>%s %2d %02d:%02d:%02d ", SyslogFacility * 8 + severity,
                  months[p.Month - 1], p.Day, p.Hour, p.Minute, p.Second);
    std::string datagram = header + host + " " + text;
    // Longer datagrams are cut at SyslogMaxDatagram bytes.
    if (datagram.size() > SyslogMaxDatagram) datagram.resize(SyslogMaxDatagram);
    return datagram;
}

void TLogHandler::SetLogPath(const std::string& directory) {
    std::lock_guard<std::mutex> hold(Lock);
    // Closing makes the next line open a file in the new directory.
    CloseLogFile();
    Path = directory;
}

std::string TLogHandler::LogPath() {
    std::lock_guard<std::mutex> hold(Lock);
    return Path;
}

std::string TLogHandler::SyslogHost() {
    std::lock_guard<std::mutex> hold(Lock);
    return Host;
}

// The address is resolved before Lock is taken, so a slow lookup does not hold up loggers.
void TLogHandler::SetSyslogHost(const std::string& host) { SetSyslogHost(host, Lookup(host)); }

void TLogHandler::SetSyslogHost(const std::string& host, std::optional<in_addr> address) {
    std::lock_guard<std::mutex> hold(Lock);
    Host = host;
    Address = address;
    LookupWanted = !address;
    // After a failed address, TakeSyslogLookup retries no sooner than one interval later.
    NextLookup = Clock() + SyslogLookupInterval;
}

std::optional<TSyslogLookupTicket> TLogHandler::TakeSyslogLookup() {
    std::lock_guard<std::mutex> hold(Lock);
    // At most one ticket is out at a time: LookupTaken stays set until FinishSyslogLookup.
    if (!LookupWanted || LookupTaken) return std::nullopt;
    const std::chrono::steady_clock::time_point now = Clock();
    if (now < NextLookup) return std::nullopt;
    LookupTaken = true;
    NextLookup = now + SyslogLookupInterval;
    return TSyslogLookupTicket{Host, Lookup};
}

void TLogHandler::FinishSyslogLookup(const std::string& host, std::optional<in_addr> address) {
    std::lock_guard<std::mutex> hold(Lock);
    LookupTaken = false;
    if (host != Host) return;  // set to another host meanwhile, which was looked up then
    // A failed lookup keeps the last address: a DNS outage does not silence a receiver that works.
    if (!address) return;
    Address = address;
    LookupWanted = false;
}

void TLogHandler::SetSyslogPort(int port) {
    std::lock_guard<std::mutex> hold(Lock);
    Port = port;
}

bool TLogHandler::IsOpen() {
    std::lock_guard<std::mutex> hold(Lock);
    return LogFile.Writing;
}

void InstallLogHandler(std::unique_ptr<TLogHandler> handler) {
    std::lock_guard<std::mutex> hold(HandlerGuard);
    // Loggers hold HandlerGuard while using the handler, so deleting it here cannot pull it from
    // under one; the generation bump makes a lookup still running discard its result.
    delete Handler;
    Handler = handler.release();
    ++HandlerGeneration;
}

void ReleaseLogHandler() { InstallLogHandler(nullptr); }

bool WithLogHandler(const std::function<void(TLogHandler&)>& action) {
    std::lock_guard<std::mutex> hold(HandlerGuard);
    if (Handler == nullptr) return false;
    // The action runs under HandlerGuard, so the handler cannot be replaced during it.
    action(*Handler);
    return true;
}

void LogEvent(const std::string& name, bool isError, char origin, const std::string& deviceOrDestination,
              std::int64_t size, const std::string& message) {
    std::string clean;
    clean.reserve(message.size());
    // CR becomes a space and LF is dropped, so each event stays one record: a\r\nb is logged as a
    // b.
    for (const char c : message) {
        if (c == '\r') clean += ' ';
        else if (c != '\n') clean += c;
    }
    std::optional<TSyslogLookupTicket> lookup;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(HandlerGuard);
        // Without a handler the event is dropped.
        if (Handler == nullptr) return;
        Handler->WriteLine(name, isError, origin, deviceOrDestination, size, clean);
        lookup = Handler->TakeSyslogLookup();
        generation = HandlerGeneration;
    }
    RunSyslogLookup(lookup, generation);
}

void LogEmail(const std::string& siteName, const std::string& storedFileName) {
    std::optional<TSyslogLookupTicket> lookup;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(HandlerGuard);
        if (Handler == nullptr) return;
        Handler->WriteEmailLine(siteName, storedFileName);
        lookup = Handler->TakeSyslogLookup();
        generation = HandlerGeneration;
    }
    RunSyslogLookup(lookup, generation);
}

void SetSyslogHostOfHandler(const std::string& host) {
    // Resolved before HandlerGuard is taken, so a slow lookup does not stop other loggers.
    const std::optional<in_addr> address = LookupIPv4(host);
    WithLogHandler([&](TLogHandler& log) { log.SetSyslogHost(host, address); });
}

}  // namespace qx
