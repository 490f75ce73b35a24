/*
 * Serves a folder of data files over a small subset of FTP for testing clients. TFtpServer accepts
 * control connections and runs each in its own thread as a TSession. The session reads command
 * lines, enforces login, opens one data connection per transfer via PASV or PORT, and serves NLST,
 * RETR, SIZE and DELE from Settings.Dir. RETR applies the fault switches: throttling, stalling, or
 * dropping both connections after a byte count. Every wait also polls the stop signal, so a stop
 * request ends each session with 421. Sessions share the settings, stop signal and log mutex by
 * reference, so the server joins all threads before it goes away.
 */
#include "qxbuffer/FtpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "platform/FileDescriptor.h"
#include "platform/TcpSocket.h"
#include "qxbuffer/DataFileMaker.h"
#include "qxbuffer/ListeningSocket.h"

namespace qx::buffer {
namespace {

constexpr std::size_t MaxLine = 1024;           // longer command lines get 500
constexpr std::size_t MaxPendingInput = 65536;  // unread input kept while a transfer stalls
constexpr int IdleTimeoutMs = 300'000;          // a silent control connection is closed (421)
constexpr int DataTimeoutMs = 30'000;           // opening a data connection
constexpr int SendTimeoutMs = 60'000;           // a peer that takes nothing for this long is dropped
// The largest read from a file per round, and the piece size when unthrottled.
constexpr std::size_t BlockSize = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Formats as "a.b.c.d:port", with the port taken out of network order; used to tag log lines.
std::string Endpoint(const sockaddr_in& address) {
    return DottedIPv4(address.sin_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

enum class TReady { Ready, Stopped, TimedOut };

// Waits until fd has one of events (or an error or hang-up), or the stop signal is raised.
// timeoutMs < 0 waits without limit.
TReady WaitReady(int fd, short events, const TStopSignal& stop, int timeoutMs) {
    // The deadline is fixed once and the remaining time recomputed on each pass, so retries after
    // EINTR do not lengthen the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            left = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        }
        pollfd p[2]{{fd, events, 0}, {stop.Handle(), POLLIN, 0}};
        const int n = ::poll(p, 2, left);
        if (n < 0 && errno == EINTR) continue;
        // Other poll failures count as ready, so the caller's next recv, send or accept fails and
        // reports the error.
        if (n < 0) return TReady::Ready;  // the call that follows reports the failure
        // A raised stop wins even when fd is ready at the same time.
        if (p[1].revents != 0) return TReady::Stopped;
        if (n == 0) return TReady::TimedOut;
        return TReady::Ready;
    }
}

// A name the client may ask for: one entry of the folder, nothing above or below it, nothing hidden.
bool IsPlainName(const std::string& name) {
    // Refuses any "..", even inside a name such as "a..b", as well as leading dots, slashes,
    // backslashes and control characters, so Settings.Dir / name is an entry of the folder itself.
    if (name.empty() || name[0] == '.' || name.find("..") != std::string::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7F;
    });
}

// "h1,h2,h3,h4,p1,p2" of PORT.
std::optional<sockaddr_in> ParseHostPort(const std::string& text) {
    unsigned v[6];
    char tail = 0;
    // The trailing %c catches extra text: "127,0,0,1,4,1" gives 6 conversions, while
    // "127,0,0,1,4,1x" gives 7 and is refused.
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) !=
        6)
        return std::nullopt;
    if (std::any_of(std::begin(v), std::end(v), [](unsigned x) { return x > 255; })) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
    address.sin_port = htons(static_cast<std::uint16_t>(v[4] << 8 | v[5]));
    if (address.sin_port == 0) return std::nullopt;
    return address;
}

