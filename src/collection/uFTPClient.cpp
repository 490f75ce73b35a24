/*
 * A minimal FTP client over non-blocking IPv4 sockets: a control connection that sends command
 * lines and reads replies against deadlines, and one data connection opened per transfer. Connect
 * opens the control socket and logs in. Command pairs SendLine with ReadReply and raises on any
 * code outside the accepted list. Transfer sets up a passive or active data connection, sends the
 * command, streams the data into a sink and checks the closing reply. Waits are cut into
 * heartbeats, so that OnWait, or Work during a transfer, can report progress or throw to give up.
 */
#include "collection/uFTPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/Network.h"
#include "platform/ScopeExit.h"

namespace qx {
namespace {

constexpr std::size_t ControlBufferSize = 8192;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Milliseconds left for poll, never negative: a deadline already passed gives 0, so poll only
// checks and does not wait.
int Remaining(std::int64_t deadline) {
    const std::int64_t left = deadline - NowMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Polls one socket for events until the deadline; false when the time ran out. With onWait, the wait
// is cut into heartbeats and onWait runs after each quiet one; it may throw to give up.
bool WaitFor(int socket, short events, std::int64_t deadline, const std::function<void()>& onWait = nullptr) {
    for (;;) {
        pollfd p{socket, events, 0};
        const int left = Remaining(deadline);
        // Example: if FTPWorkHeartbeatMs were 1000 with 5000 ms left, poll waits 1000 ms and a
        // quiet slice calls onWait and loops; with 700 ms left the slice equals left, and a quiet
        // one means the deadline has come.
        const int slice = onWait ? std::min(left, FTPWorkHeartbeatMs) : left;
        const int ready = ::poll(&p, 1, slice);
        if (ready > 0) return true;
        if (ready == 0) {
            if (slice == left) return false;
            onWait();
            continue;
        }
        if (errno != EINTR) return true;  // let the following call report the error
    }
}

std::string Endpoint(const std::string& host, int port) {
    return host + ":" + std::to_string(port);
}

std::string AddressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

int NewSocket() {
    // The socket is non-blocking from the start: connect returns at once, and every wait goes
    // through poll with a deadline.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) throw EFTPConnectionError(std::string("Cannot create a socket: ") + std::strerror(errno));
    return s;
}

// A connected, non-blocking TCP socket to host:port, within timeoutMs.
int OpenConnection(const std::string& host, int port, int timeoutMs, const char* what,
                   const std::function<void()>& onWait = nullptr) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // An empty answer from ResolveIPv4 counts as a host that was not found.
    const std::string resolved = ResolveIPv4(host);
    if (resolved.empty() || inet_pton(AF_INET, resolved.c_str(), &address.sin_addr) != 1) {
        throw EFTPConnectionError("Host not found: \"" + host + "\"");
    }
    const int s = NewSocket();
    const std::int64_t deadline = NowMs() + timeoutMs;
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        // A non-blocking connect answers EINPROGRESS; the outcome is read from SO_ERROR once the
        // socket turns writable.
        if (error == EINPROGRESS || error == EINTR) {
            bool connected = false;
            try {
                connected = WaitFor(s, POLLOUT, deadline, onWait);
            } catch (...) {
                ::close(s);
                // The socket is closed before onWait's exception goes on, so an aborted connect
                // leaves no descriptor open.
                throw;
            }
            if (!connected) {
                ::close(s);
                throw EFTPConnectionError(std::string(what) + " to " + Endpoint(host, port) + " timed out");
            }
            socklen_t length = sizeof error;
            // SO_ERROR holds the connect's result: 0 for success, else the errno it failed with.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
    }
    if (error != 0) {
        ::close(s);
        throw EFTPConnectionError(std::string(what) + " to " + Endpoint(host, port) +
                                  " failed: " + std::strerror(error));
    }
    return s;
}

}  // namespace

// The sockets of one transfer; closed whatever way the transfer ends.
class TFTPClient::TDataConnection {
public:
    TDataConnection() = default;
    ~TDataConnection() {
        Close(Socket);
        Close(Listener);
    }
    TDataConnection(const TDataConnection&) = delete;
    TDataConnection& operator=(const TDataConnection&) = delete;

