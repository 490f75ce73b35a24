#include "app/MainController.h"

#include <cstdio>
#include <exception>

#include "collection/uCollectors.h"
#include "collection/uFTPThread.h"
#include "collection/uSMTPThread.h"
#include "proxylink/uProxyCollector.h"
#include "logging/uLogHandler.h"
#include "platform/DateTime.h"
#include "platform/ProgramPath.h"
#include "queue/QueueGlobal.h"
#include "queue/uQueue.h"
#include "sites/SiteListGlobal.h"

namespace qx {

namespace {

// Ticks between two counter saves after the first: about a minute.
constexpr int CounterSavePeriod = 60;

}  // namespace

TControllerFiles TControllerFiles::BesideProgram() {
    return {ProgramDir() + "sites.csv", ProgramPathWithExt(".ini")};
}

TMainController::TMainController(TControllerView& view, bool isService, TControllerFiles files)
    : View(view), FIsService(isService), Files(std::move(files)) {}

TMainController::~TMainController() {
    // The listener writes into the queue and reaches sites: it goes first.
    FSmtp.reset();
    // The queue's release stops the delivery thread, which reaches sites; then the lists go.
    Queue = nullptr;
    FQueue.reset();
    SiteList = nullptr;
    FShadowList.reset();
    FSiteList.reset();
}

void TMainController::FormCreate() {
    FilterKind = 0;
    SortColumn = 0;
    SortAscending = true;

    FSiteList = std::make_unique<TSiteList>();
    FShadowList = std::make_unique<TSiteShadowList>(*FSiteList);
    SiteList = FSiteList.get();
    LoadSites();
    FSitesLoaded = true;

    FQueue = std::make_unique<TQueue>();
    Queue = FQueue.get();
    InstallLogHandler(std::make_unique<TLogHandler>(FQueue->ArchivePath()));

    Store = std::make_unique<TOptionsStore>(Files.OptionsFileName, *FQueue, *FSiteList, EmailOptions, EmailID);
    Store->LoadCounters();
    Store->LoadOptions();
    // Listening starts only once the options say where, and on which port.
    FSmtp = NewSmtpListener(EmailID);
    FSmtp->Resume();

    // Proxy links start only now, when the queue, the log and the options they use are in place.
    {
        TReadLock lock(FSiteList->Sync);
        FSiteList->ForEach([this](const TSiteEntry* site) { StartProxyThread(site); });
    }

    FQueue->SetActive(true);
}

void TMainController::LoadSites() {
    FSiteList->LoadFromFile(Files.SitesFileName);
    RefreshView();
}

void TMainController::RefreshView() {
    {
        // The view list points into the site list: it must never outlive a deleted site.
        TReadLock lock(FSiteList->Sync);
        FShadowList->Rebuild(FilterKind, SortColumn, SortAscending);
    }
    View.RefreshView();
}

void TMainController::SaveSites() {
    FSiteList->SaveToFile(Files.SitesFileName);
}

void TMainController::SaveCounters() {
    if (FSmtp) EmailID = FSmtp->EmailID();
    Store->SaveCounters();
}

std::string TMainController::FormatStatusText(int smtpConnections, int otherThreads, bool modemBusy,
                                              bool queueRunning) {
    char text[64];
    std::snprintf(text, sizeof text, "Threads: %d SMTP / %d Other", smtpConnections, otherThreads);
    std::string status = text;
    if (modemBusy) status += " / Modem";
    if (!queueRunning) status += "/ NO QUEUE!";
    return status;
}

int TMainController::SmtpConnections() const {
    return FSmtp ? FSmtp->SessionCount() : 0;
}

std::unique_ptr<TSMTPThread> TMainController::NewSmtpListener(std::int64_t emailID) {
    auto listener = std::make_unique<TSMTPThread>();
    listener->SetEmailID(emailID);
    listener->ArchivePath = FQueue->ArchivePath();
    listener->SetAuthenticate(EmailOptions.Authenticate);
    listener->Username = EmailOptions.Username;
    listener->Password = EmailOptions.Password;
    listener->ToAddress = EmailOptions.ToAddress;
    listener->FromDomain = EmailOptions.FromDomain;
    listener->ToDomain = EmailOptions.ToDomain;
    listener->CommandIdleSeconds = EmailOptions.IdleTimeout;
    listener->DataIdleSeconds = EmailOptions.DataTimeout;
    listener->SetPort(EmailOptions.Port);
    return listener;
}

void TMainController::StopSmtpListener() {
    if (!FSmtp) return;
    FSmtp->Terminate();
    FSmtp->WaitFor();
    EmailID = FSmtp->EmailID();
    FSmtp.reset();
}

void TMainController::ApplyOptions(const TOptionValues& values) {
    Store->Apply(values);
    // The old listener lets the port go before the new one takes it. Its counter is not handed on:
    // the new listener numbers from 1 again, skipping names the archive holds already.
    StopSmtpListener();
    FSmtp = NewSmtpListener(0);
    FSmtp->Resume();
}

void TMainController::Timer1Timer() {
    if (!Timer1Enabled) return;
    Timer1Enabled = false;
    struct TReenable {
        bool& Flag;
        ~TReenable() { Flag = true; }
    } reenable{Timer1Enabled};

    WithLogHandler([](TLogHandler& log) { log.CheckRoll(); });

    const int otherThreads = CollectorThreads.Count();
    const std::string status =
        FormatStatusText(SmtpConnections(), otherThreads, ModemBusy.load(), FQueue->Active());
    if (status != FStatusText) {
        FStatusText = status;
        View.ShowStatus(FStatusText);
    }

    FSiteList->UpdatePending();
    // Proxy links are permanent: counting them would let forty of them stop every FTP collection.
    StartDueCollections(otherThreads - CollectorThreads.CountOf<TProxyThread>());
    CollectorThreads.FreeFinished();
    View.RepaintSites();

    if (CounterCountdown == 0) {
        try {
            SaveCounters();
            CounterCountdown = CounterSavePeriod;
        } catch (...) {
            // Retried on the next tick: the countdown stays 0.
        }
    } else {
        --CounterCountdown;
    }
}

void TMainController::StartDueCollections(int otherThreads) {
    TReadLock lock(FSiteList->Sync);
    const TDateTime now = Now();
    const bool modemBusy = ModemBusy.load();
    // Creating a collector never changes the list, so visiting it in place is safe.
    FSiteList->ForEach([&](const TSiteEntry* site) {
        if (!MayStartCollection(*site, now, modemBusy, otherThreads)) return;
        // The collector marks the site active only once it runs; until then its registration is what
        // keeps a second one from starting.
        if (CollectorThreads.FindBySite(site->Config.Name) != nullptr) return;
        auto* thread = new TFTPThread(site->Config.Name, site->Config.Device, site->Config.Port);
        thread->OnStatus = [this](TCollectorThread* sender, bool error, const std::string& text) {
            ThreadStatusChanged(sender, error, text);
        };
        thread->Resume();
    });
}

void TMainController::FormDestroy() {
    // A failed save must not leave collectors running: the first error is raised after the rest.
    std::exception_ptr firstError;
    auto attempt = [&firstError](const auto& step) {
        try {
            step();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    };
    if (FSitesLoaded) attempt([this] { SaveSites(); });
    // The listener's last message numbers go into the counters, so it stops first.
    attempt([this] { StopSmtpListener(); });
    if (Store) attempt([this] { SaveCounters(); });
    CollectorThreads.TerminateAll();
    ReleaseLogHandler();
    if (firstError) std::rethrow_exception(firstError);
}

void TMainController::StartProxyThread(const TSiteEntry* site) {
    if (site == nullptr || site->Config.Mode != smProxy) return;
    auto* thread = new TProxyThread(site->Config.Name);
    thread->OnStatus = [this](TCollectorThread* sender, bool error, const std::string& text) {
        ThreadStatusChanged(sender, error, text);
    };
    thread->Resume();
}

void TMainController::StopSiteThread(const std::string& siteName) {
    TCollectorThread* thread = CollectorThreads.FindBySite(siteName);
    if (thread == nullptr) return;
    thread->Terminate();
    thread->WaitFor();
    delete thread;
}

void TMainController::ThreadStatusChanged(TCollectorThread* sender, bool, const std::string&) {
    if (sender == nullptr) return;
    const std::string selected = View.SelectedSiteName();
    if (!selected.empty() && sender->SiteName() == selected) View.SelectedSiteChanged();
}

void TMainController::CollectNow(const std::string& siteName) {
    TWriteLock lock(FSiteList->Sync);
    TSiteEntry* site = FSiteList->FindSite(siteName);
    if (site == nullptr || site->Config.Mode != smFTP) return;
    site->Pending = true;
    site->CollectDeferredUntil = 0;
}

void TMainController::DeliverNow(const std::string& siteName) {
    TWriteLock lock(FSiteList->Sync);
    TSiteEntry* site = FSiteList->FindSite(siteName);
    if (site == nullptr || site->Config.Mode == smProxy) return;
    site->DeliveryDeferredUntil = 0;
}

void TMainController::Abort(const std::string& siteName) {
    StopSiteThread(siteName);
}

bool TMainController::NewSite(const TSiteEntry& edited) {
    auto site = std::make_unique<TSiteEntry>();
    site->Assign(&edited, spAll);
    const TSiteEntry* added = nullptr;
    {
        TWriteLock lock(FSiteList->Sync);
        if (FSiteList->Add(site.get()) >= 0) added = site.release();
    }
    if (added != nullptr) StartProxyThread(added);
    RefreshView();
    return added != nullptr;
}

bool TMainController::EditSite(const std::string& siteName, const TSiteEntry& edited) {
    TSiteEntry* site = nullptr;
    {
        TWriteLock lock(FSiteList->Sync);
        site = FSiteList->FindSite(siteName);
        if (site == nullptr) return false;
        // The name is the list's sort key and the editor never changes it.
        const std::string name = site->Config.Name;
        site->Assign(&edited, spConfig | spDelivery);
        site->Config.Name = name;
        site->Pending = false;
    }
    StopSiteThread(siteName);
    {
        TReadLock lock(FSiteList->Sync);
        StartProxyThread(FSiteList->FindSite(siteName));
    }
    RefreshView();
    View.SelectedSiteChanged();
    return true;
}

bool TMainController::DeleteSite(const std::string& siteName) {
    {
        TReadLock lock(FSiteList->Sync);
        const TSiteEntry* site = FSiteList->FindSite(siteName);
        // A proxy site is active while a client is relayed; stopping its thread ends the relay.
        if (site == nullptr || (site->Active && site->Config.Mode != smProxy)) return false;
    }
    StopSiteThread(siteName);
    {
        TWriteLock lock(FSiteList->Sync);
        const int index = FSiteList->IndexOfName(siteName);
        if (index < 0) return false;
        FSiteList->DestroyAt(index);
    }
    RefreshView();
    return true;
}

}  // namespace qx
