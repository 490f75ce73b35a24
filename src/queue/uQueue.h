#pragma once
// The on-disk data queue: collectors write each collected file into a numbered queue file, commit it
// when complete, and the delivery thread appends it to the site's destination and archives it.
// Queue files are named <site>=_<12-digit number>[.zlib].data, so they survive a restart and sort in
// the order they were queued.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace qx {

class TQueue;
class TQueueThread;

// One queue file being written by a collector. It is written under a temporary name that no scan
// takes for a queue file ("." + queue name + ".data.part") and takes its queue name only once it is
// complete, so a crash never leaves a partial file for delivery.
class TDataQueueObject {
public:
    TDataQueueObject(std::string siteName, bool compressed, std::int64_t number, std::string directory);
    TDataQueueObject(const TDataQueueObject&) = delete;
    TDataQueueObject& operator=(const TDataQueueObject&) = delete;

    // Appends all of data; raises EFileError when the file cannot take it.
    void Write(const void* data, std::size_t size);
    // Forces what was written to stable storage.
    void SyncToDisk();
    bool IsOpen() const { return Stream.Valid(); }

    // Gives the item another number: its queue name was taken by someone else meanwhile.
    void Renumber(std::int64_t number);
    std::string QueuePath() const { return Directory + Name + ".data"; }
    // Where the file is now: its queue name once it has been given it.
    std::string CurrentPath() const { return Named ? QueuePath() : TemporaryPath; }

    const std::string SiteName;
    const bool Compressed;
    const std::string Directory;
    std::string Name;  // queue name without ".data"
    const std::string TemporaryPath;
    bool Named = false;
    TFileDescriptor Stream;
};

// The handle a collector holds for its queue item: move-only, and discarded when it goes out of
// scope uncommitted, so a failure anywhere cannot leave an item open.
class TQueueItem {
public:
    TQueueItem() = default;
    ~TQueueItem() { Discard(); }
    TQueueItem(TQueueItem&& other) noexcept;
    TQueueItem& operator=(TQueueItem&& other) noexcept;
    TQueueItem(const TQueueItem&) = delete;
    TQueueItem& operator=(const TQueueItem&) = delete;

    explicit operator bool() const { return Object != nullptr; }
    // The queue name without ".data".
    const std::string& Name() const;
    // The file where it is now (tests and messages).
    std::string Path() const;

    void Write(const void* data, std::size_t size);
    // Syncs the complete file and gives it its queue name, both on stable storage, before the sender
    // may delete its copy. Delivery takes it at Commit, or at the next start if Commit never comes.
    void MakeDurable();
    // Durable as above, closed and handed to delivery; an empty file is deleted instead. The handle
    // is empty afterwards. Raises EFileError (the item stays held, and is discarded with the handle).
    void Commit();
    // The collection failed: the file is deleted, under whichever name it has.
    void Discard() noexcept;

private:
    friend class TQueue;
    TQueueItem(TQueue* queue, TDataQueueObject* object) : Owner(queue), Object(object) {}

    TQueue* Owner = nullptr;
    TDataQueueObject* Object = nullptr;
};

// The items being written; removing one destroys it, closing its file.
class TDataQueueList {
public:
    void Add(std::unique_ptr<TDataQueueObject> item) { Items.push_back(std::move(item)); }
    bool Contains(const TDataQueueObject* item) const;
    void Remove(const TDataQueueObject* item);
    std::size_t Count() const { return Items.size(); }
    const std::vector<std::unique_ptr<TDataQueueObject>>& All() const { return Items; }

private:
    std::vector<std::unique_ptr<TDataQueueObject>> Items;
};

// The temporary name of a queue item being written, and whether a file name is one.
std::string TemporaryQueueName(const std::string& queueName);
bool IsTemporaryQueueName(const std::string& fileName);

// Splits a queue file name into site name and number: "North=_000000000042.zlib.data" gives North
// and 42. The number is 0 when it cannot be read.
void ParseQueueName(const std::string& fileName, std::string& siteName, std::int64_t& number);

// "<SafeFileName(site)>=_<number, 12 digits at least>[.zlib]" without ".data".
std::string QueueItemName(const std::string& siteName, std::int64_t number, bool compressed);

class TQueue {
public:
    TQueue();
    ~TQueue();
    TQueue(const TQueue&) = delete;
    TQueue& operator=(const TQueue&) = delete;

    // An empty value selects the default beside the program; a trailing "/" is added.
    void SetQueuePath(const std::string& path);
    void SetArchivePath(const std::string& path);
    const std::string& QueuePath() const { return FQueuePath; }
    const std::string& ArchivePath() const { return FArchivePath; }

    void SetQueueID(std::int64_t value);
    std::int64_t QueueID();

    // A new, empty queue item for the site under the next number. Never reuses an existing file:
    // after an abnormal end the counter may hand out a number again, and that number is skipped.
    TQueueItem NewItem(const std::string& siteName, bool compressed);

    bool Active();
    // Starts or stops the delivery thread; it takes a copy of the settings when it starts.
    void SetActive(bool active);

    // File names of the items being written now, under their temporary and their queue names: the
    // delivery thread's scan neither delivers nor removes them.
    std::set<std::string> OpenItemNames();

    // Settings read by the delivery thread when it starts; changed only while delivery is off.
    int ArchiveDays = 7;
    int DeferTime = 5;       // minutes
    bool DoubleLock = true;  // never append to a destination that is still there

private:
    friend class TQueueThread;
    friend class TQueueItem;

    void MakeDurable(TDataQueueObject* item);
    void CommitItem(TDataQueueObject* item);
    void DiscardItem(TDataQueueObject* item) noexcept;
    // The next number under the counter lock.
    std::int64_t NextNumber();

    std::mutex CounterLock;
    std::recursive_mutex ListLock;
    std::int64_t FQueueID = 0;
    std::string FArchivePath;
    std::string FQueuePath;
    TDataQueueList Items;
    std::unique_ptr<TQueueThread> Thread;
};

}  // namespace qx
