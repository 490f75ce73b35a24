/*
 * Loads the options file into the queue, the site list, the log handler, the e-mail options and
 * the collection settings, and writes them back. Integers read from the file pass through
 * ReadBounded, so a value out of range gives the default rather than the nearest bound. The queue
 * and e-mail counters live in their own section: FormatCounter writes them as "$" and hex, and
 * ParseCounter reads them strictly. Apply takes the dialog's values, stops queue delivery around
 * the path change, then saves the whole file.
 */
#include "app/OptionsStore.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "collection/uCollectors.h"
#include "logging/uLogHandler.h"
#include "queue/uQueue.h"
#include "sites/uSiteLists.h"

namespace qx {

namespace {

// Section names in the options file; the collection and general sections both hold a "DeferTime"
// key, one for collection and one for delivery.
const char* const CollectionSection = "Collection";
const char* const GeneralSection = "General";
const char* const EmailSection = "Email";
const char* const InternalSection = "Internal";

// A broadcast target would spray every log line over the network segment.
const char* const BroadcastAddress = "255.255.255.255";
// Default syslog target, and the one that replaces a broadcast address read from the file.
const char* const LoopbackAddress = "127.0.0.1";

// Gives the digit's value, or -1 when it is not a digit of the base; for example 'b' is 11, so it
// counts in base 16 and gives -1 in base 10.
int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value < base ? value : -1;
}

}  // namespace

// Always "$" and 16 zero-padded uppercase hex digits, for example 255 gives "$00000000000000FF",
// which ParseCounter reads back.
std::string FormatCounter(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "$%.16" PRIX64, static_cast<std::uint64_t>(value));
    return text;
}

