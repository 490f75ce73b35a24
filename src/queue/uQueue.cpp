/*
 * Keeps the data queue that collectors fill: NewItem gives each item a fresh number and an
 * exclusively created hidden temporary file, writes go through the TQueueItem handle, MakeDurable
 * syncs the data and renames it to its queue name without replacing another file, and Commit or
 * Discard ends the item and takes it off the open list. ListLock guards that list and the queue
 * thread; it is recursive, so MakeDurable can take it while the caller already holds it.
 * CounterLock alone guards the running number, and ParseQueueName and QueueItemName read and make
 * the names.
 */
#include "queue/uQueue.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "logging/uUtility.h"
#include "platform/Exceptions.h"
#include "platform/FileContent.h"
#include "platform/FileLock.h"
#include "platform/ProgramPath.h"
#include "queue/uQueueThread.h"

namespace qx {

// TemporaryPath is fixed from the first number; Renumber later changes only Name, and the rename
// still starts from this temporary path.
TDataQueueObject::TDataQueueObject(std::string siteName, bool compressed, std::int64_t number, std::string directory)
    : SiteName(std::move(siteName)),
      Compressed(compressed),
      Directory(std::move(directory)),
      Name(QueueItemName(SiteName, number, compressed)),
      TemporaryPath(Directory + TemporaryQueueName(Name)) {}

void TDataQueueObject::Renumber(std::int64_t number) { Name = QueueItemName(SiteName, number, Compressed); }

void TDataQueueObject::Write(const void* data, std::size_t size) {
    if (!Stream) throw EFileError("Cannot write file \"" + CurrentPath() + "\". It is closed", EBADF);
    // A short write raises with the errno the write left behind.
    if (!WriteAll(Stream.Get(), std::string_view(static_cast<const char*>(data), size)))
        RaiseFileError("Cannot write file", CurrentPath(), errno);
}

void TDataQueueObject::SyncToDisk() {
    // A closed stream has nothing to sync and raises nothing.
    if (Stream && ::fdatasync(Stream.Get()) != 0) RaiseFileError("Cannot write file", CurrentPath(), errno);
}

// ---- TQueueItem

TQueueItem::TQueueItem(TQueueItem&& other) noexcept
    : Owner(std::exchange(other.Owner, nullptr)), Object(std::exchange(other.Object, nullptr)) {}

// The item held so far is discarded first, deleting its file; self-assignment is skipped, as it
// would discard the item being kept.
TQueueItem& TQueueItem::operator=(TQueueItem&& other) noexcept {
    if (this != &other) {
        Discard();
        Owner = std::exchange(other.Owner, nullptr);
        Object = std::exchange(other.Object, nullptr);
    }
    return *this;
}

const std::string& TQueueItem::Name() const {
    static const std::string none;
    // A static empty string lets an emptied handle still return a reference.
    return Object != nullptr ? Object->Name : none;
}

std::string TQueueItem::Path() const { return Object != nullptr ? Object->CurrentPath() : std::string(); }

void TQueueItem::Write(const void* data, std::size_t size) {
    if (Object == nullptr) throw EFileError("Cannot write a queue item that is gone", EBADF);
    Object->Write(data, size);
}

void TQueueItem::MakeDurable() {
    if (Object != nullptr) Owner->MakeDurable(Object);
}

// If CommitItem raises, the handle still holds the item, so a later Discard can remove it; a
// second Commit does nothing.
void TQueueItem::Commit() {
    if (Object == nullptr) return;
    Owner->CommitItem(Object);
    Owner = nullptr;
    Object = nullptr;
}

void TQueueItem::Discard() noexcept {
    if (Object == nullptr) return;
    Owner->DiscardItem(Object);
    Owner = nullptr;
    Object = nullptr;
}

// ---- TDataQueueList

bool TDataQueueList::Contains(const TDataQueueObject* item) const {
    // Items are found by pointer identity, one by one.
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

// Splits a queue file name into site and number: field 0 collects the site until '=' or '.', field
// 1 the number until the next '.'. For "abc=_000000000042.zlib": '=' moves to field 1, the '_'
// there is skipped, the digits give 42 and the '.' stops the walk. A second '=' makes the rest
// ignored.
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
    // Only a leading sign counts; a sign alone gives 0.
    if (i < numberText.size() && (numberText[i] == '-' || numberText[i] == '+')) negative = numberText[i++] == '-';
    if (i == numberText.size()) return;
    std::int64_t value = 0;
    for (; i < numberText.size(); ++i) {
        const char c = numberText[i];
        // The check keeps value * 10 + digit within INT64_MAX, so "-9223372036854775808" gives 0
        // as well; any non-digit also leaves number at 0.
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) return;
        value = value * 10 + (c - '0');
    }
    number = negative ? -value : value;
}

