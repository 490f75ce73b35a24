#pragma once
// The dial-up service over pppd. An entry is an options file in the peers directory, dialled with
// "pppd call ENTRY"; its stored phone number is the -T argument of the chat command on its "connect"
// line, its user the "user" option, its password the "password" option or else the user's secret in
// pap-secrets or chap-secrets. Dialling follows pppd's messages on its output; hanging up stops it.
//
// pppd itself always reads /etc/ppp/peers: another peers directory is for tests with a stand-in
// program only.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DialUpService.h"

namespace qx {

class TPppdCall;

struct TPppdPaths {
    std::string Program = "/usr/sbin/pppd";
    std::string PeersDir = "/etc/ppp/peers";
    std::string PapSecrets = "/etc/ppp/pap-secrets";
    std::string ChapSecrets = "/etc/ppp/chap-secrets";
    // Where a dial's own options (the site's user, password and phone) are written, readable by the
    // owner only, for as long as its pppd runs. Empty: the system's temporary directory.
    std::string OptionsDir;
    // How long a hung-up pppd may take to close the link before it is killed. pppd itself waits for
    // the peer's acknowledgement for up to 3 s times 2 tries.
    std::chrono::milliseconds HangUpGrace{10000};
};

// The codes this backend reports besides those of DialUpService.h.
constexpr int PppdPhonebookUnreadable = 621;   // the peers directory could not be read
constexpr int PppdEntryUnreadable = 625;       // an entry's file, or a secrets file, could not be read
constexpr int PppdLinkTerminated = 628;        // the link ended before it was up
constexpr int PppdConnectionLost = 629;        // an established link ended
constexpr int PppdPortNotAvailable = 633;      // the serial port is locked or cannot be opened
constexpr int PppdModemHangup = 638;           // the modem hung up
constexpr int PppdConnectScriptFailed = 651;   // chat did not connect: no answer, busy, no carrier
constexpr int PppdAuthenticationFailed = 691;  // the user name or password was refused
constexpr int PppdOptionsInvalid = 713;        // pppd rejected the entry's options
constexpr int PppdNegotiationFailed = 718;     // the link came up but PPP did not
constexpr int PppdProgramFailed = 720;         // pppd could not be started or ended at once

class TPppdDialUp : public TDialUpService {
public:
    explicit TPppdDialUp(TPppdPaths paths = {});
    // Hangs up every connection still open and waits for its pppd to end.
    ~TPppdDialUp() override;
    TPppdDialUp(const TPppdDialUp&) = delete;
    TPppdDialUp& operator=(const TPppdDialUp&) = delete;

    int EnumEntries(std::vector<std::string>& names) override;
    int GetEntryDialParams(TDialUpParams& params) override;
    // Runs "pppd call ENTRY [file OPTIONS] nodetach nopersist", where OPTIONS holds only the values
    // of params that differ from the entry's stored ones.
    int Dial(const TDialUpParams& params, TDialUpNotify notify, TDialUpHandle& connection) override;
    int GetProjection(TDialUpHandle connection, TDialUpProjection& projection) override;
    int HangUp(TDialUpHandle connection) override;
    int GetConnectStatus(TDialUpHandle connection, TDialUpStatus& status) override;
    int GetErrorString(int code, std::string& text) override;

private:
    std::shared_ptr<TPppdCall> Find(TDialUpHandle handle);
    // Takes a finished connection out of the table; its monitor thread has nothing left to do.
    void Forget(TDialUpHandle handle);

    const TPppdPaths Paths;
    std::mutex Lock;
    std::map<TDialUpHandle, std::shared_ptr<TPppdCall>> Connections;
    TDialUpHandle LastHandle = 0;
};

}  // namespace qx