// Takes decimal, "$" hex or "0x" hex, with no sign or spaces; "$" or "0x" alone falls through to
// decimal and then fails on its non-digit.
std::optional<std::int64_t> ParseCounter(const std::string& text) {
    std::size_t at = 0;
    int base = 10;
    if (text.size() > 1 && text[0] == '$') {
        base = 16;
        at = 1;
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    // Reached only by empty text, since each prefix is taken only when something follows it.
    if (at == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    // Hex may use all 64 bits so that FormatCounter's form can be read back; decimal stops at the
    // largest int64.
    const std::uint64_t limit = base == 16 ? std::numeric_limits<std::uint64_t>::max()
                                           : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (; at < text.size(); ++at) {
        const int digit = DigitValue(text[at], base);
        if (digit < 0) return std::nullopt;
        // Tests for overflow before multiplying: value*base+digit fits exactly when value <=
        // (limit-digit)/base; in decimal, 922337203685477580 with digit 7 reaches the limit, and
        // with digit 8 it is refused.
        if (value > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    // "$" and 16 digits is the written form of any 64-bit value; a negative one would number files
    // below every earlier one, so it counts as junk.
    const auto result = static_cast<std::int64_t>(value);
    if (result < 0) return std::nullopt;
    return result;
}

TOptionsStore::TOptionsStore(const std::string& fileName, TQueue& queue, TSiteList& sites, TEmailOptions& email,
                             std::atomic<std::int64_t>& emailID)
    : Ini(fileName), Queue(queue), Sites(sites), Email(email), EmailID(emailID) {}

// The fallback is returned both for a missing key and for a value outside [low, high].
int TOptionsStore::ReadBounded(const std::string& section, const std::string& key, int fallback, int low,
                               int high) {
    const int value = Ini.ReadInteger(section, key, fallback);
    return value < low || value > high ? fallback : value;
}

// Queue settings default to the queue's current values, so a missing key leaves them as they are;
// the log path is set only after the archive path is read, and the directories are made last.
void TOptionsStore::LoadOptions() {
    SetDialUpEntry(Ini.ReadString(CollectionSection, "DialUpEntry", "Tarrowin"));
    Sites.CollectDeferMinutes = ReadBounded(CollectionSection, "DeferTime", 5, MinDeferMinutes, MaxDeferMinutes);
    FTPPassive = Ini.ReadBool(CollectionSection, "FTPPassive", false);

    Queue.SetQueuePath(Ini.ReadString(GeneralSection, "QueuePath", Queue.QueuePath()));
    Queue.SetArchivePath(Ini.ReadString(GeneralSection, "ArchivePath", Queue.ArchivePath()));
    Queue.DeferTime = ReadBounded(GeneralSection, "DeferTime", Queue.DeferTime, MinDeferMinutes, MaxDeferMinutes);
    Queue.ArchiveDays = ReadBounded(GeneralSection, "ArchiveDays", Queue.ArchiveDays, MinArchiveDays, MaxArchiveDays);
    Queue.DoubleLock = Ini.ReadBool(GeneralSection, "DoubleLock", true);

    std::string syslogHost = Ini.ReadString(GeneralSection, "SysLogClient", LoopbackAddress);
    if (syslogHost == BroadcastAddress) syslogHost = LoopbackAddress;
    // Log files follow the archive directory.
    WithLogHandler([&](TLogHandler& log) { log.SetLogPath(Queue.ArchivePath()); });
    SetSyslogHostOfHandler(syslogHost);

    Email.Authenticate = Ini.ReadBool(EmailSection, "Authenticate", false);
    Email.Username = Ini.ReadString(EmailSection, "Username", "user");
    Email.Password = Ini.ReadString(EmailSection, "Password", "kumquats");
    Email.FromDomain = Ini.ReadString(EmailSection, "FromDomain", "");
    Email.ToAddress = Ini.ReadString(EmailSection, "ToAddress", "");
    Email.ToDomain = Ini.ReadString(EmailSection, "ToDomain", "");
    Email.Port = ReadBounded(EmailSection, "Port", 25, MinPort, MaxPort);
    Email.IdleTimeout = ReadBounded(EmailSection, "IdleTimeout", 300, MinSessionTimeout, MaxSessionTimeout);
    Email.DataTimeout = ReadBounded(EmailSection, "DataTimeout", 600, MinSessionTimeout, MaxSessionTimeout);

    EnsureDirectories();
}

// Writes every value LoadOptions reads, from the live objects rather than from a copy.
void TOptionsStore::SaveOptions() {
    Ini.WriteString(CollectionSection, "DialUpEntry", DialUpEntry());
    Ini.WriteInteger(CollectionSection, "DeferTime", Sites.CollectDeferMinutes);
    Ini.WriteBool(CollectionSection, "FTPPassive", FTPPassive);

    Ini.WriteString(GeneralSection, "QueuePath", Queue.QueuePath());
    Ini.WriteString(GeneralSection, "ArchivePath", Queue.ArchivePath());
    Ini.WriteInteger(GeneralSection, "DeferTime", Queue.DeferTime);
    Ini.WriteInteger(GeneralSection, "ArchiveDays", Queue.ArchiveDays);
    Ini.WriteBool(GeneralSection, "DoubleLock", Queue.DoubleLock);
    std::string syslogHost = LoopbackAddress;
    // The host stays loopback unless the handler callback runs.
    WithLogHandler([&](TLogHandler& log) { syslogHost = log.SyslogHost(); });
    Ini.WriteString(GeneralSection, "SysLogClient", syslogHost);

    Ini.WriteBool(EmailSection, "Authenticate", Email.Authenticate);
    Ini.WriteString(EmailSection, "Username", Email.Username);
    Ini.WriteString(EmailSection, "Password", Email.Password);
    Ini.WriteString(EmailSection, "FromDomain", Email.FromDomain);
    Ini.WriteString(EmailSection, "ToAddress", Email.ToAddress);
    Ini.WriteString(EmailSection, "ToDomain", Email.ToDomain);
    Ini.WriteInteger(EmailSection, "Port", Email.Port);
    Ini.WriteInteger(EmailSection, "IdleTimeout", Email.IdleTimeout);
    Ini.WriteInteger(EmailSection, "DataTimeout", Email.DataTimeout);
}

// A missing key reads as "1"; text ParseCounter refuses gives the fallback constant.
void TOptionsStore::LoadCounters() {
    Queue.SetQueueID(ParseCounter(Ini.ReadString(InternalSection, "QueueID_dec", "1")).value_or(QueueIDFallback));
    EmailID = ParseCounter(Ini.ReadString(InternalSection, "EmailID_dec", "1")).value_or(EmailIDFallback);
}

void TOptionsStore::SaveCounters() {
    // One rewrite: this runs on the main thread once a minute.
    Ini.WriteStrings(InternalSection, {{"QueueID_dec", FormatCounter(Queue.QueueID())},
                                       {"EmailID_dec", FormatCounter(EmailID)}});
}

// Errors are ignored, and a directory that already exists is left as it is.
void TOptionsStore::EnsureDirectories() {
    std::error_code ignored;
    std::filesystem::create_directories(Queue.QueuePath(), ignored);
    std::filesystem::create_directories(Queue.ArchivePath(), ignored);
}

// Snapshot for the options dialog; the queue's DeferTime becomes DeliverDeferMinutes and the site
// list's becomes CollectDeferMinutes.
TOptionValues TOptionsStore::CurrentValues() {
    TOptionValues values;
    values.QueuePath = Queue.QueuePath();
    values.ArchivePath = Queue.ArchivePath();
    values.ArchiveDays = Queue.ArchiveDays;
    values.DeliverDeferMinutes = Queue.DeferTime;
    values.DoubleLock = Queue.DoubleLock;
    WithLogHandler([&](TLogHandler& log) { values.SyslogClient = log.SyslogHost(); });
    values.DialUpEntry = DialUpEntry();
    values.FTPPassive = FTPPassive;
    values.CollectDeferMinutes = Sites.CollectDeferMinutes;
    values.Email = Email;
    return values;
}

// Order matters: the queue is inactive while its paths change, the log follows the new archive
// path, and the directories exist before delivery resumes.
void TOptionsStore::Apply(const TOptionValues& values) {
    Queue.DoubleLock = values.DoubleLock;
    // The delivery thread copies its settings when it starts, so it is restarted around the change.
    Queue.SetActive(false);
    Queue.SetQueuePath(values.QueuePath);
    Queue.SetArchivePath(values.ArchivePath);
    WithLogHandler([&](TLogHandler& log) { log.SetLogPath(Queue.ArchivePath()); });
    Queue.ArchiveDays = values.ArchiveDays;
    Queue.DeferTime = values.DeliverDeferMinutes;
    EnsureDirectories();
    Queue.SetActive(true);
    // As typed: the broadcast replacement applies only to what is read from the file.
    SetSyslogHostOfHandler(values.SyslogClient);
    FTPPassive = values.FTPPassive;
    Sites.CollectDeferMinutes = values.CollectDeferMinutes;
    Email = values.Email;
    SetDialUpEntry(values.DialUpEntry);

    // The file is written only after every value has taken effect, so it holds what is running.
    SaveOptions();
    EnsureDirectories();
}

}  // namespace qx
