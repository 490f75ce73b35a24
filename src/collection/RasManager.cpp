/*
 * Routes each Ras call to the service from ActiveDialUpService, answering DialUpNotAvailable when
 * there is none. It adapts the results to the Ras types: texts are cut to their limits, and out
 * values are written only on success. It also maps error codes and connection states to readable
 * text. RasDialNotify passes dial events to the thread in DialingThread. ReleaseDialingThread
 * detaches that thread and then, through NotifyLock and Delivering, waits until every delivery to
 * it has returned.
 */
#include "collection/RasManager.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "collection/uCollectors.h"
#include "platform/MainThread.h"

namespace qx {
namespace {

// Threads a notification is being delivered to, so that a thread is not freed under one.
std::mutex NotifyLock;
// One entry per delivery in progress. A thread with two notifications under way appears twice and
// is waited for until both end.
std::vector<TCollectorModemThread*> Delivering;

}  // namespace

// Cuts to at most size bytes without splitting a UTF-8 character; value[size] exists because the
// value is longer. Example: "aé" is 61 C3 A9. With size 2 the byte there, A9, is a continuation,
// so the cut falls back to 1 and gives "a".
std::string CutToFit(const std::string& value, std::size_t size) {
    if (value.size() <= size) return value;
    std::size_t end = size;
    // Back to the start of the character the cut falls in.
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    return value.substr(0, end);
}

int RasEnumEntries(std::vector<std::string>& entries) {
    // The local shared_ptr keeps the service alive for the call even if the active one changes
    // meanwhile.
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    return service->EnumEntries(entries);
}

int RasGetEntryDialParams(TRasDialParams& params) {
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    // Only the entry name is passed in. On failure params is left unchanged.
    TDialUpParams stored;
    stored.EntryName = params.EntryName;
    const int result = service->GetEntryDialParams(stored);
    if (result != 0) return result;
    // Each text is cut to its field's limit, and the domain to 15 bytes.
    params.PhoneNumber = CutToFit(stored.PhoneNumber, RasMaxPhoneNumber);
    params.CallbackNumber = CutToFit(stored.CallbackNumber, RasMaxPhoneNumber);
    params.UserName = CutToFit(stored.UserName, RasMaxUserName);
    params.Password = CutToFit(stored.Password, RasMaxPassword);
    params.Domain = CutToFit(stored.Domain, 15);
    return 0;
}

int RasDial(const TRasDialParams& params, TDialUpNotify notify, TRasConn& connection) {
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    return service->Dial(params, notify, connection);
}

int RasGetProjectionInfo(TRasConn connection, TRasPppIp& projection) {
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    TDialUpProjection found;
    const int result = service->GetProjection(connection, found);
    // The out value is written only when the service reports 0; the same holds for
    // RasGetConnectStatus.
    if (result == 0) projection = found;
    return result;
}

int RasHangUp(TRasConn connection) {
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    return service->HangUp(connection);
}

int RasGetConnectStatus(TRasConn connection, TRasConnStatus& status) {
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    TDialUpStatus found;
    const int result = service->GetConnectStatus(connection, found);
    if (result == 0) status = found;
    return result;
}

int RasGetErrorString(int code, std::string& text) {
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    return service->GetErrorString(code, text);
}

int RasCreatePhonebookEntry() {
    const std::shared_ptr<TDialUpService> service = ActiveDialUpService();
    if (service == nullptr) return DialUpNotAvailable;
    return service->CreatePhonebookEntry();
}

std::string RasErrorText(int code) {
    std::string text;
    // Code 0, a missing service and a code the service cannot describe all give an empty text.
    if (code == 0 || RasGetErrorString(code, text) != 0) return {};
    return text;
}

std::string RasStateText(int state) {
    static const std::map<int, const char*> Texts = {
        {0, "Opening port"},
        {1, "Port opened"},
        {2, "Connecting device"},
        {3, "Device connected"},
        {4, "All devices connected"},
        {5, "Start authenticating"},
        {6, "Authentication: notify"},
        {7, "Authentication: retry"},
        {8, "Authentication: callback"},
        {9, "Authentication: change password"},
        {10, "Authentication: projecting"},
        {11, "Authentication: link speed"},
        {12, "Authentication: acknowledge"},
        {13, "Authentication: reauthenticate"},
        {14, "Authenticated"},
        {15, "Preparing for callback"},
        {16, "Waiting for modem reset"},
        {17, "Waiting for callback"},
        {18, "Projected"},
        {19, "Start authentication"},
        {20, "Callback complete"},
        {21, "Logging on network"},
        {0x1000, "Interactive"},
        {0x1001, "Retry Authentication"},
        {0x1002, "Callback set by caller"},
        {0x1003, "Password expired"},
        {0x2000, "Connected"},
        {0x2001, "Disconnected"},
    };
    const auto it = Texts.find(state);
    // States not in the table give "Unknown state".
    return it == Texts.end() ? "Unknown state" : it->second;
}

void RasDialNotify(TRasConn /*connection*/, unsigned /*message*/, int state, unsigned error,
                   unsigned /*extendedError*/) {
    TCollectorModemThread* thread = nullptr;
    {
        // Reading the thread and recording the delivery under one lock pairs with
        // ReleaseDialingThread. Either the delivery is recorded before the thread is detached, and
        // is then waited for, or it finds no thread and returns.
        std::lock_guard<std::mutex> lock(NotifyLock);
        thread = DialingThread.load();
        if (thread == nullptr) return;
        Delivering.push_back(thread);
    }
    // The handler runs outside NotifyLock, so the brief check in ReleaseDialingThread never waits
    // on a handler. An exception from it does not reach the service's thread.
    try {
        thread->OnRasState(state, static_cast<int>(error));
    } catch (...) {
        // The service's thread goes on; the status could not be filed, the flags are set.
    }
    {
        std::lock_guard<std::mutex> lock(NotifyLock);
        // The entry pushed above is still present, so find never yields end. Erase removes just
        // this delivery's entry.
        Delivering.erase(std::find(Delivering.begin(), Delivering.end(), thread));
    }
    // The wake comes after the entry is gone, so a main thread waiting in ReleaseDialingThread can
    // see the delivery has finished.
    WakeMainThread();
}

void ReleaseDialingThread(TCollectorModemThread* thread) {
    {
        std::lock_guard<std::mutex> lock(NotifyLock);
        TCollectorModemThread* expected = thread;
        // The slot is cleared only while it still holds this thread, so a newer dialing thread
        // stays in place.
        DialingThread.compare_exchange_strong(expected, nullptr);
    }
    // Waits until no delivery to the thread is recorded, running queued main-thread calls
    // meanwhile. After the detach above no new delivery can begin, so on return no notification is
    // using the thread.
    RunMainThreadCallsUntil([thread] {
        std::lock_guard<std::mutex> lock(NotifyLock);
        return std::find(Delivering.begin(), Delivering.end(), thread) == Delivering.end();
    });
}

}  // namespace qx