    // Setting s to -1 lets the destructor run after an early Close without closing the descriptor
    // twice.
    static void Close(int& s) {
        if (s >= 0) ::close(s);
        s = -1;
    }

    int Socket = -1;
    int Listener = -1;
};

TFTPClient::TFTPClient() : Buffer(ControlBufferSize) {}

TFTPClient::~TFTPClient() {
    Disconnect();
}

void TFTPClient::Disconnect() {
    if (Control >= 0) ::close(Control);
    Control = -1;
    // Unread reply bytes belong to the old connection and are dropped with it.
    BufferStart = BufferEnd = 0;
}

void TFTPClient::Work(std::int64_t bytes) {
    if (OnWork) OnWork(bytes);
}

void TFTPClient::Connect() {
    Disconnect();
    try {
        Control = OpenConnection(Host, Port, ConnectTimeoutMs, "Connection", OnWait);
        const TFTPReply greeting = ReadReply();
        if (greeting.Code != 220) FailReply(greeting);
        // 230 means logged in without a password; only 331 asks for one, and only then is PASS
        // sent.
        if (Command("USER " + Username, {230, 331}).Code == 331) Command("PASS " + Password, {230});
        Command("TYPE I", {200});
        // Only asked, never used: a server that does not know SYST may say so.
        Command("SYST", {200, 215, 500, 502});
    } catch (...) {
        // A failed login leaves no half-open control connection behind.
        Disconnect();
        throw;
    }
}

TFTPReply TFTPClient::Command(const std::string& line, std::initializer_list<int> accepted) {
    SendLine(line);
    TFTPReply reply = ReadReply();
    for (const int code : accepted) {
        if (reply.Code == code) return reply;
    }
    // FailReply always raises, so a code outside accepted never returns a reply.
    FailReply(reply);
}

void TFTPClient::FailReply(const TFTPReply& reply) {
    std::string text = reply.Text();
    // A reply with no text still gives a message that names its code.
    if (text.empty()) text = "Unexpected reply " + std::to_string(reply.Code) + " from the server";
    throw EFTPReplyError(text, reply.Code);
}

void TFTPClient::SendLine(const std::string& line) {
    if (Control < 0) throw EFTPConnectionError("Not connected");
    // A line break inside would end the command early and start another one.
    if (!IsSafeCommandArgument(line)) throw Exception("Refused to send a command with a line break in it");
    const std::string data = line + "\r\n";
    // One deadline covers the whole line, however many partial sends it takes.
    const std::int64_t deadline = NowMs() + ReadTimeoutMs;
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL: a closed peer gives EPIPE here instead of a SIGPIPE signal.
        const ssize_t n = ::send(Control, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(Control, POLLOUT, deadline, QuietWaitHook())) throw EFTPConnectionError("Write timed out");
            continue;
        }
        throw EFTPConnectionError(std::string("Write failed: ") + std::strerror(errno));
    }
}

bool TFTPClient::WaitReadable(int socket, std::int64_t deadline) {
    return WaitFor(socket, POLLIN, deadline, QuietWaitHook());
}

std::function<void()> TFTPClient::QuietWaitHook() {
    // During a transfer, a quiet heartbeat reports progress through Work(0) instead of calling
    // OnWait.
    if (InTransfer) return [this] { Work(0); };
    return OnWait;
}

