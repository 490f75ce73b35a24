#include "queue/uQueue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/uUtility.h"
#include "platform/Exceptions.h"
#include "platform/FileLock.h"
#include "platform/ProgramPath.h"
#include "queue/uQueueThread.h"

namespace qx {

TDataQueueObject::TDataQueueObject(std::string name, std::string path, int stream)
    : Name(std::move(name)), Path(std::move(path)), Stream(stream) {}

TDataQueueObject::~TDataQueueObject() { Close(); }

void TDataQueueObject::Write(const void* data, std::size_t size) {
    if (Stream < 0) throw EFileError("Cannot write file \"" + Path + "\". It is closed", EBADF);
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(Stream, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            RaiseFileError("Cannot write file", Path, errno);
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

void TDataQueueObject::SyncToDisk() {
    if (Stream >= 0 && ::fdatasync(Stream) != 0) RaiseFileError("Cannot write file", Path, errno);
}

void TDataQueueObject::Close() {
    if (Stream >= 0) ::close(Stream);
    Stream = -1;
}

bool TDataQueueList::Contains(const TDataQueueObject* item) const {
    for (const auto& i : Items) {
        if (i.get() == item) return true;
    }
    return false;
}

void TDataQueueList::Remove(const TDataQueueObject* item) {
    for (auto i = Items.begin(); i != Items.end(); ++i) {
        if (i->get() == item) {
            Items.erase(i);
            return;
        }
    }
}

void ParseQueueName(const std::string& fileName, std::string& siteName, std::int64_t& number) {
    siteName.clear();
    std::string numberText;
    int field = 0;
    for (const char c : fileName) {
        if (c == '.') {
            if (field == 1) break;
            field = 1;
        } else if (c == '=') {
            ++field;
        } else if (c == '_') {
            if (field == 0) siteName += c;
        } else if (field == 0) {
            siteName += c;
        } else if (field == 1) {
            numberText += c;
        }
    }
    // A signed 64-bit decimal number, or 0 when the text is not one.
    number = 0;
    std::size_t i = 0;
    bool negative = false;
    if (i < numberText.size() && (numberText[i] == '-' || numberText[i] == '+')) negative = numberText[i++] == '-';
    if (i == numberText.size()) return;
    std::int64_t value = 0;
    for (; i < numberText.size(); ++i) {
        const char c = numberText[i];
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) return;
        value = value * 10 + (c - '0');
    }
    number = negative ? -value : value;
}

std::string QueueItemName(const std::string& siteName, std::int64_t number, bool compressed) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "=_%.12lld", static_cast<long long>(number));
    return SafeFileName(siteName) + digits + (compressed ? ".zlib" : "");
}

TQueue::TQueue() : FArchivePath(ProgramDir() + "archive/"), FQueuePath(ProgramDir() + "queue/") {
    // A destination over the file size limit must fail its write, not kill the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

TQueue::~TQueue() { SetActive(false); }

void TQueue::SetQueuePath(const std::string& path) {
    FQueuePath = path.empty() ? ProgramDir() + "queue/" : IncludeTrailingSlash(path);
}

void TQueue::SetArchivePath(const std::string& path) {
    FArchivePath = path.empty() ? ProgramDir() + "archive/" : IncludeTrailingSlash(path);
}

void TQueue::SetQueueID(std::int64_t value) {
    std::lock_guard<std::mutex> hold(CounterLock);
    FQueueID = value;
}

std::int64_t TQueue::QueueID() {
    std::lock_guard<std::mutex> hold(CounterLock);
    return FQueueID;
}

TDataQueueObject* TQueue::NewItem(const std::string& siteName, bool compressed) {
    std::lock_guard<std::recursive_mutex> list(ListLock);
    for (;;) {
        std::int64_t number = 0;
        {
            std::lock_guard<std::mutex> counter(CounterLock);
            number = ++FQueueID;
        }
        const std::string name = QueueItemName(siteName, number, compressed);
        const std::string path = FQueuePath + name + ".data";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;  // a number handed out before an abnormal end
            RaiseFileError("Cannot create file", path, errno);
        }
        TryLockFile(fd, FileShare::Exclusive);  // a fresh file: nobody else can hold it
        auto item = std::make_unique<TDataQueueObject>(name, path, fd);
        TDataQueueObject* result = item.get();
        Items.Add(std::move(item));
        return result;
    }
}

void TQueue::CommitItem(TDataQueueObject* item) {
    if (item == nullptr) return;
    std::lock_guard<std::recursive_mutex> list(ListLock);
    if (!Items.Contains(item)) return;
    item->Close();
    const std::int64_t size = GetFileSize(item->Path);
    if (size == 0) {
        ::unlink(item->Path.c_str());
    } else if (size > 0 && Thread) {
        Thread->NotifyFile(item->Name + ".data");
    }
    Items.Remove(item);
}

void TQueue::DiscardItem(TDataQueueObject* item) {
    if (item == nullptr) return;
    std::lock_guard<std::recursive_mutex> list(ListLock);
    if (!Items.Contains(item)) return;
    if (item->IsOpen()) {
        if (::ftruncate(item->Stream, 0) != 0) {
            // Deleted below all the same.
        }
        item->Close();
        ::unlink(item->Path.c_str());
    }
    Items.Remove(item);
}

bool TQueue::Active() {
    std::lock_guard<std::recursive_mutex> list(ListLock);
    return Thread != nullptr;
}

void TQueue::SetActive(bool active) {
    std::unique_ptr<TQueueThread> stopping;
    {
        std::lock_guard<std::recursive_mutex> list(ListLock);
        if (active == (Thread != nullptr)) return;
        if (active) {
            Thread = std::make_unique<TQueueThread>(this);
            Thread->Resume();
            return;
        }
        stopping = std::move(Thread);
    }
    // Stopped outside the list lock: a pass in progress may still commit nothing, but collectors
    // committing meanwhile must not wait for it. Their files stay queued for the next scan.
    stopping.reset();
}

std::set<std::string> TQueue::OpenItemNames() {
    std::lock_guard<std::recursive_mutex> list(ListLock);
    std::set<std::string> names;
    for (const auto& item : Items.All()) names.insert(item->Name + ".data");
    return names;
}

}  // namespace qx
