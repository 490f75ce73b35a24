#include "collection/uCollectors.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "logging/SafeLog.h"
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

void TCollectorThread::SetStatus(bool error, const std::string& text) noexcept {
    std::string name;
    try {
        {
            std::lock_guard<std::mutex> lock(StateLock);
            FStatusError = error;
            FStatusText = text;
            name = FSiteName;
        }
        if (SiteList != nullptr) {
            SiteList->AddMessage(name, DateTimeToStr(Now()) + ">" + (error ? "*" : " ") + text);
        }
    } catch (...) {
        ReportFailure("status line of " + name + " lost", DescribeCurrentException());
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

namespace {

// Takes the text before the next "$" off rest, with the "$"; all of rest when there is none.
std::string CutField(std::string& rest) {
    const std::size_t dollar = rest.find('$');
    std::string field = rest.substr(0, dollar);
    rest = dollar == std::string::npos ? std::string() : rest.substr(dollar + 1);
    return field;
}

// A device field that leaves the phonebook entry's own value in place.
bool KeepsStoredValue(const std::string& field) {
    return field.empty() || field == "*";
}

// An error status never comes out blank, even for a code the service has no text for.
std::string DialUpErrorText(int code) {
    const std::string text = RasErrorText(code);
    return text.empty() ? "Dial-up error " + std::to_string(code) : text;
}

}  // namespace

TCollectorModemThread::~TCollectorModemThread() {
    ReleaseDialingThread(this);
}

void TCollectorModemThread::ParseDevice(const std::string& device) {
    Host = device;
    UseModem = false;
    if (!IsDialUpDevice(device)) return;

    std::string rest = device.substr(1);
    const std::string phone = CutField(rest);
    const std::string user = CutField(rest);
    const std::string password = CutField(rest);
    Host = rest;
    RasConn = 0;
    DialParams.Size = 0;

    std::vector<std::string> entries;
    if (RasEnumEntries(entries) == 0) {
        const std::string wanted = DialUpEntry();
        // The exact name first: entries are file names here, and letter case can tell two apart.
        auto found = std::find(entries.begin(), entries.end(), wanted);
        if (found == entries.end()) {
            found = std::find_if(entries.begin(), entries.end(),
                                 [&](const std::string& entry) { return CompareText(entry, wanted) == 0; });
        }
        if (found != entries.end()) {
            TRasDialParams params;
            params.Size = RasDialParamsSize;
            params.EntryName = *found;
            // An entry that cannot be read is as good as missing: dialling it could only fail.
            if (RasGetEntryDialParams(params) == 0) {
                if (!KeepsStoredValue(phone)) params.PhoneNumber = CutToFit(phone, RasMaxPhoneNumber);
                if (!KeepsStoredValue(user)) params.UserName = CutToFit(user, RasMaxUserName);
                if (!KeepsStoredValue(password)) params.Password = CutToFit(password, RasMaxPassword);
                DialParams = std::move(params);
            }
        }
    }
    UseModem = true;
}

bool TCollectorModemThread::Dial() {
    if (SiteList != nullptr) SiteList->SetActive(SiteName(), true);
    LastRasError.clear();
    if (!UseModem) return true;
    if (DialParams.Size == 0) {
        SetStatus(true, "Could not locate connection");
        return false;
    }
    // The controller defers the site; the thread holding the modem has said what it does.
    if (!TryAcquireModem()) return false;
    OwnsModem = true;
    SetStatus(false, "Dialling " + DialParams.PhoneNumber);
    DialingThread = this;
    RasConnected = false;
    RasFailed = false;
    RasConn = 0;

    bool result = false;
    const int dialled = RasDial(DialParams, RasDialNotify, RasConn);
    if (dialled != 0) {
        LastRasError = DialUpErrorText(dialled);
        SetStatus(true, "Error dialling RAS: " + LastRasError);
    } else {
        // No limit of its own: the service reports failure or disconnection.
        bool connected = false;
        while (!Terminated()) {
            if (RasConnected) {
                SetStatus(false, "Connected");
                connected = true;
                break;
            }
            if (RasFailed) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (connected) {
            TRasPppIp projection;
            const int projected = RasGetProjectionInfo(RasConn, projection);
            if (projected != 0) {
                SetStatus(true, "Could not find remote IP address (" + std::to_string(projected) + ":" +
                                    RasErrorText(projected) + ")");
                RasFailed = true;
            } else {
                Host = projection.ServerIpAddress;
                result = true;
            }
        }
    }
    if (Terminated()) ReleaseDialingThread(this);
    return result;
}

void TCollectorModemThread::OnRasState(int state, int error) {
    SetStatus(false, RasStateText(state));
    if (error != 0) {
        RasFailed = true;
        SetStatus(true, DialUpErrorText(error));
    }
    if (state == dsConnected) {
        RasConnected = true;
    } else if (state == dsDisconnected) {
        RasFailed = true;
    }
}

void TCollectorModemThread::HangUp() {
    if (UseModem) {
        SetStatus(false, "Hanging up");
        if (RasConn != 0) RasHangUp(RasConn);
        // Gone is "invalid handle"; a service that cannot be asked at all (-1) has nothing to wait
        // for. A connection still reported after the bound is left to the service: holding the modem
        // for ever would stop every dial-up site.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HangUpWaitMs);
        for (;;) {
            TRasConnStatus status;
            const int result = RasGetConnectStatus(RasConn, status);
            if (result == RasInvalidHandle || result == DialUpNotAvailable) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                SetStatus(true, "The dial-up connection did not close");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        SetStatus(false, "Closed modem");
        RasConn = 0;
    }
    if (OwnsModem) {
        OwnsModem = false;
        ReleaseModem();
    }
    ReleaseDialingThread(this);
    if (SiteList != nullptr) SiteList->SetActive(SiteName(), false);
}

void TCollectorModemThread::HangUpSafely() noexcept {
    try {
        HangUp();
        return;
    } catch (...) {
        ReportFailure("hang-up of " + SiteName(), DescribeCurrentException());
    }
    // What HangUp could not finish: a held modem or an active mark left behind would stop the site,
    // or every dial-up site, for good.
    try {
        if (OwnsModem) {
            OwnsModem = false;
            ReleaseModem();
        }
        ReleaseDialingThread(this);
        if (SiteList != nullptr) SiteList->SetActive(SiteName(), false);
    } catch (...) {
        ReportFailure("hang-up of " + SiteName(), DescribeCurrentException());
    }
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

int TCollectorThreadList::CountMatching(const std::function<bool(TCollectorThread*)>& matches) const {
    std::lock_guard<std::mutex> lock(Lock);
    return static_cast<int>(std::count_if(Threads.begin(), Threads.end(), matches));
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
