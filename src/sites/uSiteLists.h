#pragma once
// Sites: their configuration, their run-time state, the one name-sorted list every thread reaches
// them through, the filtered view the operator sees, and the weekly collection schedule.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "sites/ListofLists.h"
#include "sites/TMRWSync.h"
#include "sites/uCSV.h"

namespace qx {

enum TSiteMode : std::uint8_t { smFTP = 0, smEmail = 1, smProxy = 2 };

const char* SiteModeText(TSiteMode mode);             // "FTP", "Email", "Proxy"
TSiteMode SiteModeFromText(const std::string& text);  // any case; anything else is smFTP

// Keeps only "-", digits, letters, "_" and "~".
std::string CleanSiteName(const std::string& name);
// A device that begins with "$" is reached by dialling.
inline bool IsDialUpDevice(const std::string& device) { return !device.empty() && device[0] == '$'; }
// Case-insensitive (ASCII) ordering of names: negative, 0 or positive.
int CompareText(const std::string& a, const std::string& b);

struct TSiteRecord {
    std::string Name;
    std::string Key;
    std::string Destination;
    TSiteMode Mode = smFTP;
    std::string Device;
    std::uint16_t Port = 0;
    std::string User;
    std::string Password;
    std::uint8_t DayFlagsA = 0;  // bit 0 Monday ... bit 6 Sunday
    std::int32_t StartA = 0;     // seconds after midnight
    std::int32_t EndA = 0;
    std::int32_t IntervalA = 0;  // seconds; -1 once a day at StartA
    std::int32_t IntervalB = 0;  // seconds; 0 never
    std::uint16_t LocalPort = 0;
    std::string LocalAddress;
    std::string LocalSubnet;
};

enum class DeliveryState : std::uint8_t {
    Idle = 0,
    OutputExists = 1,
    OutputUnavailable = 2,
    OutputError = 3,
    OutputFail = 4,
    KeyFail = 5,
    ZlibError = 6,
    Error = 7,
};
// "Idle" ... "Error!"; empty outside 0 to 7.
std::string DeliveryStatusText(std::uint8_t status);

// The parts of an entry that Assign copies.
enum TSiteParts : std::uint8_t {
    spConfig = 1,
    spCollection = 2,
    spDelivery = 4,
    spAll = spConfig | spCollection | spDelivery,
};

class TSiteEntry {
public:
    TSiteRecord Config;

    TDateTime LastCollection = 0;
    bool Pending = false;
    TDateTime CollectDeferredUntil = 0;
    bool Active = false;

    std::uint8_t DeliveryStatus = 0;
    std::int32_t PendingFiles = 0;
    std::int64_t PendingBytes = 0;
    TDateTime DeliveryDeferredUntil = 0;

    std::vector<std::string> Messages;  // newest first

    // Copies the chosen parts from source, or clears them when source is null. Never the messages.
    void Assign(const TSiteEntry* source, unsigned parts = spAll);
};

constexpr int SiteListBlockSize = 1024;
constexpr int MaxMessageLines = 100;
constexpr int TrimmedMessageLines = 75;
constexpr int MaxCollectorThreads = 40;

class TSiteList : public THugeSortedList<TSiteEntry> {
public:
    TSiteList();
    ~TSiteList() override;

    int Compare(const TSiteEntry* item, const TSiteEntry* key) const override;

    void LoadFromFile(const std::string& path);
    void SaveToFile(const std::string& path);

    int IndexOfName(const std::string& name);
    TSiteEntry* FindSite(const std::string& name);  // use only while holding Sync
    bool CopySite(const std::string& name, TSiteEntry* target);
    void AddMessage(const std::string& name, const std::string& text);
    void GetMessages(const TSiteEntry* entry, std::vector<std::string>& lines);
    void MarkCollected(const std::string& name);
    void SetActive(const std::string& name, bool flag);
    void AddPending(const std::string& name, std::int32_t files, std::int64_t bytes);
    void SetDeliveryStatus(const std::string& name, std::uint8_t status, TDateTime until);
    void ResetPending();
    void UpdatePending();
    void UpdatePending(TDateTime now);

    // The text the operator sees; the caller holds Sync.
    static std::string StatusText(const TSiteEntry& entry);

    TmpReadWriteSync Sync;
    std::atomic<int> CollectDeferMinutes{5};

private:
    TSiteEntry* Lookup(const std::string& name);          // caller holds Sync
    TSiteEntry* LookupOrCreate(const std::string& name);  // caller holds Sync
    void ReadRecordInto(TSiteEntry& entry);

    TSiteEntry Probe;
    TCSVFile CSVFile;
};

// The operator's view: a filtered, re-sorted index over the entries of a site list.
class TSiteShadowList : public THugeSortedList<TSiteEntry> {
public:
    enum Filter { fAll = 0, fPending = 1, fActive = 2, fIdle = 3, fQueued = 4, fError = 5 };
    enum Key { skName = 0, skDestination = 1, skStatus = 2, skLastCollection = 3 };

    explicit TSiteShadowList(TSiteList& siteList);
    ~TSiteShadowList() override;

    int Compare(const TSiteEntry* item, const TSiteEntry* key) const override;
    void FreeItem(TSiteEntry*) override {}  // the entries belong to the site list

    void Rebuild(int filter, int sortKey, bool ascending);
    static bool PassesFilter(const TSiteEntry& entry, int filter);

    TSiteList& SiteList;
    int SortKey = skName;
    bool Ascending = true;
};

// Whether the timer may start an FTP collector for a pending site now. runningThreads is the number
// of collector threads counted once at the start of the tick.
bool MayStartCollection(const TSiteEntry& site, TDateTime now, bool modemBusy, int runningThreads);

}  // namespace qx
