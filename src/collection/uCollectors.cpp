#include "collection/uCollectors.h"

#include <algorithm>

#include "platform/DateTime.h"
#include "sites/TMRWSync.h"

namespace qx {

TCollectorThreadList CollectorThreads;
std::atomic<bool> ModemBusy{false};
std::atomic<TCollectorModemThread*> DialingThread{nullptr};
std::atomic<bool> FTPPassive{false};

namespace {

std::mutex DialUpEntryLock;
std::string DialUpEntryValue = "Tarrowin";

}  // namespace

bool TryAcquireModem() { return !ModemBusy.exchange(true); }

void ReleaseModem() { ModemBusy.store(false); }

std::string DialUpEntry() {
    std::lock_guard<std::mutex> lock(DialUpEntryLock);
    return DialUpEntryValue;
}

void SetDialUpEntry(const std::string& entry) {
    std::lock_guard<std::mutex> lock(DialUpEntryLock);
    DialUpEntryValue = entry;
}

// ---- TCollectorThread

TCollectorThread::TCollectorThread(const std::string& siteName) : TThread(true), FSiteName(siteName) {}

TCollectorThread::~TCollectorThread() {
    // The concrete class has stopped the thread already; this only covers one that forgot to.
    TerminateAndWait();
    Unregister();
}

void TCollectorThread::Register() {
    if (!Registered.exchange(true)) CollectorThreads.Add(this);
}

void TCollectorThread::Unregister() {
    if (Registered.exchange(false)) CollectorThreads.Remove(this);
}

std::string TCollectorThread::SiteName() const {
    std::lock_guard<std::mutex> lock(StateLock);
    return FSiteName;
}

void TCollectorThread::SetSiteName(const std::string& name) {
    std::lock_guard<std::mutex> lock(StateLock);
    FSiteName = name;
}

bool TCollectorThread::StatusError() const {
    std::lock_guard<std::mutex> lock(StateLock);
    return FStatusError;
}

std::string TCollectorThread::StatusText() const {
    std::lock_guard<std::mutex> lock(StateLock);
    return FStatusText;
}

bool TCollectorThread::LoadSite(const std::string& name) {
    SetSiteName(name);
    if (SiteList == nullptr) {
        Site.Assign(nullptr);
        return false;
    }
    TReadLock lock(SiteList->Sync);
    const TSiteEntry* entry = SiteList->FindSite(name);
    Site.Assign(entry);  // null clears
    return entry != nullptr;
}

void TCollectorThread::SetStatus(bool error, const std::string& text) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(StateLock);
        FStatusError = error;
        FStatusText = text;
        name = FSiteName;
    }
    if (SiteList != nullptr) {
        SiteList->AddMessage(name, DateTimeToStr(Now()) + ">" + (error ? "*" : " ") + text);
    }
    if (!OnStatus) return;
    try {
        // The status travels with the call: another session's SetStatus may have replaced the fields.
        Synchronize([this, error, &text] { DoStatus(error, text); });
    } catch (...) {
        // The operator's display is a courtesy; the line is in the site's messages already.
    }
}

void TCollectorThread::DoStatus(bool error, const std::string& text) {
    if (OnStatus) OnStatus(this, error, text);
}

// ---- TCollectorModemThread
//
// Interim bodies for network sites only: dialling arrives with the dial-up manager.

void TCollectorModemThread::ParseDevice(const std::string& device) {
    UseModem = IsDialUpDevice(device);
    Host = UseModem ? std::string() : device;
}

bool TCollectorModemThread::Dial() {
    if (SiteList != nullptr) SiteList->SetActive(SiteName(), true);
    if (!UseModem) return true;
    LastRasError = "Dial-up is not available";
    return false;
}

void TCollectorModemThread::HangUp() {
    if (SiteList != nullptr) SiteList->SetActive(SiteName(), false);
    if (OwnsModem) {
        OwnsModem = false;
        ReleaseModem();
    }
    TCollectorModemThread* self = this;
    DialingThread.compare_exchange_strong(self, nullptr);
}

// ---- TCollectorThreadList

void TCollectorThreadList::Add(TCollectorThread* thread) {
    std::lock_guard<std::mutex> lock(Lock);
    if (std::find(Threads.begin(), Threads.end(), thread) == Threads.end()) Threads.push_back(thread);
}

void TCollectorThreadList::Remove(TCollectorThread* thread) {
    std::lock_guard<std::mutex> lock(Lock);
    const auto it = std::find(Threads.begin(), Threads.end(), thread);
    if (it != Threads.end()) Threads.erase(it);
}

int TCollectorThreadList::Count() const {
    std::lock_guard<std::mutex> lock(Lock);
    return static_cast<int>(Threads.size());
}

TCollectorThread* TCollectorThreadList::FindBySite(const std::string& name) const {
    std::lock_guard<std::mutex> lock(Lock);
    for (TCollectorThread* thread : Threads) {
        if (CompareText(thread->SiteName(), name) == 0) return thread;
    }
    return nullptr;
}

int TCollectorThreadList::FreeFinished() {
    std::vector<TCollectorThread*> finished;
    {
        // Choosing under the lock means an unfinished thread is not touched once the lock is gone,
        // even if its owner frees it meanwhile.
        std::lock_guard<std::mutex> lock(Lock);
        for (TCollectorThread* thread : Threads) {
            if (thread->Finished.load()) finished.push_back(thread);
        }
    }
    // Outside the lock: each destructor takes the thread out of the list.
    for (TCollectorThread* thread : finished) delete thread;
    return static_cast<int>(finished.size());
}

void TCollectorThreadList::TerminateMatching(const std::function<bool(TCollectorThread*)>& matches) {
    std::vector<TCollectorThread*> chosen;
    {
        std::lock_guard<std::mutex> lock(Lock);
        for (TCollectorThread* thread : Threads) {
            if (matches(thread)) chosen.push_back(thread);
        }
    }
    for (TCollectorThread* thread : chosen) {
        thread->Terminate();
        thread->WaitFor();
        delete thread;
    }
}

}  // namespace qx