std::string QueueItemName(const std::string& siteName, std::int64_t number, bool compressed) {
    char digits[32];
    // At least twelve digits, zero-padded: 42 gives "=_000000000042", -42 gives "=_-00000000042";
    // 32 bytes hold the longest 64-bit number.
    std::snprintf(digits, sizeof digits, "=_%.12lld", static_cast<long long>(number));
    return SafeFileName(siteName) + digits + (compressed ? ".zlib" : "");
}

// A leading dot hides the file while it is being written.
std::string TemporaryQueueName(const std::string& queueName) { return "." + queueName + ".data.part"; }

bool IsTemporaryQueueName(const std::string& fileName) {
    // More than 11 characters: a dot, at least one name character and ".data.part", so
    // ".data.part" itself and "..data.part" do not count.
    return fileName.size() > 11 && fileName[0] == '.' && fileName.ends_with(".data.part");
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

// The first call after SetQueueID(n) returns n + 1.
std::int64_t TQueue::NextNumber() {
    std::lock_guard<std::mutex> counter(CounterLock);
    return ++FQueueID;
}

namespace {

bool EntryExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

TQueueItem TQueue::NewItem(const std::string& siteName, bool compressed) {
    std::lock_guard<std::recursive_mutex> list(ListLock);
    for (;;) {
        auto item = std::make_unique<TDataQueueObject>(siteName, compressed, NextNumber(), FQueuePath);
        const char* temporary = item->TemporaryPath.c_str();
        // O_EXCL with O_NOFOLLOW fails on any existing entry, a symbolic link included, so an old
        // file is never reused or followed.
        item->Stream.Reset(::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!item->Stream) {
            if (errno == EEXIST) continue;  // a number handed out before an abnormal end
            RaiseFileError("Cannot create file", item->TemporaryPath, errno);
        }
        // A finished file already carries this number: the new temporary file is removed and the
        // next number tried.
        if (EntryExists(item->QueuePath())) {
            ::unlink(temporary);
            continue;
        }
        // The lock result is ignored.
        TryLockFile(item->Stream.Get(), FileShare::Exclusive);  // a fresh file: nobody else can hold it
        TDataQueueObject* object = item.get();
        Items.Add(std::move(item));
        return TQueueItem(this, object);
    }
}

// Data is synced before the rename, so the queue name never shows data that was not on disk; Named
// makes a second call return at once.
void TQueue::MakeDurable(TDataQueueObject* item) {
    if (item->Named) return;
    item->SyncToDisk();
    struct stat info {};
    if (::fstat(item->Stream.Get(), &info) != 0) RaiseFileError("Cannot read file", item->TemporaryPath, errno);
    // An empty item has nothing to lose; it is deleted at commit.
    if (info.st_size == 0) return;
    // RENAME_NOREPLACE fails with EEXIST rather than replacing a file of that name.
    while (::renameat2(AT_FDCWD, item->TemporaryPath.c_str(), AT_FDCWD, item->QueuePath().c_str(),
                       RENAME_NOREPLACE) != 0) {
        if (errno != EEXIST) RaiseFileError("Cannot rename file", item->TemporaryPath, errno);
        // Someone else took the name meanwhile: never over their file, the item takes the next number.
        std::lock_guard<std::recursive_mutex> list(ListLock);
        item->Renumber(NextNumber());
    }
    item->Named = true;
    // The directory is synced so that the rename itself survives a crash.
    SyncDirectory(FQueuePath);
}

void TQueue::CommitItem(TDataQueueObject* item) {
    MakeDurable(item);
    std::lock_guard<std::recursive_mutex> list(ListLock);
    // An item already discarded or committed is not in the list and is left alone.
    if (!Items.Contains(item)) return;
    item->Stream.Reset();  // synced already: a failing close has nothing left to lose
    const std::int64_t size = GetFileSize(item->CurrentPath());
    // An empty item is deleted rather than delivered; a size below 0 neither deletes nor notifies,
    // but the item still leaves the list.
    if (size == 0) {
        ::unlink(item->CurrentPath().c_str());
    } else if (size > 0 && Thread) {
        Thread->NotifyFile(item->Name + ".data");
    }
    Items.Remove(item);
}

void TQueue::DiscardItem(TDataQueueObject* item) noexcept {
    std::lock_guard<std::recursive_mutex> list(ListLock);
    if (!Items.Contains(item)) return;
    ::unlink(item->CurrentPath().c_str());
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
        // Setting the state it already has does nothing.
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

// Gives both names of each open item, the queue name with ".data" and the temporary one, whether
// or not either file exists yet.
std::set<std::string> TQueue::OpenItemNames() {
    std::lock_guard<std::recursive_mutex> list(ListLock);
    std::set<std::string> names;
    for (const auto& item : Items.All()) {
        names.insert(item->Name + ".data");
        names.insert(TemporaryQueueName(item->Name));
    }
    return names;
}

}  // namespace qx
