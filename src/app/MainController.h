#pragma once
// The collector's controller: builds every process-wide object in order, drives collection from a
// one-second timer, carries out the operator's site actions and stops everything in order. The
// windows and the headless loop both drive it; what they show goes through TControllerView.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/OptionsStore.h"
#include "sites/uSiteLists.h"

namespace qx {

class TCollectorThread;
class TQueue;
class TSMTPThread;

// What the controller asks of whoever presents it. Everything runs on the main thread.
class TControllerView {
public:
    virtual ~TControllerView() = default;
    // The status text changed (thread label and tray tip).
    virtual void ShowStatus(const std::string& statusText) = 0;
    // The view list must be rebuilt from the site list.
    virtual void RefreshView() {}
    // Every visible row must be read again.
    virtual void RepaintSites() {}
    // The selected site's name, empty when none is selected.
    virtual std::string SelectedSiteName() { return {}; }
    // The selected site's log and info panes must be read again.
    virtual void SelectedSiteChanged() {}
    // A later start asked for the main window.
    virtual void ShowMainWindow() {}
};

// Where the controller keeps its files; the defaults are beside the program.
struct TControllerFiles {
    std::string SitesFileName;
    std::string OptionsFileName;
    static TControllerFiles BesideProgram();
};

class TMainController {
public:
    TMainController(TControllerView& view, bool isService, TControllerFiles files = TControllerFiles::BesideProgram());
    // Releases the queue (which stops delivery) and the site lists; FormDestroy must have run.
    ~TMainController();
    TMainController(const TMainController&) = delete;
    TMainController& operator=(const TMainController&) = delete;

    // Raises when a step fails. When the site file could not be read nothing after the load has
    // happened, and FormDestroy then leaves the file as it is rather than overwrite it.
    void FormCreate();
    void Timer1Timer();
    void FormDestroy();

    // The options dialog was saved: the values applied and written (see TOptionsStore::Apply), and
    // the e-mail listener replaced by one with the new settings.
    void ApplyOptions(const TOptionValues& values);

    void LoadSites();
    void SaveSites();
    // Rebuilds the view list with the current filter and sort, then tells the view.
    void RefreshView();
    void SaveCounters();

    void StartProxyThread(const TSiteEntry* site);
    void StopSiteThread(const std::string& siteName);
    void ThreadStatusChanged(TCollectorThread* sender, bool error, const std::string& text);

    // Operator actions on a site chosen by name.
    void CollectNow(const std::string& siteName);
    void DeliverNow(const std::string& siteName);
    void Abort(const std::string& siteName);
    // The editor's site is added as it is; false when the name exists.
    bool NewSite(const TSiteEntry& edited);
    // Configuration and delivery state come from the editor; false when the site is gone.
    bool EditSite(const std::string& siteName, const TSiteEntry& edited);
    // Refused (false) while the site is active.
    bool DeleteSite(const std::string& siteName);

    TOptionsStore& Options() { return *Store; }
    TSiteList& Sites() { return *FSiteList; }
    TSiteShadowList& ShadowSites() { return *FShadowList; }
    TQueue& DataQueue() { return *FQueue; }
    // The e-mail listener; null before FormCreate and after FormDestroy.
    TSMTPThread* SmtpListener() { return FSmtp.get(); }
    bool IsService() const { return FIsService; }
    // Whether FormCreate got past reading the site file; only then may the sites be saved.
    bool SitesLoaded() const { return FSitesLoaded; }

    // The status text of the last tick.
    const std::string& StatusText() const { return FStatusText; }
    static std::string FormatStatusText(int smtpConnections, int otherThreads, bool modemBusy, bool queueRunning);

    std::uint8_t FilterKind = 0;
    std::uint8_t SortColumn = 0;
    bool SortAscending = true;
    int CounterCountdown = 0;
    bool Timer1Enabled = true;

private:
    void StartDueCollections(int otherThreads);
    int SmtpConnections() const;
    // A new listener with the current e-mail options, counter and archive, not yet resumed.
    std::unique_ptr<TSMTPThread> NewSmtpListener(std::int64_t emailID);
    // Stops the listener and keeps its counter for the options file.
    void StopSmtpListener();

    TControllerView& View;
    const bool FIsService;
    const TControllerFiles Files;
    std::unique_ptr<TSiteList> FSiteList;
    std::unique_ptr<TSiteShadowList> FShadowList;
    std::unique_ptr<TQueue> FQueue;
    TEmailOptions EmailOptions;
    std::atomic<std::int64_t> EmailID{0};
    std::unique_ptr<TOptionsStore> Store;
    std::unique_ptr<TSMTPThread> FSmtp;
    std::string FStatusText;
    bool FSitesLoaded = false;
};

}  // namespace qx