TFTPReply TFTPClient::ReadReply() {
    if (Control < 0) throw EFTPConnectionError("Not connected");
    TFTPReplyReader reader;
    const std::int64_t deadline = NowMs() + ReadTimeoutMs;
    for (;;) {
        // Bytes left from the last recv are fed first; Feed answers how many it used, so the start
        // of a following reply stays in Buffer for the next call.
        BufferStart += reader.Feed(Buffer.data() + BufferStart, BufferEnd - BufferStart);
        if (reader.Complete()) break;
        // The buffer was used up without completing the reply, so it is refilled from its start.
        BufferStart = BufferEnd = 0;
        if (!WaitReadable(Control, deadline)) throw EFTPConnectionError("Read timed out");
        const ssize_t n = ::recv(Control, Buffer.data(), Buffer.size(), 0);
        if (n == 0) throw EFTPConnectionError("Connection closed by the server");
        if (n < 0) {
            // EAGAIN after poll reported the socket readable just waits again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw EFTPConnectionError(std::string("Read failed: ") + std::strerror(errno));
        }
        BufferEnd = static_cast<std::size_t>(n);
        if (InTransfer) Work(0);
    }
    FLastReply = reader.Take();
    return FLastReply;
}

std::int64_t TFTPClient::Transfer(const std::string& command, const TFTPDataSink& sink) {
    if (Control < 0) throw EFTPConnectionError("Not connected");
    InTransfer = true;
    // InTransfer is reset on every exit, exceptions included, so later waits go back to OnWait.
    TScopeExit endTransfer([this] { InTransfer = false; });
    TDataConnection data;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The server's address serves both to reach it for passive data and to tell its connect-back
    // apart from other callers.
    if (::getpeername(Control, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        throw EFTPConnectionError(std::string("Not connected: ") + std::strerror(errno));
    }

    if (Passive) {
        const TFTPReply reply = Command("PASV", {227});
        const std::optional<TFTPPassiveAddress> passive = ParsePassiveReply(reply.Text());
        if (!passive) throw EFTPConnectionError("Cannot read the passive address: " + reply.Text());
        // Only the port is taken: behind NAT the address named is the server's inside one, and a
        // server that does not know its own says 0.0.0.0. The one we reached serves the data too.
        data.Socket = OpenConnection(AddressText(peer), passive->Port, ConnectTimeoutMs, "Data connection");
    } else {
        // The server connects back to the address it reached us on.
        sockaddr_in local{};
        length = sizeof local;
        if (::getsockname(Control, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            throw EFTPConnectionError(std::string("Cannot read the local address: ") + std::strerror(errno));
        }
        // Port 0 lets the system pick a free port; the chosen one is read back after bind.
        local.sin_port = 0;
        data.Listener = NewSocket();
        if (::bind(data.Listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::listen(data.Listener, 1) != 0) {
            throw EFTPConnectionError(std::string("Cannot listen for the data connection: ") +
                                      std::strerror(errno));
        }
        length = sizeof local;
        ::getsockname(data.Listener, reinterpret_cast<sockaddr*>(&local), &length);
        const std::uint32_t a = ntohl(local.sin_addr.s_addr);
        const int port = ntohs(local.sin_port);
        Command("PORT " + std::to_string(a >> 24) + "," + std::to_string((a >> 16) & 255) + "," +
                    std::to_string((a >> 8) & 255) + "," + std::to_string(a & 255) + "," +
                    std::to_string(port >> 8) + "," + std::to_string(port & 255),
                {200});
    }

    SendLine(command);
    const TFTPReply start = ReadReply();
    // Any code other than these three ends the transfer with an error before any data is read.
    if (start.Code != 125 && start.Code != 150 && start.Code != 154) FailReply(start);

    if (data.Socket < 0) {
        // In active mode, the server must connect back within ConnectTimeoutMs of its start reply.
        const std::int64_t deadline = NowMs() + ConnectTimeoutMs;
        while (data.Socket < 0) {
            pollfd p[2] = {{data.Listener, POLLIN, 0}, {Control, POLLIN, 0}};
            const int ready = ::poll(p, 2, Remaining(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) throw EFTPConnectionError("The server did not open the data connection");
            if ((p[0].revents & POLLIN) != 0) {
                sockaddr_in from{};
                length = sizeof from;
                const int s = ::accept4(data.Listener, reinterpret_cast<sockaddr*>(&from), &length,
                                        SOCK_NONBLOCK | SOCK_CLOEXEC);
                // A failed accept just waits again, under the same deadline.
                if (s < 0) continue;
                // Only the server may deliver the data; anyone else who finds the port is turned away.
                if (from.sin_addr.s_addr != peer.sin_addr.s_addr) {
                    ::close(s);
                    continue;
                }
                data.Socket = s;
            } else if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // Whatever the server says before connecting ends the transfer (425 and the like).
                FailReply(ReadReply());
            }
        }
        // Only one data connection is taken; the listener closes at once so that no other can
        // queue on it.
        TDataConnection::Close(data.Listener);
    }

    if (OnWorkBegin) OnWorkBegin(data.Socket);
    std::vector<char> chunk(FTPDataBufferSize);
    std::int64_t total = 0;
    // The data timeout counts from the last bytes received, not from the start, so a long transfer
    // never times out while data keeps coming.
    std::int64_t quietSince = NowMs();
    for (;;) {
        const ssize_t n = ::recv(data.Socket, chunk.data(), chunk.size(), 0);
        if (n > 0) {
            sink(chunk.data(), static_cast<std::size_t>(n));
            total += n;
            Work(total);
            quietSince = NowMs();
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw EFTPConnectionError(std::string("Data connection failed: ") + std::strerror(errno));
        }
        pollfd p{data.Socket, POLLIN, 0};
        // Each quiet heartbeat calls Work with the unchanged total; only ReadTimeoutMs without any
        // bytes ends the transfer.
        if (::poll(&p, 1, FTPWorkHeartbeatMs) == 0) {
            if (NowMs() - quietSince >= ReadTimeoutMs) {
                throw EFTPConnectionError("Read timed out on the data connection");
            }
            Work(total);
        }
    }
    // The data socket is closed before the final reply is read from the control connection.
    TDataConnection::Close(data.Socket);

    // 426 and 450 here say the transfer was cut short: what arrived is not the whole file.
    const TFTPReply done = ReadReply();
    if (done.Code != 225 && done.Code != 226 && done.Code != 250) FailReply(done);
    return total;
}

std::vector<std::string> TFTPClient::NameList(const std::string& pattern) {
    std::string text;
    Transfer(pattern.empty() ? "NLST" : "NLST " + pattern, [&text](const char* bytes, std::size_t size) {
        // The listing is bounded by FTPMaxListingBytes; the sink's exception ends the transfer
        // once it would grow larger.
        if (text.size() + size > FTPMaxListingBytes)
            throw EFTPConnectionError("The name listing is too large");
        text.append(bytes, size);
    });
    return SplitNameList(text);
}

std::int64_t TFTPClient::Retrieve(const std::string& name, const TFTPDataSink& sink) {
    return Transfer("RETR " + name, sink);
}

void TFTPClient::Delete(const std::string& name) {
    Command("DELE " + name, {250, 200});
}

// Splits on LF, drops a CR just before it and skips empty lines. Example: "a\r\nb\n\nc" gives a, b
// and c.
std::vector<std::string> SplitNameList(const std::string& text) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::size_t stop = end;
        if (stop > at && text[stop - 1] == '\r') --stop;
        if (stop > at) names.push_back(text.substr(at, stop - at));
        at = end + 1;
    }
    return names;
}

bool MatchesAllFilesPattern(const std::string& name) {
    // The name needs a dot that is not its first character: "x.dat" matches, while ".profile" and
    // "README" do not.
    return !name.empty() && name[0] != '.' && name.find('.') != std::string::npos;
}

bool IsSafeCommandArgument(const std::string& argument) {
    // The length 3 keeps the NUL in the set; a plain literal would end just before it.
    return argument.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace qx
