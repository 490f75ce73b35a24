#pragma once
// The dial-up networking service the collector dials its buffers through: phonebook entries with their
// stored dial parameters, dialling with state notifications, the link's addresses, hang-up and the
// connection's status. One backend is active per process (pppd when it is installed, none otherwise);
// tests install one of their own.
//
// Every operation answers like the platform service: 0 on success, else an error code whose text
// GetErrorString gives. A missing backend or operation answers -1.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx {

// A connection made by Dial; 0 is never one.
using TDialUpHandle = std::uintptr_t;

// The notification of a dialling connection: connection, message (always DialUpStateMessage), state,
// error (0 when none) and extended error. It runs on a thread of the service, never on the dialler's.
using TDialUpNotify = void (*)(TDialUpHandle connection, unsigned message, int state, unsigned error,
                               unsigned extendedError);

constexpr unsigned DialUpStateMessage = 0xCCCD;

// Connection states as the notifications and the status report them.
enum TDialUpState : int {
    dsOpenPort = 0,
    dsPortOpened = 1,
    dsConnectDevice = 2,
    dsDeviceConnected = 3,
    dsAllDevicesConnected = 4,
    dsAuthenticate = 5,
    dsAuthenticated = 14,
    dsProjected = 18,
    dsConnected = 0x2000,
    dsDisconnected = 0x2001,
};

// Error codes every backend shares; the rest are each backend's own.
constexpr int DialUpNotAvailable = -1;
constexpr int DialUpInvalidHandle = 6;      // no such connection (any more)
constexpr int DialUpInvalidParameter = 87;  // e.g. an error code without a text
constexpr int DialUpEntryNotFound = 623;    // no phonebook entry of that name
constexpr int DialUpNotProjected = 730;     // the link has no network address yet

// An entry's dial parameters: stored ones from GetEntryDialParams, the values to use for Dial.
struct TDialUpParams {
    std::string EntryName;
    std::string PhoneNumber;
    std::string CallbackNumber;
    std::string UserName;
    std::string Password;
    std::string Domain;
};

// The IP addresses of an established link.
struct TDialUpProjection {
    std::string IpAddress;        // ours
    std::string ServerIpAddress;  // the remote end's
};

struct TDialUpStatus {
    int State = dsOpenPort;
    int Error = 0;
};

class TDialUpService {
public:
    virtual ~TDialUpService() = default;

    // The names of the phonebook entries.
    virtual int EnumEntries(std::vector<std::string>& names);
    // Fills in the stored phone number, user name and password of the entry params.EntryName.
    virtual int GetEntryDialParams(TDialUpParams& params);
    // Starts dialling the entry with the values of params; 0 means dialling has started and connection
    // is set. Progress and failure arrive through notify.
    virtual int Dial(const TDialUpParams& params, TDialUpNotify notify, TDialUpHandle& connection);
    virtual int GetProjection(TDialUpHandle connection, TDialUpProjection& projection);
    // Starts ending the connection; it is gone once GetConnectStatus answers DialUpInvalidHandle.
    // No notification follows a hang-up.
    virtual int HangUp(TDialUpHandle connection);
    virtual int GetConnectStatus(TDialUpHandle connection, TDialUpStatus& status);
    virtual int GetErrorString(int code, std::string& text);
    // The platform's dialog for a new entry; no Linux backend has one.
    virtual int CreatePhonebookEntry();
};

// The active backend, or null when there is none. The first call without an installed backend makes
// the default one (MakeDefaultDialUpService); it is made once per process.
std::shared_ptr<TDialUpService> ActiveDialUpService();
// Replaces the active backend; null leaves none. Connections of the old one stay its own.
void InstallDialUpService(std::shared_ptr<TDialUpService> service);
// The pppd backend over the system's peers when program is an executable file, else null.
std::shared_ptr<TDialUpService> MakeDefaultDialUpService(const std::string& program = "/usr/sbin/pppd");

}  // namespace qx
