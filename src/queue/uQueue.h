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

namespace qx {

class TQueueThread;

// One queue file being written by a collector.
class TDataQueueObject {
public:
    TDataQueueObject(std::string name, std::string path, int stream);
    ~TDataQueueObject();
    TDataQueueObject(const TDataQueueObject&) = delete;
    TDataQueueObject& operator=(const TDataQueueObject&) = delete;

    // Appends all of data; raises EFileError when the file cannot take it.
    void Write(const void* data, std::size_t size);
    // Forces what was written to stable storage, before the sender may delete its copy.
    void SyncToDisk();
    void Close();
    bool IsOpen() const { return Stream >= 0; }

    const std::string Name;  // base name without ".data"
    const std::string Path;  // full path of the file
    int Stream = -1;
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

    // A new, empty queue file for the site under the next number. Never reuses an existing file:
    // after an abnormal end the counter may hand out a number again, and that number is skipped.
    TDataQueueObject* NewItem(const std::string& siteName, bool compressed);
    // Closes the file; an empty one is deleted, another is handed to the delivery thread.
    void CommitItem(TDataQueueObject* item);
    // The collection failed: the file is emptied and deleted.
    void DiscardItem(TDataQueueObject* item);

    bool Active();
    // Starts or stops the delivery thread; it takes a copy of the settings when it starts.
    void SetActive(bool active);

    // Base names (with ".data") of the files being written now; the delivery thread leaves them alone.
    std::set<std::string> OpenItemNames();

    // Settings read by the delivery thread when it starts; changed only while delivery is off.
    int ArchiveDays = 7;
    int DeferTime = 5;       // minutes
    bool DoubleLock = true;  // never append to a destination that is still there

private:
    friend class TQueueThread;

    std::mutex CounterLock;
    std::recursive_mutex ListLock;
    std::int64_t FQueueID = 0;
    std::string FArchivePath;
    std::string FQueuePath;
    TDataQueueList Items;
    std::unique_ptr<TQueueThread> Thread;
};

}  // namespace qx
