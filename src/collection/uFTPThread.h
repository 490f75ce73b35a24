#pragma once
// The FTP collector: one session with a site's buffer that lists its files, retrieves the first one
// into a new queue item, deletes it on the buffer and records the collection.

#include <cstddef>
#include <string>
#include <vector>

#include "collection/uCollectors.h"
#include "collection/uFTPClient.h"

namespace qx {

class TQueueItem;

// Longer names are not asked for: no file system the buffers use has them, and they would only
// bloat the status lines and the log.
constexpr std::size_t FTPMaxRemoteNameLength = 4096;

class TFTPThread : public TCollectorModemThread {
public:
    // Created suspended. Loads the site (a missing one makes the thread end at once), registers the
    // thread in CollectorThreads and reads the device text. The port comes from the site itself.
    TFTPThread(const std::string& siteName, const std::string& device, int port);
    ~TFTPThread() override;

    // The client's progress hook: once termination is requested the transfer fails with "Aborted".
    void AbortCheck();
    // The client's transfer-start hook: keep-alive on the data connection.
    static void KeepAliveOnTransfer(int socket);

    // The client's timeouts; set before Resume.
    int ConnectTimeoutMs = FTPConnectTimeoutMs;
    int ReadTimeoutMs = FTPReadTimeoutMs;

protected:
    void Execute() override;

private:
    // DELE was sent and its reply never came: the buffer may have dropped the file already.
    bool DeleteUnconfirmed = false;
    void Session();
    // Steps from the listing to "Success"; item is the queue item once one is made.
    void Collect(TFTPClient& client, TQueueItem& item);
    void Fail(const std::string& message, TQueueItem& item);
    // Holds off the site's next collection by the site list's deferral time.
    void Defer();
};

// The names the buffer offers as "*.*". A server that refuses the wildcard (450 or 550) is asked for
// everything and the names "*.*" matches are kept, in the order sent.
std::vector<std::string> ListRemoteFiles(TFTPClient& client);
// A name that may be sent back in RETR and DELE: not empty, no CR, LF or NUL, not overlong.
bool IsUsableRemoteName(const std::string& name);
// The first usable name in listing order; empty when there is none.
std::string ChooseRemoteFile(const std::vector<std::string>& names);

}  // namespace qx