class TSession {
public:
    // Peer and Local are read once. Peer tags log lines and is the only address accepted for PORT
    // and passive connections. Local is the address that passive listeners and active connections
    // bind to.
    TSession(TFileDescriptor control, const TFtpSettings& settings, const TStopSignal& stop,
             std::mutex& logLock)
        : Control(std::move(control)), Settings(settings), Stop(stop), LogLock(logLock) {
        socklen_t length = sizeof Peer;
        ::getpeername(Control.Get(), reinterpret_cast<sockaddr*>(&Peer), &length);
        length = sizeof Local;
        ::getsockname(Control.Get(), reinterpret_cast<sockaddr*>(&Local), &length);
    }

    // Commands are handled one at a time; Ending, set by QUIT, a failed reply, a stop or a dropped
    // connection, ends the loop after the current command.
    void Run() {
        Log("connected");
        Reply(220, "QXBuffer FTP server ready");
        std::string line;
        while (!Ending && ReadLine(line)) Handle(line);
        Log("closed");
    }

private:
    // LogLock is shared by all sessions so their lines do not interleave.
    void Log(const std::string& text) {
        if (!Settings.Verbose) return;
        std::lock_guard<std::mutex> guard(LogLock);
        std::cerr << "[" << Endpoint(Peer) << "] " << text << std::endl;
    }

    enum class TSent { Ok, Failed, Stopped };

