/*
 * Runs the e-mail collector: the constructor points the SMTP server's four handlers at this
 * object, and Execute starts the server, sleeps on an eventfd until Terminate writes to it, then
 * stops the server. On session threads, CheckSender accepts only a sender whose local part names a
 * site, and ReceiveData marks that site active, writes the message to a new numbered archive file,
 * decodes it, commits any attachment and renames the file by its subject. Lock serialises the
 * message counter, status reports and per-site active counts. Until the message is stored, a
 * failure removes the file and reaches the session, which answers with the retry reply.
 */
#include "collection/uSMTPThread.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <limits>

#include "collection/SMTPDecoder.h"
#include "logging/SafeLog.h"
#include "logging/uUtility.h"
#include "platform/Exceptions.h"
#include "platform/FileContent.h"
#include "platform/ScopeExit.h"
#include "queue/QueueGlobal.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"

namespace qx {
namespace {

// Exclusive creation loses only to a file made after the name was chosen; this many losses in a
// row mean something else is wrong.
constexpr int CreateAttempts = 100;

// 0 or less: no limit, as poll takes it.
int IdleLimitMs(int seconds) {
    // With 300 seconds the limit is 300000 ms; a count too large for int milliseconds is capped at
    // int's maximum, and -1 makes poll wait forever.
    if (seconds <= 0) return -1;
    return seconds > std::numeric_limits<int>::max() / 1000 ? std::numeric_limits<int>::max()
                                                            : seconds * 1000;
}

bool FileExists(const std::string& path) {
    // lstat counts any entry, even a symbolic link to nothing, as taken.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

TSMTPThread::TSMTPThread() : TCollectorThread("") {
    WakeEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!WakeEvent)
        throw Exception("Cannot create the SMTP thread's wake event: " + std::string(std::strerror(errno)));
    Server.Handlers.CheckUser = [this](const std::string& user, const std::string& password) {
        return CheckUser(user, password);
    };
    Server.Handlers.CheckSender = [this](const std::string& address) { return CheckSender(address); };
    Server.Handlers.CheckRecipient = [this](const std::string& address) { return CheckRecipient(address); };
    Server.Handlers.ReceiveData = [this](const TSMTPMessage& message, TSMTPDataReader& reader,
                                         std::string& reply) { ReceiveData(message, reader, reply); };
}

// The thread is stopped before the server, and the server before the members its handlers use are
// destroyed.
TSMTPThread::~TSMTPThread() {
    TerminateAndWait();
    Server.Stop();
}

void TSMTPThread::Terminate() {
    TCollectorThread::Terminate();
    // An eventfd takes an 8-byte count; the write makes it readable, which ends Execute's poll.
    // The count is never read back, so later polls return at once.
    const std::uint64_t one = 1;
    if (::write(WakeEvent.Get(), &one, sizeof one) < 0)
        ReportFailure("SMTP thread wake-up", std::strerror(errno));
}

bool TSMTPThread::Authenticate() const {
    return Server.Settings.AuthenticationRequired;
}

void TSMTPThread::SetAuthenticate(bool required) {
    Server.Settings.AuthenticationRequired = required;
}

int TSMTPThread::Port() const {
    return Server.Port();
}

void TSMTPThread::SetPort(int port) {
    Server.SetPort(static_cast<std::uint16_t>(port));
}

std::int64_t TSMTPThread::EmailID() {
    std::lock_guard<std::mutex> guard(Lock);
    return static_cast<std::int64_t>(FEmailID);
}

void TSMTPThread::SetEmailID(std::int64_t value) {
    std::lock_guard<std::mutex> guard(Lock);
    FEmailID = static_cast<std::uint64_t>(value);
}

void TSMTPThread::Execute() {
    TScopeExit finish([this] { Finished = true; });
    // The idle limits are read once here, so later changes to the seconds fields do not reach a
    // running server.
    Server.Settings.CommandIdleMs = IdleLimitMs(CommandIdleSeconds);
    Server.Settings.DataIdleMs = IdleLimitMs(DataIdleSeconds);
    Server.Start();
    pollfd wake{WakeEvent.Get(), POLLIN, 0};
    while (!Terminated()) {
        // An interrupted poll polls again; any other poll error leaves the loop and stops the
        // server.
        if (::poll(&wake, 1, -1) < 0 && errno != EINTR) break;
    }
    Server.Stop();
}

bool TSMTPThread::CheckUser(const std::string& user, const std::string& password) {
    // An empty configured Username or Password accepts any value for that field; otherwise each
    // must match ignoring case.
    return (Username.empty() || SameTextIgnoringCase(Username, user)) &&
           (Password.empty() || SameTextIgnoringCase(Password, password));
}

bool TSMTPThread::CheckSender(const std::string& address) {
    const TAddressParts parts = SplitAddress(address);
    // The status is filed before the domain check, so a site also shows Receiving email for a
    // sender FromDomain refuses.
    if (!SiteExists(parts.Local)) return false;
    SiteStatus(parts.Local, false, "Receiving email");
    return FromDomain.empty() || SameTextIgnoringCase(FromDomain, parts.Domain);
}

bool TSMTPThread::CheckRecipient(const std::string& address) {
    const TAddressParts parts = SplitAddress(address);
    if (!ToAddress.empty() && !SameTextIgnoringCase(ToAddress, parts.Local)) return false;
    return ToDomain.empty() || SameTextIgnoringCase(ToDomain, parts.Domain);
}

void TSMTPThread::SiteStatus(const std::string& siteName, bool error, const std::string& text) noexcept {
    try {
        std::lock_guard<std::mutex> guard(Lock);
        // The status goes under the site only if LoadSite finds it; LoadSite("?") follows in every
        // case, inside the same Lock.
        if (LoadSite(siteName)) SetStatus(error, text);
        LoadSite("?");
    } catch (...) {
        ReportFailure("status of " + siteName, DescribeCurrentException());
    }
}

std::string TSMTPThread::NextMessageName(const std::string& siteName) {
    const std::string directory = ArchiveDirectory();
    std::lock_guard<std::mutex> guard(Lock);
    for (;;) {
        // The counter advances for every name tried, taken ones included. With FEmailID at 25 the
        // next name for site ab is _0000000000001A_ab.eml, as %.14 pads to 14 hex digits.
        ++FEmailID;
        char number[32];
        std::snprintf(number, sizeof number, "_%.14" PRIX64 "_", FEmailID);
        std::string name = number + siteName + ".eml";
        if (!FileExists(directory + name)) return name;
    }
}

bool TSMTPThread::SiteExists(const std::string& siteName) {
    if (SiteList == nullptr || siteName.empty()) return false;
    TReadLock lock(SiteList->Sync);
    return SiteList->FindSite(siteName) != nullptr;
}

std::string TSMTPThread::ArchiveDirectory() const {
    // Never the working directory: without a path of its own the queue's archive is used.
    std::string directory = ArchivePath.empty() && Queue != nullptr ? Queue->ArchivePath() : ArchivePath;
    if (!directory.empty() && directory.back() != '/') directory += '/';
    return directory;
}

std::string TSMTPThread::BeginMessage(const std::string& siteName) {
    if (SiteList == nullptr || siteName.empty()) return {};
    std::lock_guard<std::mutex> guard(Lock);
    TWriteLock lock(SiteList->Sync);
    TSiteEntry* entry = SiteList->FindSite(siteName);
    if (entry == nullptr) return {};
    // The list's own spelling is returned and used as the ActiveMessages key, so EndMessage must
    // get this name, not the sender's.
    const std::string name = entry->Config.Name;
    // Two messages of one site at once: the site stays active until the last ends.
    if (ActiveMessages[name]++ == 0) {
        if (!entry->Active) entry->Messages.clear();
        entry->Active = true;
    }
    return name;
}

void TSMTPThread::EndMessage(const std::string& siteName) noexcept {
    try {
        std::lock_guard<std::mutex> guard(Lock);
        auto count = ActiveMessages.find(siteName);
        // With two messages running, the first EndMessage takes the count from 2 to 1 and returns;
        // the second reaches 0, erases the entry and clears Active.
        if (count == ActiveMessages.end() || --count->second > 0) return;
        ActiveMessages.erase(count);
        if (SiteList == nullptr) return;
        TWriteLock lock(SiteList->Sync);
        // A site deleted meanwhile stays deleted.
        if (TSiteEntry* entry = SiteList->FindSite(siteName)) entry->Active = false;
    } catch (...) {
        ReportFailure("active mark of " + siteName, DescribeCurrentException());
    }
}

TFileDescriptor TSMTPThread::CreateMessageFile(const std::string& siteName, const std::string& directory,
                                               std::string& name) {
    // O_EXCL fails with EEXIST if the name was taken after NextMessageName checked it; the next
    // number is then tried, up to CreateAttempts times. Any other error raises at once.
    for (int attempt = 0;; ++attempt) {
        name = NextMessageName(siteName);
        const std::string path = directory + name;
        TFileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (file) return file;
        if (errno != EEXIST || attempt + 1 >= CreateAttempts) RaiseFileError("create", path, errno);
    }
}

void TSMTPThread::ReceiveData(const TSMTPMessage& message, TSMTPDataReader& reader, std::string& reply) {
    const std::string siteName = BeginMessage(SplitAddress(message.Sender).Local);
    if (siteName.empty()) {
        // The site went away after MAIL: nothing is stored for it, and it is not made again.
        reader.SkipRest();
        // SkipRest above reads to the end of DATA, so the session's next read meets a command
        // line.
        reply = SMTPRetryReply;
        return;
    }
    TScopeExit endMessage([this, &siteName] { EndMessage(siteName); });
    try {
        StoreAndQueue(siteName, reader);
    } catch (...) {
        const std::string cause = DescribeCurrentException();
        SiteStatus(siteName, true, "Exception: " + cause);
        LogEventSafely(siteName, true, 'E', "", -1, cause);
        throw;
    }
}

void TSMTPThread::StoreAndQueue(const std::string& siteName, TSMTPDataReader& reader) {
    SiteStatus(siteName, false, "Saving email");
    const std::string directory = ArchiveDirectory();
    std::string name;
    TFileDescriptor file = CreateMessageFile(siteName, directory, name);
    // The scope exit below holds path by reference, so on every exit until dismissed it unlinks
    // the file under its current name, renamed or not.
    std::string path = directory + name;
    // Until the message is safe, nothing of it stays: the buffer sends it again.
    TScopeExit removeStored([&path] { ::unlink(path.c_str()); });

    reader.Read([&](std::string_view bytes) {
        if (!WriteAll(file.Get(), bytes)) RaiseFileError("write", path, errno);
    });
    // The client left or the server is stopping: there is nobody to answer.
    if (!reader.Complete()) return;
    // An incomplete read has already returned, leaving the partial file to the scope exit; only
    // complete content gets the closing dot line.
    if (!WriteAll(file.Get(), ".\r\n")) RaiseFileError("write", path, errno);
    // Synced, and the close checked, before decoding, so the decoder reads what the disk holds.
    if (::fsync(file.Get()) != 0) RaiseFileError("sync", path, errno);
    if (const int error = file.Close(); error != 0) RaiseFileError("close", path, error);
    SiteStatus(siteName, false, "Received " + std::to_string(GetFileSize(path)) + " bytes");

    TSMTPDecoder decoder(path, siteName);
    decoder.DecodeMessage();
    if (decoder.HasAttachment()) {
        const std::string size = std::to_string(decoder.AttachmentSize());
        if (decoder.Damage().empty()) {
            SiteStatus(siteName, false, "Extracted attachment of " + size + " bytes");
            LogEventSafely(siteName, false, 'E', "", decoder.AttachmentSize(),
                           "File:" + decoder.AttachmentName());
        } else {
            SiteStatus(siteName, true, "Damaged attachment: " + decoder.Damage());
            LogEventSafely(siteName, true, 'E', "", decoder.AttachmentSize(),
                           "File:" + decoder.AttachmentName() + ": " + decoder.Damage());
        }
    }
    TQueueItem& item = decoder.Attachment();
    if (item) item.MakeDurable();

    // Never over another message: a clash keeps the numbered name.
    const std::string finalName = StoredMessageName(decoder.Subject(), name);
    // RENAME_NOREPLACE makes the rename fail rather than replace an existing file; on any failure
    // the numbered name and path stay.
    if (finalName != name && ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, (directory + finalName).c_str(),
                                         RENAME_NOREPLACE) == 0) {
        name = finalName;
        path = directory + name;
    }
    // Syncing the directory makes the file's creation and rename durable before the site is marked
    // collected.
    SyncDirectory(directory);

    // A site deleted while storing raises here, so the file is removed and the attachment not
    // committed.
    if (!SiteExists(siteName)) throw Exception("Site " + siteName + " was deleted");
    if (SiteList != nullptr) SiteList->MarkCollected(siteName);
    // Commit comes before Dismiss: if Commit raises, the stored file is still removed.
    if (item) item.Commit();
    removeStored.Dismiss();
    LogEmailSafely(siteName, name);
}

}  // namespace qx
