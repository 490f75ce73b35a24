#include "collection/uFTPThread.h"

#include <cstdint>
#include <exception>

#include "collection/uKeepAlive.h"
#include "logging/SafeLog.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/ScopeExit.h"
#include "queue/QueueGlobal.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"

namespace qx {
namespace {

constexpr int TransferKeepAliveIdleMs = 60000;
constexpr int TransferKeepAliveIntervalMs = 5000;

}  // namespace

std::vector<std::string> ListRemoteFiles(TFTPClient& client) {
    try {
        return client.NameList("*.*");
    } catch (const EFTPReplyError& e) {
        if (e.Code != 450 && e.Code != 550) throw;
    }
    std::vector<std::string> all;
    try {
        all = client.NameList("");
    } catch (const EFTPReplyError& e) {
        // 450 is how some servers say that there is nothing to list.
        if (e.Code == 450) return {};
        throw;
    }
    std::vector<std::string> matching;
    for (std::string& name : all) {
        if (MatchesAllFilesPattern(name)) matching.push_back(std::move(name));
    }
    return matching;
}

bool IsUsableRemoteName(const std::string& name) {
    return !name.empty() && name.size() <= FTPMaxRemoteNameLength && IsSafeCommandArgument(name);
}

std::string ChooseRemoteFile(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (IsUsableRemoteName(name)) return name;
    }
    return {};
}

TFTPThread::TFTPThread(const std::string& siteName, const std::string& device, int /*port*/)
    : TCollectorModemThread(siteName) {
    if (!LoadSite(siteName)) Terminate();
    Register();
    ParseDevice(device);
}

TFTPThread::~TFTPThread() {
    TerminateAndWait();
}

void TFTPThread::AbortCheck() {
    if (Terminated()) throw Exception("Aborted");
}

void TFTPThread::KeepAliveOnTransfer(int socket) {
    SetKeepAlive(socket, TransferKeepAliveIdleMs, TransferKeepAliveIntervalMs);
}

void TFTPThread::Execute() {
    // Whatever the steps below raise, the owner must be able to free the thread, and the modem and
    // the site's active mark must be given back: the guards run on every way out.
    TScopeExit finish([this] { Finished = true; });
    // Terminated before the start: the site was gone when the thread was made.
    if (Terminated()) return;
    TScopeExit hangUp([this] { HangUpSafely(); });
    if (Dial()) {
        Session();
    } else {
        Defer();
    }
}

void TFTPThread::Session() {
    const TSiteRecord& config = GetSite().Config;
    TFTPClient client;
    client.Host = Host;
    client.Port = config.Port;
    client.Username = config.User;
    client.Password = config.Password;
    client.Passive = FTPPassive.load();
    client.ConnectTimeoutMs = ConnectTimeoutMs;
    client.ReadTimeoutMs = ReadTimeoutMs;
    client.OnWork = [this](std::int64_t) { AbortCheck(); };
    // A stalled server must not hold up an abort or a shutdown for the whole read timeout.
    client.OnWait = [this] { AbortCheck(); };
    client.OnWorkBegin = [](int socket) { KeepAliveOnTransfer(socket); };
    SetStatus(false, "FTP to " + Host);

    TQueueItem item;
    try {
        client.Connect();
        if (client.Connected()) Collect(client, item);
    } catch (const std::exception& e) {
        Fail(e.what(), item);
    } catch (...) {
        Fail("Unknown error", item);
    }

    SetStatus(false, "FTP disconnecting");
    client.Disconnect();
    // Only after the connection is closed does the data go to delivery.
    if (item) {
        try {
            item.Commit();
        } catch (const std::exception& e) {
            SetStatus(true, "Exception: " + std::string(e.what()));
            LogEventSafely(SiteName(), true, 'F', Host, -1, e.what());
        }
    }
}

void TFTPThread::Collect(TFTPClient& client, TQueueItem& item) {
    SetStatus(false, "Getting directory");
    const std::string name = ChooseRemoteFile(ListRemoteFiles(client));
    if (name.empty()) {
        SetStatus(true, "No file to retrieve");
        return;
    }
    SetStatus(false, "Retrieving " + name);
    TQueue* queue = Queue;
    if (queue == nullptr) throw Exception("No data queue");
    item = queue->NewItem(SiteName(), name.find(".zlib") != std::string::npos);
    const std::int64_t size =
        client.Retrieve(name, [&item](const char* data, std::size_t length) { item.Write(data, length); });
    // The buffer throws its copy away next, so ours must survive a crash from here on.
    item.MakeDurable();
    SetStatus(false, "Retrieved " + std::to_string(size) + " bytes");
    LogEventSafely(SiteName(), false, 'F', Host, size, "File:" + name);
    SetStatus(false, "Deleting " + name);
    // Once DELE is out the buffer may drop its copy at any moment: no abort from here on, and a reply
    // that never comes keeps our copy, since a file fetched twice beats a file lost.
    client.OnWait = nullptr;
    try {
        client.Delete(name);
    } catch (const EFTPConnectionError&) {
        DeleteUnconfirmed = true;
        throw;
    }
    if (SiteList != nullptr) SiteList->MarkCollected(SiteName());
    SetStatus(false, "Success");
}

void TFTPThread::Fail(const std::string& message, TQueueItem& item) {
    SetStatus(true, "Exception: " + message);
    LogEventSafely(SiteName(), true, 'F', Host, -1, message);
    // What arrived may be incomplete, or still on the buffer: it will be fetched again.
    if (!DeleteUnconfirmed) item.Discard();
    Defer();
}

void TFTPThread::Defer() {
    if (SiteList == nullptr) return;
    TWriteLock lock(SiteList->Sync);
    TSiteEntry* entry = SiteList->FindSite(SiteName());
    if (entry != nullptr)
        entry->CollectDeferredUntil = Now() + SiteList->CollectDeferMinutes.load() / (24.0 * 60.0);
}

}  // namespace qx
