/*
 * Implements the dial-up service by running one pppd per call, with a table of live calls keyed by
 * handles that count up from LastHandle. Dial reads the entry's stored values, writes only the
 * site's differing user, password and phone to a private options file, and starts a TPppdCall that
 * follows pppd on its own monitor thread. The status, projection and hang-up methods hold Lock
 * only to look a call up, then act on the shared TPppdCall outside it. A finished call leaves the
 * table through GetConnectStatus or the destructor.
 */
#include "platform/PppdDialUp.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "platform/FileContent.h"
#include "platform/FileDescriptor.h"
#include "platform/MainThread.h"
#include "platform/PppdPeers.h"
#include "platform/PppdProcess.h"
#include "platform/PppdWords.h"

namespace qx {

namespace fs = std::filesystem;

TPppdDialUp::TPppdDialUp(TPppdPaths paths) : Paths(std::move(paths)) {}

TPppdDialUp::~TPppdDialUp() {
    // The table is swapped out under the lock, so any Find from here on returns nullptr.
    std::map<TDialUpHandle, std::shared_ptr<TPppdCall>> open;
    {
        std::lock_guard<std::mutex> lock(Lock);
        open.swap(Connections);
    }
    // Every hang-up is requested before any wait, so all pppds stop at the same time instead of
    // each waiting out the grace of the one before.
    for (auto& item : open) item.second->RequestHangUp();
    for (auto& item : open) {
        TPppdCall& connection = *item.second;
        // A last notification may be waiting for the main thread.
        RunMainThreadCallsUntil([&connection] { return connection.Done.load(); });
        connection.Join();
    }
}

// This returns a shared pointer, so the call outlives a concurrent Forget while the caller uses
// it.
std::shared_ptr<TPppdCall> TPppdDialUp::Find(TDialUpHandle handle) {
    std::lock_guard<std::mutex> lock(Lock);
    const auto it = Connections.find(handle);
    return it == Connections.end() ? nullptr : it->second;
}

void TPppdDialUp::Forget(TDialUpHandle handle) {
    std::shared_ptr<TPppdCall> connection;
    {
        std::lock_guard<std::mutex> lock(Lock);
        const auto it = Connections.find(handle);
        if (it == Connections.end()) return;
        connection = std::move(it->second);
        Connections.erase(it);
    }
    // The join happens outside Lock so that other lookups are not blocked while the monitor thread
    // ends.
    connection->Join();
}

int TPppdDialUp::EnumEntries(std::vector<std::string>& names) {
    return ListPeerEntries(Paths.PeersDir, names);
}

int TPppdDialUp::GetEntryDialParams(TDialUpParams& params) {
    std::string connect;
    return ReadPeerEntry(Paths, params, connect);
}

int TPppdDialUp::Dial(const TDialUpParams& params, TDialUpNotify notify, TDialUpHandle& connection) {
    TDialUpParams stored;
    stored.EntryName = params.EntryName;
    std::string connect;
    // stored carries only the entry name, so ReadPeerEntry fills in the entry's own values to
    // compare against params.
    if (const int result = ReadPeerEntry(Paths, stored, connect); result != 0) return result;

    // Only what the site changes; written to a file of the owner's, as a command line shows its
    // arguments to every user of the machine.
    std::string overrides;
    // Each value is quoted as one pppd word. A value equal to the stored one adds no line at all.
    if (params.UserName != stored.UserName) overrides += "user " + QuotePppdWord(params.UserName) + "\n";
    if (params.Password != stored.Password) overrides += "password " + QuotePppdWord(params.Password) + "\n";
    // An entry without a connect script (a direct line) has no number to change.
    if (params.PhoneNumber != stored.PhoneNumber && !connect.empty())
        overrides += "connect " + QuotePppdWord(ConnectWithPhone(connect, params.PhoneNumber)) + "\n";

    // This stays empty when nothing differs; then no file is created and pppd gets no "file"
    // option.
    std::string optionsFile;
    if (!overrides.empty()) {
        const std::string dir =
            Paths.OptionsDir.empty() ? fs::temp_directory_path().string() : Paths.OptionsDir;
        std::string pattern = dir + "/qxdial-XXXXXX";
        // mkostemp replaces XXXXXX in pattern with a unique name and creates the file with
        // owner-only permissions.
        TFileDescriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!file) return PppdProgramFailed;
        const std::string content = "# The site's values for one call; removed when it ends.\n" + overrides;
        // If the write or the close fails, the partly written file is removed before returning.
        if (!WriteAll(file.Get(), content) || file.Close() != 0) {
            ::unlink(pattern.c_str());
            return PppdProgramFailed;
        }
        optionsFile = pattern;
    }

