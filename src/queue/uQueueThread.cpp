#include "queue/uQueueThread.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/SafeLog.h"
#include "logging/uUtility.h"
#include "platform/Exceptions.h"
#include "platform/FileDescriptor.h"
#include "queue/DestinationWriter.h"
#include "queue/QueueFileInput.h"
#include "queue/uQueue.h"
#include "sites/SiteListGlobal.h"
#include "sites/uSiteLists.h"

namespace qx {
namespace {

// A log line must never stop delivery: a failed line after a good copy would otherwise leave the
// file queued, and the next pass would append it again.
void LogQueue(const std::string& name, bool isError, const std::string& device, std::int64_t size,
              const std::string& message) {
    LogEventSafely(name, isError, 'Q', device, size, message);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

TQueueThread::TQueueThread(TQueue* queue)
    : TThread(true), Queue(queue), Input(&TQueueFileInput::System()) {
    if (queue == nullptr) throw Exception("Queue owner must not be nil!");
    std::lock_guard<std::recursive_mutex> list(queue->ListLock);
    QueuePath = queue->QueuePath();
    ArchivePath = queue->ArchivePath();
    ArchiveDays = queue->ArchiveDays;
    DeferTime = queue->DeferTime;
    DoubleLock = queue->DoubleLock;
}

TQueueThread::~TQueueThread() { TerminateAndWait(); }

void TQueueThread::SetQueueFileInput(TQueueFileInput* input) {
    Input = input != nullptr ? input : &TQueueFileInput::System();
}

void TQueueThread::NotifyFile(const std::string& fileName) {
    std::lock_guard<std::mutex> hold(NotifyLock);
    Notified.push_back(fileName);
}

void TQueueThread::Execute() {
    try {
        StartUp(Now());
    } catch (...) {
        // An unreadable queue directory: the passes still deliver what is notified.
    }
    while (!Terminated()) {
        bool delivered = false;
        try {
            delivered = Pass(Now());
        } catch (...) {
            // One bad pass must not end delivery; the next pass starts afresh.
        }
        // A pass serves one site: while sites keep getting delivered the next pass follows at once,
        // or thousands of sites with files would wait 50 ms each. Anything else waits the 50 ms, so
        // a site that fails at every pass cannot spin.
        if (delivered) continue;
        for (int i = 0; i < 5 && !Terminated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TQueueThread::StartUp(TDateTime now) {
    NextPurge = now;
    PurgeArchive(now);
    ScanQueue();
}

void TQueueThread::ScanQueue() {
    FRegistry.Clear();
    if (SiteList != nullptr) SiteList->ResetPending();
    // A file a collector is still writing is delivered once it is committed, not half-written now.
    const std::set<std::string> writing = Queue->OpenItemNames();
    DIR* dir = ::opendir(QueuePath.c_str());
    if (dir == nullptr) RaiseFileError("Cannot read directory", QueuePath, errno);
    std::vector<std::string> names;
    std::vector<std::string> unfinished;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (writing.count(name) != 0) continue;
        if (IsTemporaryQueueName(name)) {
            unfinished.push_back(name);
        } else if (name.size() > 5 && name.ends_with(".data")) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    RemoveUnfinishedItems(unfinished);
    for (const std::string& name : names) {
        const std::int64_t size = GetFileSize(QueuePath + name);
        if (size < 0) continue;  // a directory, or gone
        std::string site;
        std::int64_t number = 0;
        ParseQueueName(name, site, number);
        if (site.empty() || number == 0) continue;
        FRegistry.FindOrAdd(site)->AddFile(name);
        // An empty file is not counted: a bytes delta of 0 would reset the site's byte count.
        if (size > 0 && SiteList != nullptr) SiteList->AddPending(site, 1, size);
    }
}

void TQueueThread::RemoveUnfinishedItems(const std::vector<std::string>& names) {
    // Cut off by a crash or a kill while being collected; the buffer still has the file, since it is
    // deleted there only after the item was complete.
    for (const std::string& name : names) {
        const std::string path = QueuePath + name;
        const std::int64_t size = GetFileSize(path);
        if (size < 0 || ::unlink(path.c_str()) != 0) continue;  // a directory, or gone meanwhile
        std::string site;
        std::int64_t number = 0;
        ParseQueueName(name.substr(1), site, number);
        LogQueue(site, false, path, size, "Removed unfinished queue file");
    }
}

void TQueueThread::TakeNewFiles() {
    std::lock_guard<std::mutex> hold(NotifyLock);
    for (const std::string& name : Notified) {
        std::string site;
        std::int64_t number = 0;
        ParseQueueName(name, site, number);
        if (site.empty()) continue;  // no site to deliver it to; it stays in the queue directory
        // A file both found by the start-up scan and notified, or notified twice, counts once.
        if (!FRegistry.FindOrAdd(site)->AddFile(name)) continue;
        const std::int64_t size = GetFileSize(QueuePath + name);
        if (size > 0 && SiteList != nullptr) SiteList->AddPending(site, 1, size);
    }
    Notified.clear();
}

void TQueueThread::PurgeArchive(TDateTime now) {
    if (now < NextPurge) return;
    // File times compare at two-second resolution.
    const std::time_t cutoff = UnixFromDateTime(now - ArchiveDays) & ~static_cast<std::time_t>(1);
    if (DIR* dir = ::opendir(ArchivePath.c_str())) {
        std::vector<std::string> expired;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::stat((ArchivePath + name).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
            if ((info.st_mtime & ~static_cast<std::time_t>(1)) <= cutoff) expired.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : expired) {
            const std::string path = ArchivePath + name;
            LogQueue("File:" + name, false, "", GetFileSize(path), "Removed from archive");
            ::unlink(path.c_str());  // a failure is tried again at the next purge
        }
    }
    NextPurge = now + 0.5;
}

std::string TQueueThread::ExpandDestination(const std::string& destinationTemplate, TDateTime when) {
    std::string text = destinationTemplate;
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%')) {
        if (at + 1 >= text.size()) {
            text.erase(at);
            break;
        }
        const char code = text[at + 1];
        std::string replacement;
        switch (code) {
            case 'D': case 'd': replacement = FormatDateTime("yyyymmdd", when); break;
            case 'T': case 't': replacement = FormatDateTime("hhnnss", when); break;
            case 'M': case 'm': replacement = FormatDateTime("yyyymm", when); break;
            case 'Y': case 'y': replacement = FormatDateTime("yyyy", when); break;
            case 'O': case 'o': replacement = FormatDateTime("mm", when); break;
            case 'A': case 'a': replacement = FormatDateTime("dd", when); break;
            case 'H': case 'h': replacement = FormatDateTime("hh", when); break;
            case 'I': case 'i': replacement = FormatDateTime("nn", when); break;
            case 'S': case 's': replacement = FormatDateTime("ss", when); break;
            default: replacement = std::string(1, code); break;
        }
        text.replace(at, 2, replacement);
    }
    return text;
}

void TQueueThread::SetStatus(const std::string& site, int status, TDateTime now) {
    if (SiteList == nullptr) return;
    SiteList->SetDeliveryStatus(site, static_cast<std::uint8_t>(status),
                                status != 0 ? now + DeferTime / 1440.0 : 0);
}

bool TQueueThread::Pass(TDateTime now) {
    TakeNewFiles();
    PurgeArchive(now);

    TQueueThreadEntry* chosen = nullptr;
    TSiteEntry site;
    TQueueThreadList::TCursor at;
    FRegistry.CursorAt(0, at);
    for (TQueueThreadEntry* entry = FRegistry.ItemAtCursor(at); entry != nullptr;
         entry = FRegistry.Next(at) ? FRegistry.ItemAtCursor(at) : nullptr) {
        site.Assign(nullptr);
        if (SiteList != nullptr) SiteList->CopySite(entry->SiteName, &site);
        if (site.DeliveryDeferredUntil > now) continue;
        if (site.Config.Name.empty() || site.Config.Destination.empty()) {
            LogQueue(entry->SiteName, true, "", 0, "Blank destination");
            SetStatus(entry->SiteName, static_cast<int>(DeliveryState::OutputError), now);
            continue;
        }
        chosen = entry;
        break;
    }
    if (chosen == nullptr) return false;

    DeliverSite(*chosen, site.Config.Key, ExpandDestination(site.Config.Destination, now), now);
    if (!chosen->Files.empty()) return false;
    if (SiteList != nullptr) SiteList->AddPending(chosen->SiteName, 0, 0);
    FRegistry.RemoveEntry(chosen);
    return true;
}

void TQueueThread::DeliverSite(TQueueThreadEntry& entry, const std::string& key, const std::string& path,
                               TDateTime now) {
    const std::string& siteName = entry.SiteName;
    const bool exists = Exists(path);
    if (exists && DoubleLock) {
        // The consumer has not taken the last output away yet.
        SetStatus(siteName, static_cast<int>(DeliveryState::OutputExists), now);
        return;
    }
    TDestinationWriter destination(path);
    try {
        destination.Open(exists);
        while (!entry.Files.empty()) {
            const std::string name = entry.Files.front();
            const std::int64_t size = GetFileSize(QueuePath + name);
            const int result = DeliverFile(name, destination, key);
            if (result == drCopied) {
                // Empty files were never counted (see ScanQueue and TakeNewFiles).
                if (size > 0 && SiteList != nullptr) SiteList->AddPending(siteName, -1, -size);
                SetStatus(siteName, 0, now);
                ArchiveQueueFile(name);
                entry.Files.erase(entry.Files.begin());
                continue;
            }
            if (result == drVanished) {
                entry.Files.erase(entry.Files.begin());
                continue;
            }
            DeliveryState status = DeliveryState::Error;
            switch (result) {
                case drWriteFail: status = DeliveryState::OutputFail; break;
                case drKeyFail: status = DeliveryState::KeyFail; break;
                case drInflateFail: case drTruncated: status = DeliveryState::ZlibError; break;
                default: break;
            }
            SetStatus(siteName, static_cast<int>(status), now);
            break;
        }
        // A destination made for files that had all vanished does not stay behind empty.
        if (!exists) destination.DeleteIfEmpty();
        destination.Close();
    } catch (const std::exception&) {
        LogQueue(siteName, true, path, 0, "Destination file busy");
        SetStatus(siteName, static_cast<int>(DeliveryState::OutputUnavailable), now);
    }
}

int TQueueThread::DeliverFile(const std::string& name, TDestinationWriter& destination, const std::string& key) {
    const bool compressed = name.find(".zlib") != std::string::npos;
    const std::string path = QueuePath + name;
    const std::int64_t start = destination.BeginFile();
    TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return drVanished;
        RaiseFileError("Cannot open file", path, errno);
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) RaiseFileError("Cannot open file", path, errno);
    const std::int64_t size = info.st_size;

    int result = drCopied;
    std::int64_t position = 0;
    try {
        TDecodeChain chain(*Input, file.Get(), path, size, compressed, key, destination);
        result = chain.Run();
        position = chain.Position();
        // What is still buffered goes out even when the file failed: a write failure in a block
        // before the failing one is what the log and the status must report, as if nothing had been
        // buffered.
        if (!destination.Flush(true)) result = drWriteFail;
    } catch (...) {
        // A read error part-way: what this file added goes too, or the next pass would append the
        // file a second time behind it.
        destination.CutBack(start);
        throw;
    }
    // The data is on disk before the queue file may leave the queue.
    if (result == drCopied && !destination.Sync()) result = drWriteFail;

    if (result != drCopied) {
        const std::int64_t failedAt = result == drWriteFail && destination.FailedPosition() >= 0
                                          ? destination.FailedPosition()
                                          : position;
        LogQueue("File:" + name, true, destination.Path(), size,
                 "Failed@" + std::to_string(failedAt) + " Reason=" + std::to_string(result));
        destination.CutBack(start);
        return result;
    }
    LogQueue("File:" + name, false, destination.Path(), size, "Copied");
    return drCopied;
}

void TQueueThread::ArchiveQueueFile(const std::string& name) {
    const std::string from = QueuePath + name, to = ArchivePath + name;
    // Never over an archived file of the same name: then the delivered queue file is deleted.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EXDEV) {
        // Queue and archive on different file systems: copy under a working name and rename that into
        // place, so that a copy cut short (a full disk, a kill) never stands as an archived file.
        const std::string part = to + ".part";
        std::error_code error;
        if (!std::filesystem::copy_file(from, part, std::filesystem::copy_options::overwrite_existing, error) ||
            ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            ::unlink(part.c_str());
    }
    ::unlink(from.c_str());
}

}  // namespace qx
