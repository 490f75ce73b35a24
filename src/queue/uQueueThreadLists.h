#pragma once
// The delivery thread's registry: per site, the queue files it still has to deliver, oldest first.
// Private to the delivery thread, so it has no lock of its own.

#include <string>
#include <vector>

#include "sites/ListofLists.h"

namespace qx {

class TQueueThreadEntry {
public:
    explicit TQueueThreadEntry(std::string siteName = {}) : SiteName(std::move(siteName)) {}

    // Keeps Files in ascending order without regard to case; a name already there is not added again
    // (false), so that it is not counted as pending twice either.
    bool AddFile(const std::string& name);

    std::string SiteName;
    // Queue file names (base name + ".data"); their fixed-width numbers make this the queuing order.
    std::vector<std::string> Files;
};

class TQueueThreadList : public THugeSortedList<TQueueThreadEntry> {
public:
    TQueueThreadList();
    ~TQueueThreadList() override;

    int Compare(const TQueueThreadEntry* item, const TQueueThreadEntry* key) const override;

    // The site's entry, made (with no files) when there is none yet.
    TQueueThreadEntry* FindOrAdd(const std::string& siteName);
    // Takes the entry out and destroys it.
    void RemoveEntry(TQueueThreadEntry* entry);

private:
    TQueueThreadEntry Probe;
};

}  // namespace qx
