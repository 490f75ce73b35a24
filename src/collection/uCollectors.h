#pragma once
// The collector threads' common ground: the base that binds a thread to a site and reports its
// status, the base of collectors that may have to dial first, the registry of running collectors the
// controller counts, finds, aborts and frees, and the process-wide modem and dial-up state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "collection/RasManager.h"
#include "platform/TThread.h"
#include "sites/SiteListGlobal.h"
#include "sites/uSiteLists.h"

namespace qx {

class TCollectorThread;
class TCollectorModemThread;

using TStatusEvent = std::function<void(TCollectorThread* sender, bool error, const std::string& text)>;

// One collection (or one permanent link) on a thread of its own. A concrete collector calls
// TerminateAndWait() first in its destructor (see TThread.h) and sets Finished as the very last step
// of Execute; its owner frees it after that, never the thread itself.
class TCollectorThread : public TThread {
public:
    explicit TCollectorThread(const std::string& siteName);
    ~TCollectorThread() override;

    // Sets SiteName, then copies the site's configuration and state into the thread's own copy under
    // the site list's lock (a missing site empties the copy). Whether the site exists.
    bool LoadSite(const std::string& name);

    // Files a status line in the site's messages and, when OnStatus is set, hands the status to the
    // main thread and waits for it there. Callable from any thread; never raises, so no status can
    // make a worker skip its clean-up (a failure goes to standard error).
    virtual void SetStatus(bool error, const std::string& text) noexcept;

    std::string SiteName() const;
    bool StatusError() const;
    std::string StatusText() const;

    // Set by the creator before Resume; runs on the main thread.
    TStatusEvent OnStatus;
    // Set as the very last step of Execute: from then on the owner may free the thread.
    std::atomic<bool> Finished{false};

protected:
    // Runs on the main thread; fires OnStatus with the status that was set.
    void DoStatus(bool error, const std::string& text);

    // Enters the thread in CollectorThreads; the destructor takes it out again.
    void Register();
    void Unregister();

    // The site as loaded; read by the thread itself only.
    const TSiteEntry& GetSite() const { return Site; }

private:
    void SetSiteName(const std::string& name);

    TSiteEntry Site;
    // SiteName is read by the registry from other threads, and SetStatus may be called by several
    // threads at once (the SMTP server's sessions).
    mutable std::mutex StateLock;
    std::string FSiteName;
    bool FStatusError = false;
    std::string FStatusText;
    std::atomic<bool> Registered{false};
};

// A collector that reaches its buffer either over the network or by dialling it first.
class TCollectorModemThread : public TCollectorThread {
public:
    using TCollectorThread::TCollectorThread;
    // Makes sure no dial-up notification can reach the thread any more.
    ~TCollectorModemThread() override;

    // Reads the site's device text into Host and, for a dial-up device ("$phone$user$password", each
    // field empty or "*" to keep the entry's own), UseModem and DialParams.
    virtual void ParseDevice(const std::string& device);
    // Marks the site active and makes the connection when one must be dialled; false means nothing may
    // be attempted and the caller defers the site. HangUp follows every Dial, whatever it returned.
    virtual bool Dial();
    // Ends a dial-up connection, gives the modem back if this thread holds it and clears the site's
    // active mark.
    virtual void HangUp();
    // HangUp for the clean-up path: never raises, and whatever HangUp could not finish (the modem,
    // the site's active mark) is given back regardless.
    void HangUpSafely() noexcept;
    // A state notification of the call this thread is dialling; runs on the dial-up service's thread.
    void OnRasState(int state, int error);

    std::atomic<bool> RasConnected{false};  // set by the dial-up notifications
    std::atomic<bool> RasFailed{false};
    bool OwnsModem = false;  // this thread acquired ModemBusy and must release it
    bool UseModem = false;
    std::string LastRasError;
    std::string Host;
    TRasConn RasConn = 0;  // the dial-up connection; 0 when none
    TRasDialParams DialParams;
    // How long HangUp waits for the service to report the connection gone before it gives the modem
    // back regardless.
    int HangUpWaitMs = 60000;
};

// The registry of running collectors, in registration order. It does not own its threads: the
// controller frees them through FreeFinished, TerminateAll or an abort, and a thread's destructor
// takes it out. Threads are freed outside the lock, so that their removal cannot deadlock it.
class TCollectorThreadList {
public:
    void Add(TCollectorThread* thread);
    void Remove(TCollectorThread* thread);
    int Count() const;
    // The first registered thread whose SiteName equals name regardless of case, or null.
    TCollectorThread* FindBySite(const std::string& name) const;
    // How many registered threads are of class T.
    template <class T>
    int CountOf() const {
        static_assert(std::is_base_of_v<TCollectorThread, T>);
        return CountMatching([](TCollectorThread* thread) { return dynamic_cast<T*>(thread) != nullptr; });
    }
    // Frees every registered thread whose Finished is set; how many were freed.
    int FreeFinished();
    // In registration order, for every registered thread of class T: terminate, wait, free.
    template <class T = TCollectorThread>
    void TerminateAll() {
        static_assert(std::is_base_of_v<TCollectorThread, T>);
        TerminateMatching([](TCollectorThread* thread) { return dynamic_cast<T*>(thread) != nullptr; });
    }

private:
    void TerminateMatching(const std::function<bool(TCollectorThread*)>& matches);
    int CountMatching(const std::function<bool(TCollectorThread*)>& matches) const;

    mutable std::mutex Lock;
    std::vector<TCollectorThread*> Threads;
};

// Process-wide; outlives every collector.
extern TCollectorThreadList CollectorThreads;

// One modem, one dial-up connection at a time: set while a thread uses the modem.
extern std::atomic<bool> ModemBusy;
// Takes the modem when it is free, as one step; whether this caller got it.
bool TryAcquireModem();
void ReleaseModem();

// The thread that receives the dial-up state notifications, or null; written only by the modem's
// holder.
extern std::atomic<TCollectorModemThread*> DialingThread;

// The phonebook entry every dial-up connection uses ("Tarrowin" until the options say otherwise).
std::string DialUpEntry();
void SetDialUpEntry(const std::string& entry);

// Passive mode for the FTP collectors' data connections.
extern std::atomic<bool> FTPPassive;

}  // namespace qx
