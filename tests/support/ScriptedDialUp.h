#pragma once
// A dial-up service that follows a script given in code, for tests: its phonebook, the
// states a call goes through with a delay before each, where it fails, and the link's addresses. It
// writes down every call dialled so that the values used can be checked.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DialUpService.h"

namespace qx {

class TScriptedDialUp : public TDialUpService {
public:
    struct TEntry {
        std::string Name;
        std::string PhoneNumber;
        std::string UserName;
        std::string Password;
    };
    // One notification: after Delay, State with Error (0: none). A step with an error ends the script.
    struct TStep {
        int State = dsOpenPort;
        std::chrono::milliseconds Delay{0};
        int Error = 0;
    };

    TScriptedDialUp();
    // Hangs up whatever is still connected and waits for the notifications to stop.
    ~TScriptedDialUp() override;
    TScriptedDialUp(const TScriptedDialUp&) = delete;
    TScriptedDialUp& operator=(const TScriptedDialUp&) = delete;

    // The script; set before the service is used.
    std::vector<TEntry> Entries;
    std::vector<TStep> Steps;  // by default a call that connects
    int EnumResult = 0;        // non-zero: listing the entries fails with it
    int DialResult = 0;        // non-zero: dialling is refused with it
    int ProjectionResult = 0;  // non-zero: the link's addresses cannot be had
    std::string IpAddress = "10.64.0.2";
    std::string ServerIpAddress = "127.0.0.1";
    bool GoesAwayOnHangUp = true;  // false: a hung-up call is never reported gone
    std::map<int, std::string> ErrorTexts;

    // What was asked of it.
    std::vector<TDialUpParams> Dialled() const;
    int HangUps() const;
    int Calls() const;  // every operation, answered or not
    // Whether a call has been dialled and not yet reported gone.
    bool CallOpen() const;

    int EnumEntries(std::vector<std::string>& names) override;
    int GetEntryDialParams(TDialUpParams& params) override;
    int Dial(const TDialUpParams& params, TDialUpNotify notify, TDialUpHandle& connection) override;
    int GetProjection(TDialUpHandle connection, TDialUpProjection& projection) override;
    int HangUp(TDialUpHandle connection) override;
    int GetConnectStatus(TDialUpHandle connection, TDialUpStatus& status) override;
    int GetErrorString(int code, std::string& text) override;

private:
    struct TCall {
        TDialUpHandle Handle = 0;
        int State = dsOpenPort;
        int Error = 0;
        bool HungUp = false;
        bool Done = false;  // the script's thread has ended
        std::thread Runner;
    };

    void Run(TCall& call, TDialUpNotify notify);
    TCall* Find(TDialUpHandle handle);  // Lock held
    void Count();

    mutable std::mutex Lock;
    std::condition_variable Changed;
    std::map<TDialUpHandle, std::unique_ptr<TCall>> CallsOpen;
    TDialUpHandle LastHandle = 0;
    std::vector<TDialUpParams> DialledCalls;
    int HangUpCount = 0;
    int CallCount = 0;
};

}  // namespace qx
