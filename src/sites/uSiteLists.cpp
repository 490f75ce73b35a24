/*
 * Keeps the sites in a list sorted by case-folded name and stores their configuration in a CSV
 * site file whose columns are fixed by SiteColumns. Public TSiteList methods hold Sync for their
 * whole body and work through the unlocked helpers Lookup and LookupOrCreate, which share the
 * member Probe as their search key. Because Sync is a single recursive mutex, even read-locked
 * calls run alone. Loading merges the file into the live entries and drops inactive sites the file
 * no longer names, while saving writes every entry to a replacement file. UpdatePending and
 * MayStartCollection decide when a site is due for collection, and TSiteShadowList gives filtered,
 * re-sorted views of the same entries.
 */
#include "sites/uSiteLists.h"

#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/Exceptions.h"
#include "platform/FileDescriptor.h"
#include "platform/SafeReplace.h"

namespace qx {
namespace {

// The site file's columns, in the order they are written.
const struct {
    const char* Name;
    TSchemaFieldType Type;
} SiteColumns[] = {
    {"Name", ctString},          {"Key", ctString},          {"Destination", ctString},
    {"Mode", ctString},          {"Device", ctString},       {"Port", ctInteger},
    {"User", ctString},          {"Password", ctString},     {"Day Flags A", ctInteger},
    {"Start A", ctInteger},      {"End A", ctInteger},       {"Interval A", ctInteger},
    {"Interval B", ctInteger},   {"Local Port", ctInteger},  {"Local Address", ctString},
    {"Local Subnet", ctString},  {"Last Collection", ctDateTime},
};

// Letters, digits, '-', '_' and '~' only, all ASCII.
bool IsAllowedNameChar(unsigned char c) {
    return c == '-' || c == '_' || c == '~' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}

// Adding 32 maps an ASCII capital to its lowercase letter.
unsigned char FoldCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Any stat failure, permission errors included, counts as absent.
bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Statuses 2 to 5 are the "Output Unavailable", "Output Error", "Output Fail" and "Key Fail"
// entries of DeliveryStatusText's table; 6 and 7 do not count.
bool HasDeliveryFault(const TSiteEntry& entry) {
    return entry.DeliveryStatus >= 2 && entry.DeliveryStatus <= 5;
}

}  // namespace

const char* SiteModeText(TSiteMode mode) {
    switch (mode) {
        case smEmail: return "Email";
        case smProxy: return "Proxy";
        case smFTP: break;
    }
    // smFTP and any value outside the enum both give "FTP".
    return "FTP";
}

// Any other text, empty included, is FTP; matching ignores case, so SiteModeText's output always
// reads back as the same mode.
TSiteMode SiteModeFromText(const std::string& text) {
    if (CompareText(text, "email") == 0) return smEmail;
    if (CompareText(text, "proxy") == 0) return smProxy;
    return smFTP;
}

// For example, "Site #1.a" becomes "Site1a".
std::string CleanSiteName(const std::string& name) {
    std::string clean;
    clean.reserve(name.size());
    for (const char c : name) {
        if (IsAllowedNameChar(static_cast<unsigned char>(c))) clean += c;
    }
    return clean;
}

// Returns the difference of the first differing folded bytes, else the length order: "abc" against
// "ABD" gives -1, and "ab" against "ABC" gives -1.
int CompareText(const std::string& a, const std::string& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const int d = FoldCase(static_cast<unsigned char>(a[i])) - FoldCase(static_cast<unsigned char>(b[i]));
        if (d != 0) return d;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

std::string DeliveryStatusText(std::uint8_t status) {
    static const char* const texts[] = {"Idle",       "Output Exists", "Output Unavailable", "Output Error",
                                        "Output Fail", "Key Fail",      "zlib Error",         "Error!"};
    // Codes of 8 and above have no text.
    return status < 8 ? texts[status] : "";
}

// parts is a mask of sp flags. A null source copies from a default-constructed entry, which resets
// the chosen parts. Messages belong to no part and are never copied.
void TSiteEntry::Assign(const TSiteEntry* source, unsigned parts) {
    static const TSiteEntry cleared;
    const TSiteEntry& from = source != nullptr ? *source : cleared;
    if (parts & spConfig) Config = from.Config;
    if (parts & spCollection) {
        LastCollection = from.LastCollection;
        Pending = from.Pending;
        CollectDeferredUntil = from.CollectDeferredUntil;
        Active = from.Active;
    }
    if (parts & spDelivery) {
        DeliveryStatus = from.DeliveryStatus;
        PendingFiles = from.PendingFiles;
        PendingBytes = from.PendingBytes;
        DeliveryDeferredUntil = from.DeliveryDeferredUntil;
    }
}

// ---- TSiteList ----

TSiteList::TSiteList() : THugeSortedList<TSiteEntry>(SiteListBlockSize) {
    // The schema's order is the order that ReadRecordInto and SaveToFile walk through the columns.
    for (const auto& column : SiteColumns) CSVFile.Schema.AddField(column.Name, column.Type);
}

TSiteList::~TSiteList() { Clear(); }

int TSiteList::Compare(const TSiteEntry* item, const TSiteEntry* key) const {
    // Keyed on the name without case, so "alpha" and "ALPHA" are the same site.
    return CompareText(item->Config.Name, key->Config.Name);
}

TSiteEntry* TSiteList::Lookup(const std::string& name) {
    // Callers must hold Sync: writing the shared Probe is a change even when the caller holds only
    // a read lock.
    if (name.empty()) return nullptr;
    Probe.Config.Name = name;
    return FindItem(&Probe);
}

TSiteEntry* TSiteList::LookupOrCreate(const std::string& name) {
    if (TSiteEntry* entry = Lookup(name)) return entry;
    // LookupOrCreate returns null only for an empty name.
    if (name.empty()) return nullptr;
    auto* entry = new TSiteEntry;
    entry->Config.Name = name;
    Add(entry);
    return entry;
}

// Reads columns 2 to 17 of the current record; absent columns leave the field as it is.
void TSiteList::ReadRecordInto(TSiteEntry& entry) {
    TSiteRecord& c = entry.Config;
    auto str = [this](std::string& field) {
        if (CSVFile.HasValue()) field = CSVFile.ReadString(); else CSVFile.Skip();
    };
    // Integers are cut to the field's width, as the file format always allowed.
    auto num = [this](auto& field) {
        using Field = std::remove_reference_t<decltype(field)>;
        // For a 16-bit unsigned field, for example, 70000 becomes 4464.
        if (CSVFile.HasValue()) field = static_cast<Field>(CSVFile.ReadInteger()); else CSVFile.Skip();
    };
    str(c.Key);
    str(c.Destination);
    if (CSVFile.HasValue()) c.Mode = SiteModeFromText(CSVFile.ReadString()); else CSVFile.Skip();
    str(c.Device);
    num(c.Port);
    str(c.User);
    str(c.Password);
    num(c.DayFlagsA);
    num(c.StartA);
    num(c.EndA);
    num(c.IntervalA);
    num(c.IntervalB);
    num(c.LocalPort);
    str(c.LocalAddress);
    str(c.LocalSubnet);
    // ReadDateTime throws EConvertError on an impossible date, which ends the load.
    if (CSVFile.HasValue()) entry.LastCollection = CSVFile.ReadDateTime(); else CSVFile.Skip();
}

void TSiteList::LoadFromFile(const std::string& path) {
    // A missing file changes nothing; existing entries stay as they are.
    if (!FileExists(path)) return;
    TWriteLock lock(Sync);
    // Gathers every entry the file names, for the removal pass below.
    TSiteShadowList seen(*this);
    struct Closer {
        TCSVFile& File;
        // Closes the file on every exit, exceptions included.
        ~Closer() { File.CloseRead(); }
    } closer{CSVFile};
    CSVFile.OpenRead(path);
    while (CSVFile.ReadRecord()) {
        std::string name;
        // The name is cleaned before lookup, so names differing only in dropped characters merge
        // into one site; a later record for the same site overwrites the earlier one.
        if (CSVFile.HasValue()) name = CleanSiteName(CSVFile.ReadString()); else CSVFile.Skip();
        if (name.empty()) continue;
        TSiteEntry* entry = LookupOrCreate(name);
        // An impossible value ends the load here: what was read stays, nothing is removed.
        ReadRecordInto(*entry);
        seen.Add(entry);
    }
    // Walks backwards so DestroyAt never shifts an index still to be visited; active sites survive
    // even when the file dropped them.
    for (int i = Count() - 1; i >= 0; --i) {
        TSiteEntry* entry = Get(i);
        if (!entry->Active && seen.FindItem(entry) == nullptr) DestroyAt(i);
    }
}

void TSiteList::SaveToFile(const std::string& path) {
    // Sync is exclusive even here, which keeps a save and a load from sharing CSVFile at once.
    TReadLock lock(Sync);
    // Written beside the old file and renamed over it, so a failed or interrupted save never leaves a
    // truncated site file behind. It holds passwords and keys: a new file is the owner's alone.
    TFileReplacement replacement(path, 0600, "Cannot write file");
    try {
        // The writer closes its own descriptor; the replacement syncs the file through the other.
        TFileDescriptor copy(::fcntl(replacement.Descriptor(), F_DUPFD_CLOEXEC, 0));
        if (!copy) RaiseFileError("Cannot write file", path, errno);
        CSVFile.OpenWrite(std::move(copy), path);
        TCursor at;
        CursorAt(0, at);
        for (TSiteEntry* entry = ItemAtCursor(at); entry != nullptr; entry = Next(at) ? ItemAtCursor(at) : nullptr) {
            const TSiteRecord& c = entry->Config;
            // The writes must follow SiteColumns' order and types, since CheckColumn throws "Field
            // type mismatch" at the first difference.
            CSVFile.WriteString(c.Name);
            CSVFile.WriteString(c.Key);
            CSVFile.WriteString(c.Destination);
            CSVFile.WriteString(SiteModeText(c.Mode));
            CSVFile.WriteString(c.Device);
            CSVFile.WriteInteger(c.Port);
            CSVFile.WriteString(c.User);
            CSVFile.WriteString(c.Password);
            CSVFile.WriteInteger(c.DayFlagsA);
            CSVFile.WriteInteger(c.StartA);
            CSVFile.WriteInteger(c.EndA);
            CSVFile.WriteInteger(c.IntervalA);
            CSVFile.WriteInteger(c.IntervalB);
            CSVFile.WriteInteger(c.LocalPort);
            CSVFile.WriteString(c.LocalAddress);
            CSVFile.WriteString(c.LocalSubnet);
            CSVFile.WriteDateTime(entry->LastCollection);
            CSVFile.WriteRecord();
        }
        CSVFile.CloseWrite();
    } catch (...) {
        try {
            // Closing again releases the descriptor after a failure in the middle of the file.
            CSVFile.CloseWrite();
        } catch (const Exception&) {
            // The first failure is the one to report.
        }
        throw;
    }
    // Reached only when every record was written and the close succeeded.
    replacement.Commit();
}

int TSiteList::IndexOfName(const std::string& name) {
    TReadLock lock(Sync);
    // The index is a position in name order; any later change to the list can shift it.
    if (name.empty()) return -1;
    Probe.Config.Name = name;
    int index = 0;
    return Find(&Probe, index) ? index : -1;
}

TSiteEntry* TSiteList::FindSite(const std::string& name) {
    TReadLock lock(Sync);
    return Lookup(name);
}

bool TSiteList::CopySite(const std::string& name, TSiteEntry* target) {
    TReadLock lock(Sync);
    const TSiteEntry* entry = Lookup(name);
    if (entry == nullptr) return false;
    // With a null target, this only tests whether the site exists.
    if (target != nullptr) target->Assign(entry, spAll);
    return true;
}

void TSiteList::AddMessage(const std::string& name, const std::string& text) {
    TWriteLock lock(Sync);
    TSiteEntry* entry = Lookup(name);
    // Unknown sites are ignored, not created.
    if (entry == nullptr) return;
    // Newest first; once the count passes MaxMessageLines, the oldest lines beyond
    // TrimmedMessageLines are cut.
    entry->Messages.insert(entry->Messages.begin(), text);
    if (static_cast<int>(entry->Messages.size()) > MaxMessageLines) entry->Messages.resize(TrimmedMessageLines);
}

void TSiteList::GetMessages(const TSiteEntry* entry, std::vector<std::string>& lines) {
    TReadLock lock(Sync);
    // Copies under the lock; a null entry gives an empty list.
    lines = entry != nullptr ? entry->Messages : std::vector<std::string>{};
}

void TSiteList::MarkCollected(const std::string& name) {
    TWriteLock lock(Sync);
    TSiteEntry* entry = Lookup(name);
    // Unknown sites are ignored; a collection also lifts any collection deferral.
    if (entry == nullptr) return;
    entry->Pending = false;
    entry->LastCollection = Now();
    entry->CollectDeferredUntil = 0;
}

void TSiteList::SetActive(const std::string& name, bool flag) {
    TWriteLock lock(Sync);
    TSiteEntry* entry = LookupOrCreate(name);
    if (entry == nullptr) return;
    // Only the switch from inactive to active clears the old messages.
    if (flag && !entry->Active) entry->Messages.clear();
    entry->Active = flag;
}

void TSiteList::AddPending(const std::string& name, std::int32_t files, std::int64_t bytes) {
    TWriteLock lock(Sync);
    TSiteEntry* entry = LookupOrCreate(name);
    if (entry == nullptr) return;
    // Zero means reset, not add: (3, 100) twice gives 6 files and 200 bytes, then (0, 50) gives 0
    // files and 250 bytes.
    if (files == 0) {
        entry->PendingFiles = 0;
        entry->DeliveryDeferredUntil = 0;
    } else {
        entry->PendingFiles += files;
    }
    if (bytes == 0) entry->PendingBytes = 0; else entry->PendingBytes += bytes;
}

void TSiteList::SetDeliveryStatus(const std::string& name, std::uint8_t status, TDateTime until) {
    TWriteLock lock(Sync);
    TSiteEntry* entry = LookupOrCreate(name);
    if (entry == nullptr) return;
    entry->DeliveryStatus = status;
    // A non-positive until keeps any earlier deferral.
    if (until > 0) entry->DeliveryDeferredUntil = until;
}

void TSiteList::ResetPending() {
    TWriteLock lock(Sync);
    ForEach([](TSiteEntry* entry) {
        entry->PendingFiles = 0;
        entry->PendingBytes = 0;
    });
}

void TSiteList::UpdatePending() { UpdatePending(Now()); }

void TSiteList::UpdatePending(TDateTime now) {
    TWriteLock lock(Sync);
    const DateTimeParts parts = DecodeDateTime(now);
    // DayOfTheWeek's 1 to 7 map to bits 0 to 6, so day 3 tests the mask value 4.
    const unsigned dayBit = 1u << (DayOfTheWeek(now) - 1);
    const std::int64_t second = parts.Hour * 3600 + parts.Minute * 60 + parts.Second;
    const TDateTime today = DateOf(now);
    ForEach([&](TSiteEntry* entry) {
        const TSiteRecord& c = entry->Config;
        if (c.Mode != smFTP) return;
        // Zone A needs the day's bit plus either a positive interval with now inside [StartA,
        // EndA), or once a day (-1) from StartA on; at any other time the IntervalB grid anchored
        // at EndA applies.
        const bool inZoneA = (c.DayFlagsA & dayBit) != 0 &&
                             ((c.IntervalA > 0 && c.StartA <= second && second < c.EndA) ||
                              (c.IntervalA == -1 && second >= c.StartA));
        const std::int64_t anchor = inZoneA ? c.StartA : c.EndA;
        const std::int64_t step = inZoneA ? c.IntervalA : c.IntervalB;
        // A negative step other than "once a day" has no grid; such a site is never due.
        if (step == 0 || step < -1) return;
        std::int64_t due = anchor;
        if (step != -1) {
            // due is the latest grid point at or before now: anchor 3600, step 1800 and second
            // 10000 give r = 1000, so due is 9000; second 600 gives r = -3000 % 1800 = -1200,
            // raised to 600, so due is 0.
            std::int64_t r = (second - anchor) % step;
            if (r < 0) r += step;
            due = second - r;
        }
        // The seconds become a fraction of a day. Pending is only ever set here; MarkCollected
        // clears it.
        if (entry->LastCollection < today + static_cast<double>(due) / SecsPerDay) entry->Pending = true;
    });
}

std::string TSiteList::StatusText(const TSiteEntry& entry) {
    if (entry.Active) return "Active";
    std::string text = DeliveryStatusText(entry.DeliveryStatus);
    // Later assignments win: "Blank device" beats "Pending", which in turn beats the delivery
    // text, and only "Active" beats all of them.
    if (entry.Pending) text = "Pending";
    if (entry.Config.Mode != smProxy && entry.Config.Device.empty()) text = "Blank device";
    return text;
}

// ---- TSiteShadowList ----

TSiteShadowList::TSiteShadowList(TSiteList& siteList)
    : THugeSortedList<TSiteEntry>(SiteListBlockSize), SiteList(siteList) {
    // Keys other than the name can tie, so equal keys must be allowed.
    SetDuplicates(true);
}

TSiteShadowList::~TSiteShadowList() { Clear(); }

int TSiteShadowList::Compare(const TSiteEntry* item, const TSiteEntry* key) const {
    int r = 0;
    switch (SortKey) {
        case skDestination: {
            // Proxy sites come first and sort by name, all others by destination; descending order
            // negates everything, which puts proxies last.
            const bool itemProxy = item->Config.Mode == smProxy, keyProxy = key->Config.Mode == smProxy;
            if (itemProxy != keyProxy) r = itemProxy ? -1 : 1;
            else if (itemProxy) r = CompareText(item->Config.Name, key->Config.Name);
            else r = CompareText(item->Config.Destination, key->Config.Destination);
            break;
        }
        case skStatus:
            r = CompareText(TSiteList::StatusText(*item), TSiteList::StatusText(*key));
            break;
        case skLastCollection:
            r = item->LastCollection < key->LastCollection ? -1 : item->LastCollection > key->LastCollection ? 1 : 0;
            break;
        default:
            r = CompareText(item->Config.Name, key->Config.Name);
            break;
    }
    return Ascending ? r : -r;
}

bool TSiteShadowList::PassesFilter(const TSiteEntry& entry, int filter) {
    switch (filter) {
        case fPending: return entry.Pending;
        case fActive: return entry.Active;
        case fIdle: return !entry.Active && !HasDeliveryFault(entry);
        case fQueued: return entry.PendingBytes > 0;
        case fError:
            // Any collection deferral, current or expired, counts as an error here.
            return HasDeliveryFault(entry) || (entry.Config.Mode == smFTP && entry.Config.Device.empty()) ||
                   entry.CollectDeferredUntil != 0;
        // Unknown filter values let every entry pass.
        default: return true;
    }
}

void TSiteShadowList::Rebuild(int filter, int sortKey, bool ascending) {
    Clear();
    // Set before any Add, because Add sorts by them.
    SortKey = sortKey;
    Ascending = ascending;
    TReadLock lock(SiteList.Sync);
    SiteList.ForEach([&](TSiteEntry* entry) {
        if (PassesFilter(*entry, filter)) Add(entry);
    });
}

bool MayStartCollection(const TSiteEntry& site, TDateTime now, bool modemBusy, int runningThreads) {
    // A deferral must lie strictly before now; a dial-up device also needs the modem free, and the
    // running count must stay below MaxCollectorThreads.
    return site.Config.Mode == smFTP && !site.Active && site.Pending &&
           (site.CollectDeferredUntil == 0 || site.CollectDeferredUntil < now) &&
           (!IsDialUpDevice(site.Config.Device) || !modemBusy) && runningThreads < MaxCollectorThreads;
}

}  // namespace qx
