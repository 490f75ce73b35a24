/*
 * Keeps per-site lists of queued file names: sites are looked up case-insensitively through a
 * reused probe, and each site's names stay sorted and unique without regard to case.
 */
#include "queue/uQueueThreadLists.h"

#include <algorithm>

#include "sites/uSiteLists.h"

namespace qx {

bool TQueueThreadEntry::AddFile(const std::string& name) {
    const auto at = std::lower_bound(Files.begin(), Files.end(), name, [](const std::string& a, const std::string& b) {
        return CompareText(a, b) < 0;
    });
    // A name equal apart from case, such as "A.data" beside "a.data", counts as already present.
    if (at != Files.end() && CompareText(*at, name) == 0) return false;
    Files.insert(at, name);
    return true;
}

TQueueThreadList::TQueueThreadList() : THugeSortedList<TQueueThreadEntry>(1024) {}

TQueueThreadList::~TQueueThreadList() { Clear(); }

int TQueueThreadList::Compare(const TQueueThreadEntry* item, const TQueueThreadEntry* key) const {
    return CompareText(item->SiteName, key->SiteName);
}

TQueueThreadEntry* TQueueThreadList::FindOrAdd(const std::string& siteName) {
    Probe.SiteName = siteName;
    if (TQueueThreadEntry* entry = FindItem(&Probe)) return entry;
    auto* entry = new TQueueThreadEntry(siteName);
    Add(entry);
    return entry;
}

void TQueueThreadList::RemoveEntry(TQueueThreadEntry* entry) {
    // Only an entry found by reference is deleted.
    if (Remove(entry) >= 0) delete entry;
}

}  // namespace qx
