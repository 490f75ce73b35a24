#pragma once
// The collector's own FTP client (RFC 959): one control connection, binary transfers over passive or
// active data connections, a name listing held in memory, retrievals streamed into a sink, deletion.
// It speaks only the few commands a collection needs and treats every other reply as a failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "collection/uFTPReply.h"
#include "platform/Exceptions.h"

namespace qx {

constexpr int FTPConnectTimeoutMs = 15000;
constexpr int FTPReadTimeoutMs = 30000;
// A name listing larger than this is refused rather than held in memory.
constexpr std::size_t FTPMaxListingBytes = 8 * 1024 * 1024;
// Read size of a data connection.
constexpr std::size_t FTPDataBufferSize = 256 * 1024;
// While a data connection is open and quiet, OnWork still runs this often, so a stalled transfer can
// be aborted.
constexpr int FTPWorkHeartbeatMs = 250;

using TFTPDataSink = std::function<void(const char* data, std::size_t size)>;
// Bytes moved so far by the current transfer (0 on the control connection). May throw to abort.
using TFTPWorkEvent = std::function<void(std::int64_t bytes)>;
// The data connection's socket, once a transfer starts.
using TFTPWorkBeginEvent = std::function<void(int socket)>;

class TFTPClient {
public:
    TFTPClient();
    ~TFTPClient();
    TFTPClient(const TFTPClient&) = delete;
    TFTPClient& operator=(const TFTPClient&) = delete;

    // Settings, read by Connect and the transfers.
    std::string Host;
    int Port = 21;
    std::string Username;
    std::string Password;
    bool Passive = false;
    int ConnectTimeoutMs = FTPConnectTimeoutMs;  // control and data connections, and the accept
    int ReadTimeoutMs = FTPReadTimeoutMs;        // a reply, and silence on a data connection

    // Called during a transfer (listing or retrieval): whenever bytes arrive on the control
    // connection, for each chunk of the data connection and every FTPWorkHeartbeatMs while that
    // waits. An exception thrown here ends the transfer, which fails with it. Never called outside a
    // transfer, so nothing can cut in between a command such as DELE and its reply.
    TFTPWorkEvent OnWork;
    // Called with the data socket when a transfer starts.
    TFTPWorkBeginEvent OnWorkBegin;
    // Called every FTPWorkHeartbeatMs while the control connection is quiet outside a transfer
    // (connecting, awaiting a reply). An exception thrown here gives the wait up. Cleared by the
    // caller before a command whose reply must not be cut off.
    std::function<void()> OnWait;

    // Opens the control connection, expects the greeting 220, logs in, sets binary type and asks
    // SYST. Raises on any failure; the connection is closed again then.
    void Connect();
    bool Connected() const { return Control >= 0; }

    // "NLST <pattern>" ("NLST" alone for an empty pattern): the names, one a line, CR LF or LF, empty
    // lines dropped, in the order sent. A refusal raises EFTPReplyError with the server's code.
    std::vector<std::string> NameList(const std::string& pattern);
    // "RETR <name>": every byte goes to sink as it arrives; the number of bytes.
    std::int64_t Retrieve(const std::string& name, const TFTPDataSink& sink);
    // "DELE <name>", accepting 250 or 200.
    void Delete(const std::string& name);

    // Closes the control connection without QUIT; safe to call at any time.
    void Disconnect();

    // Sends one command and reads its reply, which must carry one of the accepted codes.
    TFTPReply Command(const std::string& line, std::initializer_list<int> accepted);
    const TFTPReply& LastReply() const { return FLastReply; }

private:
    class TDataConnection;

    void SendLine(const std::string& line);
    TFTPReply ReadReply();
    // Waits until the control connection is readable, or until the deadline; false on timeout.
    bool WaitReadable(int socket, std::int64_t deadline);
    // What runs while the control connection is quiet: the transfer's heartbeat, or OnWait.
    std::function<void()> QuietWaitHook();
    [[noreturn]] void FailReply(const TFTPReply& reply);
    // Opens a data connection, sends command and runs the transfer into sink; the number of bytes.
    std::int64_t Transfer(const std::string& command, const TFTPDataSink& sink);
    void Work(std::int64_t bytes);

    int Control = -1;
    std::vector<char> Buffer;  // received control bytes not consumed yet
    std::size_t BufferStart = 0;
    std::size_t BufferEnd = 0;
    bool InTransfer = false;  // OnWork runs only then
    TFTPReply FLastReply;
};

// Names in a listing text: split at LF, a CR before the LF dropped, empty lines dropped.
std::vector<std::string> SplitNameList(const std::string& text);
// What "*.*" matches when the server lists everything: a dot somewhere, but not at the start, so
// "." and ".." and hidden files never.
bool MatchesAllFilesPattern(const std::string& name);
// Whether an argument may go into a command line: no CR, LF or NUL, which would end or cut the
// command.
bool IsSafeCommandArgument(const std::string& argument);

}  // namespace qx
