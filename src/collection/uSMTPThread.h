#pragma once
// The e-mail collector: owns the SMTP server, holds its settings and the message counter, checks
// users, senders and recipients against the options and the sites, and stores each message in the
// archive with its attachment in the queue.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "collection/uCollectors.h"
#include "collection/uSMTPCommand.h"
#include "collection/uSMTPServer.h"
#include "platform/FileDescriptor.h"

namespace qx {

class TSMTPThread : public TCollectorThread {
  public:
    // Created suspended, with the server set up but not listening.
    TSMTPThread();
    ~TSMTPThread() override;

    // Also wakes Execute, which then stops the server.
    void Terminate() override;

    bool Authenticate() const;
    void SetAuthenticate(bool required);
    int Port() const;
    // Stops a listening server, changes the port and restores the listening state.
    void SetPort(int port);
    // The port actually listened on (for port 0); 0 while not bound.
    int BoundPort() const { return Server.BoundPort(); }
    std::int64_t EmailID();
    void SetEmailID(std::int64_t value);
    // Open SMTP sessions.
    int SessionCount() const { return Server.SessionCount(); }

    // Set before Resume.
    std::string Username = "user";
    std::string Password = "kumquats";
    std::string ToAddress;
    std::string FromDomain;
    std::string ToDomain;
    std::string ArchivePath;  // empty: the queue's archive directory
    // A session silent this long between commands, or inside DATA, is closed with 421; 0 or less
    // never closes it. Read when the thread starts.
    int CommandIdleSeconds = SMTPDefaultCommandIdleMs / 1000;
    int DataIdleSeconds = SMTPDefaultDataIdleMs / 1000;

    // The handlers, on the session threads.
    bool CheckUser(const std::string& user, const std::string& password);
    bool CheckSender(const std::string& address);
    bool CheckRecipient(const std::string& address);
    void ReceiveData(const TSMTPMessage& message, TSMTPDataReader& reader, std::string& reply);

    static TAddressParts SplitAddress(const std::string& text) { return qx::SplitAddress(text); }
    // Files the status line under the site, if it exists; never raises.
    void SiteStatus(const std::string& siteName, bool error, const std::string& text) noexcept;
    // "_<counter, 14 hex digits at least>_<site>.eml", the next that is not in the archive.
    std::string NextMessageName(const std::string& siteName);

  protected:
    void Execute() override;

  private:
    // The site's name as the site list spells it, marked active for one more message; empty when
    // there is no such site (none is created).
    std::string BeginMessage(const std::string& siteName);
    void EndMessage(const std::string& siteName) noexcept;
    bool SiteExists(const std::string& siteName);
    std::string ArchiveDirectory() const;
    // The message file, created new under the next free numbered name.
    TFileDescriptor CreateMessageFile(const std::string& siteName, const std::string& directory,
                                      std::string& name);
    void StoreAndQueue(const std::string& siteName, TSMTPDataReader& reader);

    TSMTPServerDecoder Server;
    // Guards EmailID, the per-site status reports and the active message counts.
    std::mutex Lock;
    std::uint64_t FEmailID = 0;
    std::map<std::string, int> ActiveMessages;
    TFileDescriptor WakeEvent;
};

}  // namespace qx