    // Sends all n bytes on fd, giving up on a peer error, or, once the socket is full, on a stop
    // request or a peer that takes nothing for SendTimeoutMs. What fits goes out even after a stop
    // request: the 421 that tells the client about the stop is sent that way.
    TSent SendAll(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT
            // keeps the call from blocking, so all waiting happens in WaitReady, where the stop
            // signal and timeout are watched. A return of 0 falls to the last branch and counts as
            // failure.
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                data += w;
                n -= static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const TReady ready = WaitReady(fd, POLLOUT, Stop, SendTimeoutMs);
                if (ready == TReady::Stopped) return TSent::Stopped;
                if (ready == TReady::TimedOut) return TSent::Failed;
            } else {
                return TSent::Failed;
            }
        }
        return TSent::Ok;
    }

    void Reply(int code, const std::string& text) {
        // Once CloseAfter has reset Control, replies are dropped silently.
        if (!Control) return;
        Log("< " + std::to_string(code) + " " + text);
        const std::string line = std::to_string(code) + " " + text + "\r\n";
        // A reply that cannot be delivered ends the session, so nothing more is attempted on that
        // connection.
        if (SendAll(Control.Get(), line.data(), line.size()) != TSent::Ok) Ending = true;
    }

    // Ends the session for the stop request, telling the client why.
    void EndForStop() {
        // Sends 421 at most once, and not when the session is already ending.
        if (!Ending) Reply(421, "Service closing control connection");
        Ending = true;
    }

    // Takes whatever the control connection has; false when the peer has gone.
    bool ReceiveControl() {
        char block[4096];
        // Zero bytes means the peer closed; EAGAIN after a spurious wakeup leaves the session
        // running.
        const ssize_t n = ::recv(Control.Get(), block, sizeof block, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        Input.append(block, static_cast<std::size_t>(n));
        return true;
    }

    // The next command line without its CR LF (a bare LF ends a line too). A line longer than MaxLine
    // is answered with 500 and skipped up to its end. False when the session ends.
    bool ReadLine(std::string& line) {
        for (;;) {
            const std::size_t end = Input.find('\n');
            if (end != std::string::npos) {
                // end counts every byte before the LF, a CR included, so a 1024-character command
                // plus CR LF is already too long. Discarding marks the tail of a line that was
                // already answered, which is dropped without a second reply.
                const bool tooLong = Discarding || end > MaxLine;
                line.assign(Input, 0, end);
                Input.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (tooLong) {
                    if (!Discarding) Reply(500, "Command line too long");
                    Discarding = false;
                    // Sending the 500 may have failed and set Ending.
                    if (Ending) return false;
                    continue;
                }
                return true;
            }
            // Example: 1500 bytes without an LF exceed MaxLine, so 500 goes out at once, the
            // buffer is dropped, and everything up to the next LF is then skipped silently.
            if (Input.size() > MaxLine) {
                // Answered now, before its end arrives; the rest of it is skipped.
                if (!Discarding) Reply(500, "Command line too long");
                Discarding = true;
                Input.clear();
                if (Ending) return false;
            }
            // Reached only when Input holds no full line, so buffered commands are handled before
            // the connection is polled again; the idle limit restarts with each wait.
            const TReady ready = WaitReady(Control.Get(), POLLIN, Stop, IdleTimeoutMs);
            if (ready == TReady::Stopped) {
                EndForStop();
                return false;
            }
            if (ready == TReady::TimedOut) {
                Reply(421, "Timeout: closing control connection");
                return false;
            }
            if (!ReceiveControl()) return false;
        }
    }

    void Handle(const std::string& line) {
        // The verb is the text before the first space, case-folded; arg keeps its case and
        // everything after that space, further spaces included.
        const std::size_t space = line.find(' ');
        const std::string verb = Upper(line.substr(0, space));
        const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
        // PASS arguments never reach the log.
        Log("> " + (verb == "PASS" ? std::string("PASS ****") : line));

        if (verb == "QUIT") {
            Reply(221, "Goodbye");
            Ending = true;
        } else if (verb == "NOOP") {
            Reply(200, "NOOP ok");
        } else if (verb == "USER") {
            User(arg);
        } else if (verb == "PASS") {
            Pass(arg);
        } else if (verb == "SYST") {
            Reply(215, "UNIX Type: L8");
        } else if (!IsKnown(verb)) {
            Reply(502, "Command not implemented");
        } else if (!LoggedIn) {
            Reply(530, "Please login with USER and PASS");
        } else if (verb == "TYPE") {
            Type(arg);
        } else if (verb == "PASV") {
            Pasv();
        } else if (verb == "PORT") {
            Port(arg);
        } else if (verb == "NLST") {
            Nlst(arg);
        } else if (verb == "RETR") {
            Retr(arg);
        } else if (verb == "DELE") {
            Dele(arg);
        } else if (verb == "SIZE") {
            Size(arg);
        } else if (verb == "PWD" || verb == "XPWD") {
            Reply(257, "\"/\" is the current directory");
        } else if (verb == "CWD") {
            Cwd(arg);
        }
    }

    static bool IsKnown(const std::string& verb) {
        static const char* const known[] = {"TYPE", "PASV", "PORT", "NLST", "RETR",
                                            "DELE", "SIZE", "PWD",  "XPWD", "CWD"};
        return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return verb == k; });
    }

    void User(const std::string& arg) {
        if (arg.empty()) return Reply(501, "USER needs a user name");
        // A new USER logs the session out until a matching PASS follows.
        LoggedIn = false;
        UserName = arg;
        UserGiven = true;
        Reply(331, "Password required for " + arg);
    }

    void Pass(const std::string& arg) {
        if (!UserGiven) return Reply(503, "Login with USER first");
        // Clearing UserGiven makes each PASS, right or wrong, need a fresh USER before another
        // attempt.
        UserGiven = false;
        LoggedIn = UserName == Settings.User && arg == Settings.Password;
        if (LoggedIn) {
            Reply(230, "User logged in");
        } else {
            Reply(530, "Login incorrect");
        }
    }

    void Type(const std::string& arg) {
        // Files always go as they are; "A" is accepted because clients ask for it before listings.
        const std::string type = Upper(arg);
        if (type.empty()) return Reply(501, "TYPE needs an argument");
        if (type == "I" || type == "L 8") return Reply(200, "Type set to I");
        if (type == "A" || type == "A N") return Reply(200, "Type set to A");
        Reply(504, "Type not supported");
    }

    void Cwd(const std::string& arg) {
        if (arg.empty()) return Reply(501, "CWD needs a directory");
        // Only the root exists: "/" and "." succeed, and every other directory gets 550.
        if (arg == "/" || arg == ".") return Reply(250, "Directory successfully changed");
        Reply(550, arg + ": No such directory");
    }

    void Pasv() {
        // Any earlier PASV listener or PORT target is discarded, so only the latest setup counts.
        DropDataSetup();
        TFileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = Local;
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (!listener || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.Get(), 1) != 0 ||
            ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return Reply(425, "Cannot open passive connection");
        }
        const std::uint32_t host = ntohl(address.sin_addr.s_addr);
        const std::uint16_t port = ntohs(address.sin_port);
        char text[64];
        std::snprintf(text, sizeof text, "Entering Passive Mode (%u,%u,%u,%u,%u,%u)", host >> 24,
                      (host >> 16) & 255, (host >> 8) & 255, host & 255, port >> 8, port & 255);
        PasvListener = std::move(listener);
        Reply(227, text);
    }

    void Port(const std::string& arg) {
        DropDataSetup();
        const std::optional<sockaddr_in> target = ParseHostPort(arg);
        if (!target) return Reply(501, "Syntax error in PORT arguments");
        // The server connects only back to the client itself, never on its behalf to a third host.
        if (target->sin_addr.s_addr != Peer.sin_addr.s_addr) {
            return Reply(500, "Illegal PORT command: not the client's address");
        }
        PortTarget = target;
        Reply(200, "PORT command successful");
    }

    void DropDataSetup() {
        // Clears both kinds of setup; PASV and PORT call it first, and OpenData calls it last.
        PasvListener.Reset();
        PortTarget.reset();
    }

    // The data connection set up by PASV or PORT; each serves one transfer. An empty TFileDescriptor when it
    // could not be opened (the reply is sent).
    TFileDescriptor OpenData() {
        TFileDescriptor data;
        if (PasvListener) {
            // Each accept attempt waits up to DataTimeoutMs afresh. A failed accept, or a
            // connection from another host (closed as accepted goes out of scope), starts the wait
            // again.
            for (;;) {
                const TReady ready = WaitReady(PasvListener.Get(), POLLIN, Stop, DataTimeoutMs);
                if (ready == TReady::Stopped) {
                    EndForStop();
                    break;
                }
                if (ready == TReady::TimedOut) {
                    Reply(425, "Cannot open data connection");
                    break;
                }
                sockaddr_in from{};
                socklen_t length = sizeof from;
                TFileDescriptor accepted(
                    ::accept4(PasvListener.Get(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
                if (!accepted) continue;
                if (from.sin_addr.s_addr != Peer.sin_addr.s_addr) continue;  // not our client: refused
                data = std::move(accepted);
                break;
            }
        } else if (PortTarget) {
            data = Connect(*PortTarget);
        } else {
            Reply(425, "Use PORT or PASV first");
        }
        // Every transfer thus needs a new PASV or PORT, whether or not this connection opened.
        DropDataSetup();
        return data;
    }

    // The socket is non-blocking, so connect may return EINPROGRESS. Completion shows as
    // writability, and SO_ERROR then tells success from failure. A timeout falls through to 425.
    TFileDescriptor Connect(const sockaddr_in& target) {
        TFileDescriptor data(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in from = Local;  // from the address the client already talks to
        from.sin_port = 0;
        if (data && ::bind(data.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            (::connect(data.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 ||
             errno == EINPROGRESS)) {
            const TReady ready = WaitReady(data.Get(), POLLOUT, Stop, DataTimeoutMs);
            if (ready == TReady::Stopped) {
                EndForStop();
                return TFileDescriptor();
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (ready == TReady::Ready &&
                ::getsockopt(data.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                return data;
            }
        }
        Reply(425, "Cannot open data connection");
        return TFileDescriptor();
    }

    // Sends a whole data connection's content and ends the transfer with 226, or with 426.
    void SendAndClose(TFileDescriptor data, const std::string& content) {
        const TSent sent = SendAll(data.Get(), content.data(), content.size());
        // The data connection is closed before the final reply, so the client sees the end of the
        // data before 226 or 426.
        CloseData(std::move(data));
        if (sent == TSent::Stopped) return EndForStop();
        if (sent == TSent::Failed) return Reply(426, "Connection closed; transfer aborted");
        Reply(226, "Transfer complete");
    }

    static void CloseData(TFileDescriptor data) {
        // shutdown signals end of stream while the peer can still read; the descriptor itself
        // closes when data goes out of scope as this function returns.
        if (data) ::shutdown(data.Get(), SHUT_WR);
    }

    void Nlst(const std::string& arg) {
        // "*.*" is every file, as on the buffers' own systems; an ls option such as "-a" is ignored.
        const bool all = arg.empty() || arg == "*.*" || arg == "*" || arg[0] == '-';
        // Patterns match names within the folder only, so a path inside a pattern is refused.
        if (!all && arg.find('/') != std::string::npos) return Reply(550, arg + ": Invalid pattern");
        std::string content;
        for (const std::string& name : ListFolder(Settings.Dir)) {
            // ListFolder already leaves out hidden and non-regular entries; fnmatch with flags 0
            // applies shell wildcards to each remaining name.
            if (all || ::fnmatch(arg.c_str(), name.c_str(), 0) == 0) content += name + "\r\n";
        }
        // The listing is built before the data connection opens, so it shows the folder as it was
        // when the command arrived.
        TFileDescriptor data = OpenData();
        if (!data) return;
        Reply(150, "Here comes the directory listing");
        // Sending the 150 may have failed and set Ending; data then closes unsent as it goes out
        // of scope.
        if (Ending) return;
        SendAndClose(std::move(data), content);
    }

    // The regular file behind a client's name, open for reading; an empty TFileDescriptor after a 501 or 550.
    TFileDescriptor OpenFile(const std::string& arg, struct stat& info) {
        if (arg.empty()) {
            Reply(501, "A file name is needed");
            return TFileDescriptor();
        }
        if (!IsPlainName(arg)) {
            Reply(550, arg + ": Invalid file name");
            return TFileDescriptor();
        }
        const std::filesystem::path path = Settings.Dir / arg;
        // O_NOFOLLOW refuses a symbolic link, and fstat examines the descriptor just opened, so
        // the regular-file test applies to the very file that would be read.
        TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            Reply(550, arg + ": No such file");
            return TFileDescriptor();
        }
        return file;
    }

    void Size(const std::string& arg) {
        struct stat info {};
        // The descriptor only proves the file opens and is regular; it closes at the end of the
        // if.
        if (TFileDescriptor file = OpenFile(arg, info)) Reply(213, std::to_string(info.st_size));
    }

    void Dele(const std::string& arg) {
        struct stat info {};
        // OpenFile validates the name and the file before the fault switch or unlink is
        // considered.
        if (!OpenFile(arg, info)) return;
        if (Settings.Faults.RefuseDele) return Reply(550, arg + ": Permission denied");
        const std::filesystem::path path = Settings.Dir / arg;
        if (::unlink(path.c_str()) != 0) {
            // The file can vanish between the check and unlink, for instance through another
            // session's DELE.
            if (errno == ENOENT) return Reply(550, arg + ": No such file");
            return Reply(550, arg + ": " + std::strerror(errno));
        }
        Reply(250, "Delete operation successful");
    }

    void Retr(const std::string& arg) {
        struct stat info {};
        TFileDescriptor file = OpenFile(arg, info);
        // A pending PASV or PORT is dropped, so it cannot serve a later transfer.
        if (!file) return DropDataSetup();
        TFileDescriptor data = OpenData();
        if (!data) return;
        Reply(150, "Opening BINARY mode data connection for " + arg + " (" + std::to_string(info.st_size) +
                       " bytes)");
        if (Ending) return;
        SendFile(file.Get(), std::move(data));
    }

    // RETR's transfer, with the fault switches applied.
    void SendFile(int file, TFileDescriptor data) {
        const TFaults& faults = Settings.Faults;
        // Throttled, the data goes in pieces of a tenth of a second's worth.
        const std::size_t piece = faults.BytesPerSecond == 0
                                      ? BlockSize
                                      : static_cast<std::size_t>(std::clamp<std::uint64_t>(
                                            faults.BytesPerSecond / 10, 1, BlockSize));
        const Clock::time_point start = Clock::now();
        std::unique_ptr<char[]> block(new char[BlockSize]);
        std::uint64_t sent = 0;
        for (;;) {
            const ssize_t got = ::read(file, block.get(), BlockSize);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                CloseData(std::move(data));
                return Reply(451, "Read error");
            }
            if (got == 0) break;
            // Stop is checked once per block read; within a block, SendAll and the throttle wait
            // watch it.
            if (Stop.IsRaised()) {
                CloseData(std::move(data));
                return EndForStop();
            }
            for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
                // Both switches are tested before each piece, and the pieces are clipped to land
                // exactly on their counts. Example: CloseAfter 100000 with 65536-byte pieces sends
                // 65536, then 34464, then closes. A file that ends exactly at the count is sent
                // whole and answered 226.
                if (faults.CloseAfter && sent >= *faults.CloseAfter) {
                    Log("closing both connections after " + std::to_string(sent) + " bytes");
                    data.Reset();
                    // Resetting Control makes later Reply calls no-ops, so the client sees both
                    // connections drop with no reply.
                    Control.Reset();
                    Ending = true;
                    return;
                }
                if (faults.StallAfter && sent >= *faults.StallAfter) return Stall(std::move(data), sent);
                std::size_t n = std::min(static_cast<std::size_t>(got) - offset, piece);
                if (faults.CloseAfter)
                    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *faults.CloseAfter - sent));
                if (faults.StallAfter)
                    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *faults.StallAfter - sent));
                if (faults.BytesPerSecond != 0) {
                    // Each piece waits for its place in a schedule counted from start: at 5000
                    // B/s, the piece after 2500 sent bytes is due 0.5 s in. WaitFor returning true
                    // means stop was raised during the wait.
                    const auto due =
                        start + std::chrono::microseconds(sent * 1'000'000 / faults.BytesPerSecond);
                    const auto wait =
                        std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
                    if (wait.count() > 0 && Stop.WaitFor(wait)) {
                        CloseData(std::move(data));
                        return EndForStop();
                    }
                }
                const TSent result = SendAll(data.Get(), block.get() + offset, n);
                if (result == TSent::Stopped) {
                    CloseData(std::move(data));
                    return EndForStop();
                }
                if (result == TSent::Failed) {
                    CloseData(std::move(data));
                    return Reply(426, "Connection closed; transfer aborted");
                }
                offset += n;
                sent += n;
            }
        }
        CloseData(std::move(data));
        Reply(226, "Transfer complete");
    }

    // A hung transfer: nothing more is sent and both connections stay open until the client closes
    // one of them (or the server stops). Commands that arrive meanwhile wait for it.
    void Stall(TFileDescriptor data, std::uint64_t sent) {
        Log("stalled after " + std::to_string(sent) + " bytes");
        for (;;) {
            // The client closing the data connection shows as readability with recv returning 0.
            // Control input is buffered, and Run handles it once the stall ends.
            pollfd p[3]{{data.Get(), POLLIN, 0}, {Control.Get(), POLLIN, 0}, {Stop.Handle(), POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (p[2].revents != 0) return EndForStop();
            if (p[1].revents != 0) {
                if (!ReceiveControl()) {
                    Ending = true;
                    return;
                }
                // Stops a client that keeps sending commands during the stall from growing Input
                // without bound; the buffered commands are dropped.
                if (Input.size() > MaxPendingInput) Input.clear();
            }
            if (p[0].revents != 0) {
                char ignored[512];
                const ssize_t n = ::recv(data.Get(), ignored, sizeof ignored, MSG_DONTWAIT);
                // Bytes the client sends on the data connection are read and ignored; only end of
                // stream or a hard error ends the stall.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
            }
        }
        // Reached when the client closed the data connection or poll failed.
        data.Reset();
        Reply(426, "Connection closed; transfer aborted");
    }

    TFileDescriptor Control;
    const TFtpSettings& Settings;
    const TStopSignal& Stop;
    std::mutex& LogLock;
    sockaddr_in Peer{};
    sockaddr_in Local{};
    std::string Input;        // received, not yet handled
    bool Discarding = false;  // inside an over-long line
    // Set when the session must end after the current command: QUIT, a failed reply, a stop or a
    // dropped connection.
    bool Ending = false;
    std::string UserName;
    // Set by USER and cleared by the next PASS.
    bool UserGiven = false;
    bool LoggedIn = false;
    // At most one of PasvListener and PortTarget is set, because PASV and PORT each clear both
    // first.
    TFileDescriptor PasvListener;
    std::optional<sockaddr_in> PortTarget;
};

}  // namespace

TFtpServer::TFtpServer(TFtpSettings settings, const TStopSignal& stop)
    : Settings(std::move(settings)), Stop(stop) {}

// Session threads use this object's Settings, Stop and LogLock, so every thread must be joined
// before the members go; this blocks until running sessions end.
TFtpServer::~TFtpServer() {
    Reap(true);
}

void TFtpServer::Listen() {
    ListenFd = ListenOn(Settings.Address, Settings.Port, 64, Bound);
}

std::string TFtpServer::BoundAddress() const {
    return DottedIPv4(Bound.sin_addr);
}

int TFtpServer::BoundPort() const {
    return ntohs(Bound.sin_port);
}

// Joins threads whose session has set Done, or every thread when all is true, which blocks until
// those sessions end. Erasing only after the join keeps each slot alive while its thread can still
// write Done.
void TFtpServer::Reap(bool all) {
    for (auto it = Sessions.begin(); it != Sessions.end();) {
        if (all || (*it)->Done) {
            (*it)->Thread.join();
            it = Sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void TFtpServer::Run() {
    for (;;) {
        // No timeout: only a client or the stop signal wakes the loop.
        if (WaitReady(ListenFd.Get(), POLLIN, Stop, -1) == TReady::Stopped) break;
        TFileDescriptor client(::accept4(ListenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // Out of descriptors: pause rather than spin until a session ends.
            if (errno == EMFILE || errno == ENFILE) Stop.WaitFor(std::chrono::milliseconds(100));
            continue;
        }
        // Replies are short single writes: without this, "226" after a transfer waits for a delayed ACK.
        const int noDelay = 1;
        ::setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        // Finished sessions are reaped before counting, so MaxSessions limits live sessions only.
        Reap(false);
        if (Sessions.size() >= MaxSessions) {
            // Sent once without waiting on the client; client then closes as it goes out of scope
            // at continue.
            static const char busy[] = "421 Too many connections\r\n";
            [[maybe_unused]] const ssize_t ignored =
                ::send(client.Get(), busy, sizeof busy - 1, MSG_NOSIGNAL);
            continue;
        }
        auto slot = std::make_unique<TSessionSlot>();
        TSessionSlot* s = slot.get();
        // s stays valid for the thread's whole life, because Sessions owns the slot and Reap
        // erases it only after the join. The descriptor moves into the thread, which builds the
        // session there.
        s->Thread = std::thread([this, s, fd = std::move(client)]() mutable {
            try {
                TSession(std::move(fd), Settings, Stop, LogLock).Run();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> guard(LogLock);
                std::cerr << "qxbuffer: session failed: " << e.what() << std::endl;
            }
            // Set last, after the session and its sockets are gone, so Reap's join returns
            // promptly.
            s->Done = true;
        });
        Sessions.push_back(std::move(slot));
    }
    // The listener closes before the join, so no new connection is queued while sessions end on
    // the stop they also watch.
    ListenFd.Reset();
    Reap(true);
}

}  // namespace qx::buffer
