/*
 * Plays a dial-up service from the script in the header's public fields. Each dialled call gets a
 * handle and a thread that walks Steps, stores each state and calls the notify callback. Calls
 * live in CallsOpen under Lock. HangUp only marks a call; GetConnectStatus removes it once it is
 * hung up and its thread is done, and reports it gone as an invalid handle. Every operation bumps
 * CallCount, and the destructor hangs up the rest and joins their threads.
 */
#include "support/ScriptedDialUp.h"

#include <algorithm>
#include <utility>

#include "platform/MainThread.h"

namespace qx {

// By default every step has no delay and no error, so a dialled call reaches dsConnected at once.
TScriptedDialUp::TScriptedDialUp()
    : Steps{{dsOpenPort}, {dsConnectDevice}, {dsDeviceConnected}, {dsAuthenticated}, {dsConnected}} {}

TScriptedDialUp::~TScriptedDialUp() {
    {
        std::lock_guard<std::mutex> lock(Lock);
        // Setting HungUp makes each runner's next wait return at once, so a script with long
        // delays ends without waiting them out.
        for (auto& item : CallsOpen) item.second->HungUp = true;
    }
    Changed.notify_all();
    // A notification may be waiting for the main thread.
    RunMainThreadCallsUntil([this] {
        std::lock_guard<std::mutex> lock(Lock);
        return std::all_of(CallsOpen.begin(), CallsOpen.end(),
                           [](const auto& item) { return item.second->Done; });
    });
    // Calls already removed by GetConnectStatus were joined there, so only those still open are
    // left to join.
    for (auto& item : CallsOpen) {
        if (item.second->Runner.joinable()) item.second->Runner.join();
    }
}

// Only operations that do not otherwise take Lock use this. The others bump CallCount inline
// because Lock is not recursive, and calling this while holding it would deadlock.
void TScriptedDialUp::Count() {
    std::lock_guard<std::mutex> lock(Lock);
    ++CallCount;
}

std::vector<TDialUpParams> TScriptedDialUp::Dialled() const {
    std::lock_guard<std::mutex> lock(Lock);
    return DialledCalls;
}

int TScriptedDialUp::HangUps() const {
    std::lock_guard<std::mutex> lock(Lock);
    return HangUpCount;
}

int TScriptedDialUp::Calls() const {
    std::lock_guard<std::mutex> lock(Lock);
    return CallCount;
}

bool TScriptedDialUp::CallOpen() const {
    std::lock_guard<std::mutex> lock(Lock);
    return !CallsOpen.empty();
}

TScriptedDialUp::TCall* TScriptedDialUp::Find(TDialUpHandle handle) {
    const auto it = CallsOpen.find(handle);
    return it == CallsOpen.end() ? nullptr : it->second.get();
}

int TScriptedDialUp::EnumEntries(std::vector<std::string>& names) {
    Count();
    // Cleared before the failure check, so a failed listing leaves names empty.
    names.clear();
    if (EnumResult != 0) return EnumResult;
    for (const TEntry& entry : Entries) names.push_back(entry.Name);
    return 0;
}

int TScriptedDialUp::GetEntryDialParams(TDialUpParams& params) {
    Count();
    for (const TEntry& entry : Entries) {
        // The first entry with a matching name wins; an unknown name leaves params untouched.
        if (entry.Name != params.EntryName) continue;
        params.PhoneNumber = entry.PhoneNumber;
        params.UserName = entry.UserName;
        params.Password = entry.Password;
        return 0;
    }
    return DialUpEntryNotFound;
}

int TScriptedDialUp::Dial(const TDialUpParams& params, TDialUpNotify notify, TDialUpHandle& connection) {
    std::lock_guard<std::mutex> lock(Lock);
    ++CallCount;
    // Recorded before either refusal, so a refused dial still shows in Dialled() and Calls().
    DialledCalls.push_back(params);
    if (DialResult != 0) return DialResult;
    if (std::none_of(Entries.begin(), Entries.end(),
                     [&](const TEntry& entry) { return entry.Name == params.EntryName; }))
        return DialUpEntryNotFound;
    auto call = std::make_unique<TCall>();
    call->Handle = ++LastHandle;
    TCall& made = *call;
    // The unique_ptr in the map keeps made at a fixed address for the runner's reference until
    // GetConnectStatus or the destructor joins it.
    CallsOpen[made.Handle] = std::move(call);
    connection = made.Handle;
    // Started while Lock is held, so the runner's first wait cannot begin before Dial has released
    // Lock.
    made.Runner = std::thread([this, &made, notify] { Run(made, notify); });
    return 0;
}

void TScriptedDialUp::Run(TCall& call, TDialUpNotify notify) {
    for (const TStep& step : Steps) {
        {
            std::unique_lock<std::mutex> lock(Lock);
            // A hang-up during a step's delay ends the script without that step's notification.
            if (Changed.wait_for(lock, step.Delay, [&call] { return call.HungUp; })) break;
            call.State = step.State;
            if (step.Error != 0) call.Error = step.Error;
        }
        // The callback runs outside Lock so it may call back into the service, such as
        // GetConnectStatus, without deadlocking.
        if (notify != nullptr)
            notify(call.Handle, DialUpStateMessage, step.State, static_cast<unsigned>(step.Error), 0);
        if (step.Error != 0) break;
    }
    {
        std::lock_guard<std::mutex> lock(Lock);
        call.Done = true;
    }
    Changed.notify_all();
    // Lets a main-thread wait on Done, such as the destructor's, check again.
    WakeMainThread();
}

int TScriptedDialUp::GetProjection(TDialUpHandle connection, TDialUpProjection& projection) {
    std::lock_guard<std::mutex> lock(Lock);
    ++CallCount;
    const TCall* call = Find(connection);
    // A hung-up call has no addresses even while it still sits in CallsOpen.
    if (call == nullptr || call->HungUp) return DialUpInvalidHandle;
    if (ProjectionResult != 0) return ProjectionResult;
    projection.IpAddress = IpAddress;
    projection.ServerIpAddress = ServerIpAddress;
    return 0;
}

int TScriptedDialUp::HangUp(TDialUpHandle connection) {
    {
        std::lock_guard<std::mutex> lock(Lock);
        ++CallCount;
        TCall* call = Find(connection);
        if (call == nullptr) return DialUpInvalidHandle;
        call->HungUp = true;
        // Repeated hang-ups of the same handle each count while the call stays open.
        ++HangUpCount;
    }
    Changed.notify_all();
    return 0;
}

int TScriptedDialUp::GetConnectStatus(TDialUpHandle connection, TDialUpStatus& status) {
    std::unique_ptr<TCall> gone;
    {
        std::lock_guard<std::mutex> lock(Lock);
        ++CallCount;
        const auto it = CallsOpen.find(connection);
        if (it == CallsOpen.end()) return DialUpInvalidHandle;
        TCall& call = *it->second;
        // Removal needs all three conditions, so a hung-up call whose runner is still in a step's
        // wait keeps reporting its last state until the runner finishes.
        if (!(call.HungUp && call.Done && GoesAwayOnHangUp)) {
            status.State = call.State;
            status.Error = call.Error;
            return 0;
        }
        // Moved out so that the join happens after Lock is released and the TCall outlives its
        // removal from the map.
        gone = std::move(it->second);
        CallsOpen.erase(it);
    }
    gone->Runner.join();  // it has ended already
    return DialUpInvalidHandle;
}

int TScriptedDialUp::GetErrorString(int code, std::string& text) {
    Count();
    const auto it = ErrorTexts.find(code);
    if (it == ErrorTexts.end()) return DialUpInvalidParameter;
    text = it->second;
    return 0;
}

}  // namespace qx