    std::vector<std::string> args = {Paths.Program, "call", params.EntryName};
    if (!optionsFile.empty()) {
        args.push_back("file");
        args.push_back(optionsFile);
    }
    args.push_back("nodetach");   // its messages come on its output and it ends with the link
    args.push_back("nopersist");  // one call, whatever the entry says

    std::shared_ptr<TPppdCall> made;
    {
        std::lock_guard<std::mutex> lock(Lock);
        // The handle offered is LastHandle + 1, but LastHandle advances only when the start
        // succeeds, so a failed start does not use up a number. The lock keeps two concurrent
        // dials from getting the same handle.
        made = TPppdCall::Start(LastHandle + 1, notify, args, optionsFile, Paths.HangUpGrace);
        if (made != nullptr) Connections[++LastHandle] = made;
    }
    if (made == nullptr) {
        if (!optionsFile.empty()) ::unlink(optionsFile.c_str());
        return PppdProgramFailed;
    }
    // Follow runs after the call is in the table, so the handle in the monitor's first
    // notification is already known to Find.
    connection = made->Handle;
    made->Follow();
    return 0;
}

int TPppdDialUp::GetProjection(TDialUpHandle connection, TDialUpProjection& projection) {
    const std::shared_ptr<TPppdCall> found = Find(connection);
    // A call that has ended counts as invalid here, even though it stays in the table until
    // GetConnectStatus forgets it.
    if (found == nullptr || found->Done) return DialUpInvalidHandle;
    return found->Projection(projection) ? 0 : DialUpNotProjected;
}

int TPppdDialUp::HangUp(TDialUpHandle connection) {
    const std::shared_ptr<TPppdCall> found = Find(connection);
    if (found == nullptr) return DialUpInvalidHandle;
    // This only signals the monitor thread, which stops pppd. It returns 0 even if the call has
    // already ended.
    found->RequestHangUp();
    return 0;
}

int TPppdDialUp::GetConnectStatus(TDialUpHandle connection, TDialUpStatus& status) {
    const std::shared_ptr<TPppdCall> found = Find(connection);
    if (found == nullptr) return DialUpInvalidHandle;
    // The first status query after the end removes the call. The caller then gets
    // DialUpInvalidHandle, and the final state has reached it only through the notification.
    if (found->Done) {
        Forget(connection);
        return DialUpInvalidHandle;
    }
    status = found->Status();
    return 0;
}

int TPppdDialUp::GetErrorString(int code, std::string& text) {
    static const std::map<int, std::string> Texts = {
        {DialUpInvalidHandle, "The dial-up connection does not exist."},
        {DialUpInvalidParameter, "A parameter of the dial-up call was not valid."},
        {DialUpEntryNotFound, "The dial-up entry is not among the pppd peers."},
        {DialUpNotProjected, "The dial-up link has no IP address yet."},
        {PppdPhonebookUnreadable, "The pppd peers directory could not be read."},
        {PppdEntryUnreadable, "The dial-up entry could not be read."},
        {PppdLinkTerminated, "The connection was closed before it was complete."},
        {PppdConnectionLost, "The connection was closed."},
        {PppdPortNotAvailable, "The modem's serial port is in use or could not be opened."},
        {PppdModemHangup, "The modem hung up."},
        {PppdConnectScriptFailed, "The modem did not connect: no answer, busy line or no carrier."},
        {PppdAuthenticationFailed, "The user name or password was refused."},
        {PppdOptionsInvalid, "pppd rejected the options of the dial-up entry."},
        {PppdNegotiationFailed, "The line was connected but PPP negotiation failed."},
        {PppdProgramFailed, "pppd could not be run."},
    };
    const auto it = Texts.find(code);
    // An unknown code returns DialUpInvalidParameter and leaves text unchanged.
    if (it == Texts.end()) return DialUpInvalidParameter;
    text = it->second;
    return 0;
}

}  // namespace qx
