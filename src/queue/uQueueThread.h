#pragma once
// The delivery thread: every 50 ms it takes one site with queued files, deciphers and inflates them
// in queuing order and appends them to the site's destination file, then archives them. A site whose
// destination fails is held off for DeferTime minutes while the others go on.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/TThread.h"
#include "queue/DecodeChain.h"
#include "queue/uQueueThreadLists.h"

namespace qx {

class TDestinationWriter;
class TQueue;
class TQueueFileInput;

class TQueueThread : public TThread {
public:
    // Copies the queue's settings; raises Exception for an absent queue.
    explicit TQueueThread(TQueue* queue);
    ~TQueueThread() override;

    // A committed queue file (base name + ".data") for the next pass. Never waits on delivery.
    void NotifyFile(const std::string& fileName);

    // The loop's steps, public so that a pass can be run at a chosen time.
    void StartUp(TDateTime now);  // purge due now, then scan the queue directory
    // Whether a site had all its files delivered.
    bool Pass(TDateTime now);
    void TakeNewFiles();
    void ScanQueue();
    // Deletes items left unfinished in the queue directory by an earlier run, logging each.
    void RemoveUnfinishedItems(const std::vector<std::string>& names);
    void PurgeArchive(TDateTime now);

    // The destination template with its date and time codes replaced.
    static std::string ExpandDestination(const std::string& destinationTemplate, TDateTime when);

    const TQueueThreadList& Registry() const { return FRegistry; }
    // How queue files are read; nullptr for the system calls. Tests put in one whose reads fail.
    void SetQueueFileInput(TQueueFileInput* input);
    TDateTime NextPurge = 0;

protected:
    void Execute() override;

private:
    void DeliverSite(TQueueThreadEntry& entry, const std::string& key, const std::string& path, TDateTime now);
    // A DeliverResult; raises when the queue file cannot be opened or read.
    int DeliverFile(const std::string& name, TDestinationWriter& destination, const std::string& key);
    void ArchiveQueueFile(const std::string& name);
    void SetStatus(const std::string& site, int status, TDateTime now);

    TQueue* const Queue;
    std::string ArchivePath;
    std::string QueuePath;
    int ArchiveDays = 7;
    int DeferTime = 5;
    bool DoubleLock = true;
    TQueueFileInput* Input;
    TQueueThreadList FRegistry;
    std::mutex NotifyLock;
    std::vector<std::string> Notified;
};

}  // namespace qx
