/*
 * Drives TFTPThread, the collector that logs in to a site's buffer, takes one listed file, streams
 * it into the queue and deletes it. It runs against pyftpdlib, an optional simulated buffer, and a
 * scripted in-process server. The fixture points the global queue, site list and log handler at a
 * temporary directory. Each test runs one collector to its end through Collect, then checks status
 * lines, site marks, queue files, log lines and the commands the server received.
 */
#include "collection/uFTPThread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collection/uCollectors.h"
#include "logging/uLogHandler.h"
#include "platform/DateTime.h"
#include "platform/MainThread.h"
#include "platform/ProcessStart.h"
#include "queue/QueueGlobal.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"
#include "support/ServerProcess.h"
#include "support/SyslogReceiver.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"


namespace qx {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::ServerProcess;
using test::SyslogReceiver;
using test::TempDir;
using test::WriteFile;

const std::string SiteName = "North";
const std::string User = "buffer";
const std::string Password = "s3cret";
// ExpectDeferred requires the site to be put off by this many minutes after a failed session.
constexpr int DeferMinutes = 7;

// Bytes that a text-mode transfer or a C-string would change: CR LF, lone LF and CR, NUL, 8-bit.
std::string BinaryContent(std::size_t size, unsigned seed) {
    // Seeded, so each seed gives the same bytes on every run.
    std::mt19937 random(seed);
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random() & 0xff);
    const std::string tricky("\r\n\n\r\0\xff", 6);
    // Writes the tricky run every 997 bytes while it still ends before the last byte; a size of
    // 2000 gets it at 0 and 997 only.
    for (std::size_t at = 0; at + tricky.size() < size; at += 997) content.replace(at, tricky.size(), tricky);
    return content;
}

// ---------------------------------------------------------------------------------------------
// Peers

// pyftpdlib, run by tests/collection/ftp_server.py, which also writes down every command it gets.
class PyFtpServer : public ServerProcess {
public:
    // The commands file is handed to the helper script, which appends each command it receives.
    PyFtpServer(const std::string& root, const std::string& commandsFile)
        : ServerProcess(test::PyFtpServerArgs(root, User, Password, commandsFile)),
          CommandsFile(commandsFile) {}

    // Splits at LF. A last line without an LF is still returned, a trailing LF adds no empty
    // entry, and an empty file gives no lines.
    std::vector<std::string> Commands() const {
        std::vector<std::string> lines;
        const std::string text = ReadFile(CommandsFile);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    std::string CommandsFile;
};

class FakeFtpServer;

// One control connection of the scripted server.
class FakeSession {
public:
    // The session takes the accepted control socket; the destructor closes it together with any
    // data socket and passive listener.
    FakeSession(FakeFtpServer& server, int control) : Server(server), Control(control) {}
    ~FakeSession() {
        CloseData();
        Close(PassiveListener);
        Close(Control);
    }

    void Run();
    // Returns false once the control socket is closed or a send fails, so a handler can stop
    // writing.
    bool Reply(const std::string& line) { return SendRaw(Control, line + "\r\n"); }
    // The data connection of the last PASV or PORT.
    bool OpenData();
    bool SendData(const std::string& bytes) { return SendRaw(Data, bytes); }
    void CloseData() { Close(Data); }
    // Ends the session: the server hangs up.
    void Hangup() { Close(Control); }
    bool Stopping() const;
    // A connection to the client's PORT address from another local address, as a third party on
    // the network would make it; the PORT address stays for OpenData.
    int ConnectToPortFrom(const char* source) {
        // Binding to another loopback source first makes the connection come from a peer other
        // than the server's 127.0.0.1. The result is -1 if the bind or the connect fails, and
        // ActiveAddress is left unchanged.
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(s, reinterpret_cast<const sockaddr*>(&ActiveAddress), sizeof ActiveAddress) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    // Public so that handlers can reach the server's files and its stop flag.
    FakeFtpServer& Server;

private:
    friend class FakeFtpServer;
    // Sets the descriptor to -1, so a later close, such as the destructor's after Hangup, does
    // nothing.
    static void Close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a vanished peer
    // into a false return instead of SIGPIPE, and a descriptor of -1 sends nothing and returns
    // false.
    static bool SendRaw(int fd, const std::string& bytes) {
        std::size_t sent = 0;
        while (fd >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return fd >= 0;
    }
    bool ReadLine(std::string& line);
    void Default(const std::string& verb, const std::string& argument);

    int Control = -1;
    int Data = -1;
    // Listener from the last PASV; OpenData closes it whether or not a client connected.
    int PassiveListener = -1;
    sockaddr_in ActiveAddress{};
    // Cleared by OpenData, so each PORT serves a single data connection.
    bool ActiveSet = false;
};

// A scripted FTP server on a loopback port: sensible default answers, any of which a test replaces
// by a handler of its own. Serves one connection at a time. Configure it, then Start.
class FakeFtpServer {
public:
    using Handler = std::function<void(FakeSession&, const std::string& argument)>;

    // Binding port 0 lets the kernel choose a free loopback port, which is read back into Port.
    FakeFtpServer() {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(Listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
    }
    // The accept loop and ReadLine both poll Stop every 50 ms, so the join returns once the
    // running session notices it.
    ~FakeFtpServer() {
        Stop = true;
        if (Thread.joinable()) Thread.join();
        ::close(Listener);
    }
    FakeFtpServer(const FakeFtpServer&) = delete;
    FakeFtpServer& operator=(const FakeFtpServer&) = delete;

    // Sessions run on this one thread in turn; a second client waits in the listen backlog until
    // the current Run returns.
    void Start() {
        Thread = std::thread([this] {
            while (!Stop) {
                pollfd p{Listener, POLLIN, 0};
                if (::poll(&p, 1, 50) != 1) continue;
                const int control = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (control < 0) continue;
                {
                    std::lock_guard<std::mutex> lock(Lock);
                    // Counted before the session starts, so a test can see the connection even
                    // when no greeting is sent.
                    ++FConnections;
                }
                // The temporary session closes its sockets when Run returns.
                FakeSession(*this, control).Run();
            }
        });
    }

    void AddFile(const std::string& name, const std::string& content) {
        std::lock_guard<std::mutex> lock(Lock);
        Files[name] = content;
    }
    void RemoveFile(const std::string& name) {
        std::lock_guard<std::mutex> lock(Lock);
        Files.erase(name);
    }
    bool HasFile(const std::string& name) {
        std::lock_guard<std::mutex> lock(Lock);
        return Files.count(name) != 0;
    }
    // Returns a copy taken under the lock, because the session thread may still be appending.
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(Lock);
        return FCommands;
    }
    int Connections() {
        std::lock_guard<std::mutex> lock(Lock);
        return FConnections;
    }

    // Set before Start.
    std::string Greeting = "220 fake buffer ready";  // empty: the server never greets
    std::string Listing;                             // sent for NLST, whatever the argument
    std::map<std::string, Handler> Handlers;         // by verb, in capitals

    // Filled in by the constructor with the port the kernel chose.
    int Port = 0;
    std::atomic<bool> Stop{false};

private:
    friend class FakeSession;
    int Listener = -1;
    std::thread Thread;
    // Guards Files, FCommands and FConnections, which the server thread and the test thread both
    // use.
    std::mutex Lock;
    std::map<std::string, std::string> Files;
    std::vector<std::string> FCommands;
    int FConnections = 0;
};

bool FakeSession::Stopping() const {
    return Server.Stop.load();
}

// Reads one byte at a time, so nothing after the LF is taken from the socket, and drops a single
// CR before it. It returns false on hang-up, on error or when Stop is set; a line cut off by a
// hang-up is discarded.
bool FakeSession::ReadLine(std::string& line) {
    line.clear();
    while (Control >= 0 && !Stopping()) {
        pollfd p{Control, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char c = 0;
        if (::recv(Control, &c, 1, 0) != 1) return false;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line += c;
    }
    return false;
}

void FakeSession::Run() {
    timeval timeout{10, 0};  // a client that stops reading must not hang the server
    ::setsockopt(Control, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // With an empty Greeting nothing is sent, so the client's first read waits.
    if (!Server.Greeting.empty()) Reply(Server.Greeting);
    std::string line;
    while (ReadLine(line)) {
        {
            std::lock_guard<std::mutex> lock(Server.Lock);
            // Every line is recorded before it is answered, including lines a handler ignores.
            Server.FCommands.push_back(line);
        }
        // The verb is the text before the first blank, in capitals, and the argument is the rest:
        // "retr a b.dat" gives RETR and "a b.dat".
        const std::size_t blank = line.find(' ');
        std::string verb = line.substr(0, blank);
        for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        const auto handler = Server.Handlers.find(verb);
        if (handler != Server.Handlers.end()) {
            handler->second(*this, argument);
        } else {
            Default(verb, argument);
        }
    }
}

// In passive mode it waits up to 5 s for the client, then closes the listener either way. In
// active mode it connects to the address from the last PORT. A second call without a new PASV or
// PORT opens nothing.
bool FakeSession::OpenData() {
    if (PassiveListener >= 0) {
        pollfd p{PassiveListener, POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) Data = ::accept4(PassiveListener, nullptr, nullptr, SOCK_CLOEXEC);
        Close(PassiveListener);
    } else if (ActiveSet) {
        Data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(Data, reinterpret_cast<const sockaddr*>(&ActiveAddress), sizeof ActiveAddress) != 0) {
            CloseData();
        }
        ActiveSet = false;
    }
    return Data >= 0;
}

// Default answers: any login succeeds, and PASV opens a fresh loopback listener. PORT records the
// client's address, NLST sends Listing and RETR a stored file over the data connection, and DELE
// drops the stored file. Anything else gets a 500 reply.
void FakeSession::Default(const std::string& verb, const std::string& argument) {
    if (verb == "USER") {
        Reply("331 Password required for " + argument);
    } else if (verb == "PASS") {
        Reply("230 Logged in");
    } else if (verb == "TYPE") {
        Reply("200 Type set to " + argument);
    } else if (verb == "SYST") {
        Reply("215 UNIX Type: L8");
    } else if (verb == "PASV") {
        Close(PassiveListener);
        PassiveListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(PassiveListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(PassiveListener, 1);
        socklen_t length = sizeof address;
        ::getsockname(PassiveListener, reinterpret_cast<sockaddr*>(&address), &length);
        // The port is sent as a high and a low byte, so 50000 becomes 195,80.
        const int port = ntohs(address.sin_port);
        Reply("227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," +
              std::to_string(port & 255) + ").");
    } else if (verb == "PORT") {
        unsigned a = 0, b = 0, c = 0, d = 0, p1 = 0, p2 = 0;
        // Anything short of six numbers gets 501 and leaves an earlier PORT address in place.
        if (std::sscanf(argument.c_str(), "%u,%u,%u,%u,%u,%u", &a, &b, &c, &d, &p1, &p2) != 6) {
            Reply("501 Bad PORT");
            return;
        }
        ActiveAddress = {};
        ActiveAddress.sin_family = AF_INET;
        // Packs the four address bytes and the two port bytes, which htonl and htons put into
        // network order.
        ActiveAddress.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
        ActiveAddress.sin_port = htons(static_cast<std::uint16_t>(p1 * 256 + p2));
        ActiveSet = true;
        Reply("200 PORT command successful");
    } else if (verb == "NLST") {
        // As with a real server, 150 comes before the data connection is opened, and 425 follows
        // it if none opens.
        Reply("150 Here comes the listing");
        if (!OpenData()) {
            Reply("425 Cannot open data connection");
            return;
        }
        SendData(Server.Listing);
        CloseData();
        Reply("226 Transfer complete");
    } else if (verb == "RETR") {
        std::string content;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(Server.Lock);
            // The content is copied under the lock, so the send happens without holding it.
            const auto file = Server.Files.find(argument);
            found = file != Server.Files.end();
            if (found) content = file->second;
        }
        if (!found) {
            Reply("550 " + argument + ": No such file");
            return;
        }
        Reply("150 Opening BINARY mode data connection");
        if (!OpenData()) {
            Reply("425 Cannot open data connection");
            return;
        }
        SendData(content);
        CloseData();
        Reply("226 Transfer complete");
    } else if (verb == "DELE") {
        std::lock_guard<std::mutex> lock(Server.Lock);
        // A second DELE of the same name gets 550, because the file is already gone.
        Reply(Server.Files.erase(argument) != 0 ? "250 DELE command successful" : "550 No such file");
    } else {
        Reply("500 " + verb + " not understood");
    }
}

// A loopback port with nobody listening on it.
int ClosedPort() {
    // The socket is closed right after the kernel picks the port, so connecting there is refused
    // unless something else takes the port in the meantime.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------------------------
// Fixture

struct SiteState {
    // A copy of the site's marks, taken under the read lock, so the checks read one consistent
    // set.
    bool Pending = false;
    bool Active = false;
    TDateTime LastCollection = 0;
    TDateTime CollectDeferredUntil = 0;
};

class FTPThreadTest : public ::testing::Test {
protected:
    // Makes the test thread the main thread, and points the global Queue and SiteList at the
    // fixture's objects. It installs a log handler that writes under the temporary directory and
    // also sends to the syslog receiver. Passive mode is the default for every test.
    void SetUp() override {
        SetMainThread();
        OpenMainThreadCalls();
        std::filesystem::create_directories(Dir.File("queue"));
        std::filesystem::create_directories(Dir.File("log"));
        std::filesystem::create_directories(Dir.File("root"));
        DataQueue.SetQueuePath(Dir.File("queue"));
        DataQueue.SetArchivePath(Dir.File("archive"));
        Queue = &DataQueue;
        Sites.CollectDeferMinutes = DeferMinutes;
        SiteList = &Sites;
        auto handler = std::make_unique<TLogHandler>(Dir.File("log"));
        handler->SetSyslogPort(Syslog.Port);
        InstallLogHandler(std::move(handler));
        FTPPassive = true;
    }
    // Terminates any collector still registered and checks that none is left, before clearing the
    // globals those collectors use.
    void TearDown() override {
        CollectorThreads.TerminateAll();
        EXPECT_EQ(CollectorThreads.Count(), 0);
        ReleaseLogHandler();
        SiteList = nullptr;
        Queue = nullptr;
        FTPPassive = false;
    }

    void AddSite(int port, const std::string& name = SiteName) {
        TWriteLock lock(Sites.Sync);
        auto* entry = new TSiteEntry;
        entry->Config.Name = name;
        entry->Config.Device = "127.0.0.1";
        entry->Config.Port = static_cast<std::uint16_t>(port);
        entry->Config.User = User;
        entry->Config.Password = Password;
        entry->Pending = true;
        Sites.Add(entry);
    }
    SiteState State(const std::string& name = SiteName) {
        TReadLock lock(Sites.Sync);
        const TSiteEntry* entry = Sites.FindSite(name);
        // A site that is not in the list reads as not pending, not active and with zero times.
        if (entry == nullptr) return {};
        return {entry->Pending, entry->Active, entry->LastCollection, entry->CollectDeferredUntil};
    }
    // The site's status lines in the order they were set: the error mark ('*' or ' ') and the text.
    std::vector<std::string> Statuses(const std::string& name = SiteName) {
        TReadLock lock(Sites.Sync);
        std::vector<std::string> statuses;
        if (const TSiteEntry* entry = Sites.FindSite(name)) {
            // Walks Messages from its end. Everything up to the first '>' is cut, so each entry
            // starts with its error mark, and a line without '>' is kept behind a '?'.
            for (auto line = entry->Messages.rbegin(); line != entry->Messages.rend(); ++line) {
                const std::size_t mark = line->find('>');
                statuses.push_back(mark == std::string::npos ? "?" + *line : line->substr(mark + 1));
            }
        }
        return statuses;
    }

    // Runs one collector for the site to its end, as the controller would.
    void Collect(int port, int connectTimeoutMs = FTPConnectTimeoutMs, int readTimeoutMs = FTPReadTimeoutMs,
                 const std::function<void(TFTPThread&)>& whileRunning = {}) {
        // Before and After bracket the run, so ExpectCollected and ExpectDeferred can bound the
        // times the collector stamps.
        Before = Now();
        auto thread = std::make_unique<TFTPThread>(SiteName, "127.0.0.1", port);
        thread->ConnectTimeoutMs = connectTimeoutMs;
        thread->ReadTimeoutMs = readTimeoutMs;
        // The thread registers itself under the site name as soon as it is constructed.
        EXPECT_EQ(CollectorThreads.FindBySite(SiteName), thread.get());
        // whileRunning runs on the test thread during the collection, for example to call
        // Terminate at a chosen point.
        thread->Resume();
        if (whileRunning) whileRunning(*thread);
        thread->WaitFor();
        EXPECT_TRUE(thread->Finished);
        // An empty FatalException means nothing escaped the thread body.
        EXPECT_EQ(thread->FatalException(), "");
        After = Now();
        EXPECT_FALSE(State().Active) << "HangUp clears the active mark";
    }

    // Name and content of every file in the queue directory.
    std::map<std::string, std::string> QueueFiles() {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(Dir.File("queue"))) {
            files[e.path().filename().string()] = ReadFile(e.path().string());
        }
        return files;
    }
    // The log's F lines without their date column.
    std::vector<std::string> FtpLogLines() {
        // The day's log is named after today's date, and its lines end in CR LF. An F line is kept
        // from the opening quote of its second column, which drops the date column: the cut starts
        // two characters past the first "\",\"".
        const std::string text = ReadFile(Dir.File("log/" + FormatDateTime("yyyy-mm-dd", Now()) + ".log"));
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find("\r\n", at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            const std::size_t name = line.find("\",\"");
            if (line.find(",\"F\",") != std::string::npos && name != std::string::npos) {
                lines.push_back(line.substr(name + 2));
            }
            // Stepping two past the end also finishes the loop when the last line has no CR LF.
            at = end + 2;
        }
        return lines;
    }

    // A collection clears Pending, stamps LastCollection within the Collect run and leaves no
    // deferral.
    void ExpectCollected() {
        const SiteState s = State();
        EXPECT_FALSE(s.Pending);
        EXPECT_GE(s.LastCollection, Before);
        EXPECT_LE(s.LastCollection, After);
        EXPECT_EQ(s.CollectDeferredUntil, 0);
    }
    void ExpectDeferred() {
        const SiteState s = State();
        // Times here are fractions of a day: 7 minutes is 7/1440, with one second of slack either
        // side.
        const double defer = DeferMinutes / (24.0 * 60.0);
        const double slack = 1.0 / SecsPerDay;
        EXPECT_TRUE(s.Pending);
        EXPECT_EQ(s.LastCollection, 0);
        EXPECT_GE(s.CollectDeferredUntil, Before + defer - slack);
        EXPECT_LE(s.CollectDeferredUntil, After + defer + slack);
    }
    // A session that found nothing to fetch neither collects nor defers.
    void ExpectUntouched() {
        const SiteState s = State();
        EXPECT_TRUE(s.Pending);
        EXPECT_EQ(s.LastCollection, 0);
        EXPECT_EQ(s.CollectDeferredUntil, 0);
    }

    test::Watchdog Guard;
    TempDir Dir;
    TSiteList Sites;
    TQueue DataQueue;
    SyslogReceiver Syslog;
    TDateTime Before = 0;
    TDateTime After = 0;
};

// The status lines of a clean session, each with a blank error mark.
std::vector<std::string> SuccessStatuses(const std::string& name, std::size_t size) {
    return {" FTP to 127.0.0.1",   " Getting directory",
            " Retrieving " + name, " Retrieved " + std::to_string(size) + " bytes",
            " Deleting " + name,   " Success",
            " FTP disconnecting"};
}

std::string SuccessLogLine(const std::string& name, std::size_t size) {
    // A success line has an empty error field, the size in bytes and "File:" plus the remote name.
    return "\"" + SiteName + "\",\"\",\"F\",\"127.0.0.1\"," + std::to_string(size) + ",\"File:" + name + "\"";
}

std::string ErrorLogLine(const std::string& message) {
    // A failure line carries *E* and a size of -1.
    return "\"" + SiteName + "\",\"*E*\",\"F\",\"127.0.0.1\",-1,\"" + message + "\"";
}

// Queue files are the site name, "=_" and a 12-digit number, with ".zlib" before ".data" when
// compressed: 7 gives North=_000000000007.data.
std::string QueueName(int number, bool compressed) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%012d", number);
    return SiteName + "=_" + digits + (compressed ? ".zlib" : "") + ".data";
}

// ---------------------------------------------------------------------------------------------
// Against pyftpdlib

// Three files on the buffer, collected one per session in the order the server lists them (it sorts
// them): a compressed one, one with ".ZLIB" in capitals only, and an empty one.
TEST_F(FTPThreadTest, CollectsFromPyftpdlibOneFilePerSessionInBothModes) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        const std::string root = Dir.File(passive ? "root/passive" : "root/active");
        std::filesystem::create_directories(root);
        struct File {
            std::string Name;
            std::string Content;
            bool Compressed;
        };
        const std::vector<File> files = {
            {"a1.log.zlib.bin", BinaryContent(700 * 1024 + 3, 1), true},
            {"a2.ZLIB.bin", BinaryContent(64 * 1024, 2), false},
            {"b.dat", "", false},
        };
        for (const File& f : files) WriteFile(root + "/" + f.Name, f.Content);
        const std::string commandsFile = Dir.File(passive ? "passive.commands" : "active.commands");
        PyFtpServer server(root, commandsFile);
        ASSERT_GT(server.Port, 0) << "pyftpdlib did not start";
        // The site is added once, in the passive pass; the active pass reuses it and only changes
        // its port.
        if (passive) AddSite(server.Port);
        {
            TWriteLock lock(Sites.Sync);
            Sites.FindSite(SiteName)->Config.Port = static_cast<std::uint16_t>(server.Port);
        }
        FTPPassive = passive;
        // The first file queued in this pass gets the number one past the queue's current ID.
        const std::int64_t firstNumber = DataQueue.QueueID() + 1;

        for (std::size_t i = 0; i < files.size(); ++i) {
            const File& f = files[i];
            SCOPED_TRACE(f.Name);
            {
                TWriteLock lock(Sites.Sync);
                // Each session clears Pending, so it is set again before the next one.
                Sites.FindSite(SiteName)->Pending = true;
            }
            const std::size_t logLines = FtpLogLines().size();
            Collect(server.Port);

            EXPECT_EQ(Statuses(), SuccessStatuses(f.Name, f.Content.size()));
            ExpectCollected();
            // This file left the buffer, the later ones are still there.
            for (std::size_t j = 0; j < files.size(); ++j) {
                // After session i, only the files that come later in the listing are still on the
                // buffer.
                EXPECT_EQ(std::filesystem::exists(root + "/" + files[j].Name), j > i) << files[j].Name;
            }
            // Committed byte for byte; an empty file is not queued.
            const std::map<std::string, std::string> queued = QueueFiles();
            if (f.Content.empty()) {
                EXPECT_TRUE(queued.empty());
            } else {
                const std::string name =
                    QueueName(static_cast<int>(firstNumber + static_cast<std::int64_t>(i)), f.Compressed);
                ASSERT_EQ(queued.size(), 1u) << queued.begin()->first;
                ASSERT_EQ(queued.begin()->first, name);
                // Compared with == so that a mismatch does not print hundreds of kilobytes.
                EXPECT_TRUE(queued.begin()->second == f.Content) << "content differs";
            }
            // Removed so that the next session's check sees exactly one queued file.
            for (const auto& q : queued) std::filesystem::remove(Dir.File("queue/" + q.first));
            const std::vector<std::string> log = FtpLogLines();
            ASSERT_EQ(log.size(), logLines + 1);
            EXPECT_EQ(log.back(), SuccessLogLine(f.Name, f.Content.size()));
        }

        // pyftpdlib refuses the wildcard, so the collector listed everything and chose itself; the
        // data connections went the way the mode says.
        const std::vector<std::string> commands = server.Commands();
        const auto count = [&](const std::string& command) {
            return std::count(commands.begin(), commands.end(), command);
        };
        // Each of the three sessions sent the wildcard listing, its bare fallback and TYPE I, and
        // none sent QUIT.
        EXPECT_EQ(count("NLST *.*"), 3);
        EXPECT_EQ(count("NLST"), 3);
        EXPECT_EQ(count("TYPE I"), 3);
        EXPECT_EQ(count("QUIT"), 0);
        const auto dataCommands = std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
            return c.rfind(passive ? "PASV" : "PORT ", 0) == 0;
        });
        const auto otherMode = std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
            return c.rfind(passive ? "PORT " : "PASV", 0) == 0;
        });
        EXPECT_EQ(dataCommands, 9);  // per session: two listings and a retrieval
        EXPECT_EQ(otherMode, 0);
    }
    // Every log line also went to the syslog receiver.
    const std::vector<std::string> datagrams = Syslog.Drain();
    const auto copied = std::count_if(datagrams.begin(), datagrams.end(), [](const std::string& d) {
        return d.find(",\"File:a1.log.zlib.bin\"") != std::string::npos;
    });
    // One datagram per mode for the success line of the first file.
    EXPECT_EQ(copied, 2);
}

#ifdef QXBUFFER_PATH
// The project's simulated buffer, when it has been built: its data files, oldest first, one per
// session; with deletions refused the file stays and nothing is queued.
TEST_F(FTPThreadTest, CollectsFromTheSimulatedBuffer) {
    // Skipped unless the simulated buffer has been built at the configured path.
    if (!std::filesystem::exists(QXBUFFER_PATH)) GTEST_SKIP() << "qxbuffer is not built";
    const std::string root = Dir.File("root/qxbuffer");
    {
        TProcessSetup setup;
        // Makes two compressed data files in root before any server runs.
        setup.Arguments = {QXBUFFER_PATH, "--dir", root, "--make", "2", "--compress"};
        TStartedProcess maker;
        ASSERT_EQ(StartProcess(setup, maker), 0);
        ASSERT_EQ(WaitForProcess(maker.Pid), 0) << "qxbuffer --make failed";
    }
    std::vector<std::string> made;
    for (const auto& e : std::filesystem::directory_iterator(root))
        made.push_back(e.path().filename().string());
    // Sorting by name puts first the file the collector is expected to take.
    std::sort(made.begin(), made.end());
    if (made.size() != 2) GTEST_SKIP() << "qxbuffer made " << made.size() << " files";
    const std::string first = ReadFile(root + "/" + made[0]);

    {
        ServerProcess refusing({QXBUFFER_PATH, "--dir", root, "--listen", "127.0.0.1:0", "--user", User,
                                "--password", Password, "--refuse-dele"});
        if (refusing.Port == 0) GTEST_SKIP() << "qxbuffer did not start";
        AddSite(refusing.Port);
        Collect(refusing.Port);
        // The refused deletion fails the session after the retrieval: the next-to-last status is
        // the exception, and the retrieved copy is not kept in the queue.
        EXPECT_EQ(Statuses()[Statuses().size() - 2].substr(0, 12), "*Exception: ");
        ExpectDeferred();
        EXPECT_TRUE(QueueFiles().empty());
        EXPECT_TRUE(std::filesystem::exists(root + "/" + made[0]));
    }
    ServerProcess server(
        {QXBUFFER_PATH, "--dir", root, "--listen", "127.0.0.1:0", "--user", User, "--password", Password});
    ASSERT_GT(server.Port, 0);
    {
        TWriteLock lock(Sites.Sync);
        Sites.FindSite(SiteName)->Config.Port = static_cast<std::uint16_t>(server.Port);
    }
    Collect(server.Port);  // number 1 went to the discarded file
    EXPECT_EQ(Statuses(), SuccessStatuses(made[0], first.size()));
    ExpectCollected();
    EXPECT_TRUE(QueueFiles() == (std::map<std::string, std::string>{
                                    {QueueName(2, made[0].find(".zlib") != std::string::npos), first}}));
    EXPECT_FALSE(std::filesystem::exists(root + "/" + made[0]));
    EXPECT_TRUE(std::filesystem::exists(root + "/" + made[1]));
}
#endif

TEST_F(FTPThreadTest, EmptyDirectoryOnPyftpdlibLeavesTheSitePending) {
    PyFtpServer server(Dir.File("root"), Dir.File("commands"));
    ASSERT_GT(server.Port, 0);
    AddSite(server.Port);
    Collect(server.Port);
    // An empty directory is reported with an error mark, yet the site is neither deferred nor
    // logged.
    EXPECT_EQ(Statuses(), (std::vector<std::string>{" FTP to 127.0.0.1", " Getting directory",
                                                    "*No file to retrieve", " FTP disconnecting"}));
    ExpectUntouched();
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_TRUE(FtpLogLines().empty());
}

// ---------------------------------------------------------------------------------------------
// Against the scripted server

TEST_F(FTPThreadTest, TakesOnlyTheFirstListedFileAndDeletesItOnceItIsSafe) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        FakeFtpServer server;
        const std::string content = BinaryContent(300 * 1024, 3);
        // The continuation line holds "220 " but not at its start, so it must not end the
        // greeting.
        server.Greeting = "220-Multi-line\r\n greeting 220 inside\r\n220 ready";
        // The collector takes the first name listed, not the first in alphabetical order.
        server.Listing = "second.dat\r\nfirst.dat\r\n";
        server.AddFile("second.dat", content);
        server.AddFile("first.dat", "other");
        std::map<std::string, std::string> queuedAtDelete;
        // Snapshots the queue when DELE arrives, to prove the data was committed before the buffer
        // was told to delete it.
        server.Handlers["DELE"] = [&](FakeSession& s, const std::string&) {
            queuedAtDelete = QueueFiles();
            s.Reply("250 Deleted");
        };
        server.Start();
        if (passive) AddSite(server.Port);
        {
            TWriteLock lock(Sites.Sync);
            TSiteEntry* site = Sites.FindSite(SiteName);
            site->Config.Port = static_cast<std::uint16_t>(server.Port);
            site->Pending = true;
        }
        FTPPassive = passive;
        Collect(server.Port);

        EXPECT_EQ(Statuses(), SuccessStatuses("second.dat", content.size()));
        ExpectCollected();
        // Queue numbers carry on across the two passes: 1 in passive mode, then 2.
        const std::string queueName = QueueName(passive ? 1 : 2, false);
        // The whole file was in the queue (and flushed) when the buffer was told to delete it.
        ASSERT_EQ(queuedAtDelete.size(), 1u);
        EXPECT_EQ(queuedAtDelete.begin()->first, queueName);
        EXPECT_TRUE(queuedAtDelete.begin()->second == content);
        EXPECT_TRUE(QueueFiles() == (std::map<std::string, std::string>{{queueName, content}}));
        std::filesystem::remove(Dir.File("queue/" + queueName));
        const std::vector<std::string> commands = server.Commands();
        const std::vector<std::string> expected = {"USER " + User,
                                                   "PASS " + Password,
                                                   "TYPE I",
                                                   "SYST",
                                                   passive ? "PASV" : "PORT",
                                                   "NLST *.*",
                                                   passive ? "PASV" : "PORT",
                                                   "RETR second.dat",
                                                   "DELE second.dat"};
        // Only prefixes are compared, because PORT carries the client's address and port.
        ASSERT_EQ(commands.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(commands[i].substr(0, expected[i].size()), expected[i]);
        // The second listed file is left for a later session.
        EXPECT_TRUE(server.HasFile("first.dat"));
    }
}

TEST_F(FTPThreadTest, ReadsAReplyLineLongerThanAnyBuffer) {
    FakeFtpServer server;
    // Reply lines of 100 KiB, far past FTPMaxReplyLineKept, must be read through rather than fail
    // the session.
    server.Greeting = "220-" + std::string(100 * 1024, 'g') + "\r\n220 ready";
    server.Handlers["SYST"] = [](FakeSession& s, const std::string&) {
        s.Reply("215 " + std::string(100 * 1024, 's'));
    };
    server.Listing = "x.dat\r\n";
    server.AddFile("x.dat", "data");
    server.Start();
    AddSite(server.Port);
    Collect(server.Port);
    EXPECT_EQ(Statuses(), SuccessStatuses("x.dat", 4));
    ExpectCollected();
}

// Listings that offer nothing to fetch: the session ends without a collection and without a
// deferral, so the site stays pending.
TEST_F(FTPThreadTest, NoFileToRetrieve) {
    struct Case {
        const char* What;
        std::function<void(FakeFtpServer&)> Setup;
    };
    // An NLST handler that refuses any argument with 550 and answers a bare NLST with the given
    // names.
    const auto refuseWildcard = [](FakeFtpServer& server, const std::string& everything) {
        server.Handlers["NLST"] = [everything](FakeSession& s, const std::string& argument) {
            if (!argument.empty()) {
                s.Reply("550 No files found");
                return;
            }
            s.Reply("150 Listing");
            s.OpenData();
            s.SendData(everything);
            s.CloseData();
            s.Reply("226 Done");
        };
    };
    // Every case offers either no names or only names the collector passes over: blank lines, dot
    // names, names without a dot, a name with a CR and an overlong name.
    const std::vector<Case> cases = {
        {"empty listing", [](FakeFtpServer& s) { s.Listing = ""; }},
        {"only blank lines", [](FakeFtpServer& s) { s.Listing = "\r\n\n\r\n"; }},
        {"wildcard refused, nothing matches it",
         [&](FakeFtpServer& s) { refuseWildcard(s, ".\r\n..\r\n.profile\r\nREADME\r\n"); }},
        {"wildcard and everything refused with 450",
         [](FakeFtpServer& s) {
             s.Handlers["NLST"] = [](FakeSession& session, const std::string&) {
                 session.Reply("450 No files found");
             };
         }},
        {"only names that cannot be sent back",
         [](FakeFtpServer& s) { s.Listing = "bad\rname.dat\r\n" + std::string(5000, 'n') + ".dat\r\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        FakeFtpServer server;
        c.Setup(server);
        server.Start();
        // Each case starts with only its own site in the list.
        Sites.Clear();
        AddSite(server.Port);
        Collect(server.Port);
        EXPECT_EQ(Statuses(), (std::vector<std::string>{" FTP to 127.0.0.1", " Getting directory",
                                                        "*No file to retrieve", " FTP disconnecting"}));
        ExpectUntouched();
        EXPECT_TRUE(QueueFiles().empty());
        EXPECT_TRUE(FtpLogLines().empty());
        // A session with nothing to fetch must never reach RETR.
        for (const std::string& command : server.Commands())
            EXPECT_EQ(command.rfind("RETR", 0), std::string::npos);
    }
}

TEST_F(FTPThreadTest, WhenTheWildcardIsRefusedTakesTheFirstNameItWouldMatch) {
    // Both refusal codes must lead to the bare listing.
    for (const int refusal : {450, 550}) {
        SCOPED_TRACE(refusal);
        FakeFtpServer server;
        server.Handlers["NLST"] = [refusal](FakeSession& s, const std::string& argument) {
            if (!argument.empty()) {
                s.Reply(std::to_string(refusal) + " Wildcards not supported");
                return;
            }
            s.Reply("150 Listing");
            s.OpenData();
            // After the wildcard is refused, the collector picks from the full listing itself.
            // ".", "..", ".hidden.dat" and README fail *.*, so z.dat is taken, even though a.dat
            // sorts first.
            s.SendData(".\r\n..\r\n.hidden.dat\r\nREADME\r\nz.dat\r\na.dat\r\n");
            s.CloseData();
            s.Reply("226 Done");
        };
        server.AddFile("z.dat", "zzz");
        server.AddFile("a.dat", "aaa");
        server.Start();
        Sites.Clear();
        AddSite(server.Port);
        Collect(server.Port);
        EXPECT_EQ(Statuses(), SuccessStatuses("z.dat", 3));
        ExpectCollected();
        EXPECT_FALSE(server.HasFile("z.dat"));
        EXPECT_TRUE(server.HasFile("a.dat"));
        // Clears the queue so the next pass's file is the only one.
        for (const auto& q : QueueFiles()) std::filesystem::remove(Dir.File("queue/" + q.first));
    }
}

// Names from the buffer go back to it in RETR and DELE and nowhere else; one with a line break in it
// would smuggle in a command and is passed over.
TEST_F(FTPThreadTest, HostileNamesAreOnlyEverSentBackAndNeverInjectCommands) {
    FakeFtpServer server;
    const std::string overlong = std::string(FTPMaxRemoteNameLength + 1, 'n');
    // The first usable name is ../../escape.dat. Before it come an empty line, a name whose lone
    // CR would start a DELE of keep.dat, and a name one byte over FTPMaxRemoteNameLength.
    server.Listing =
        "\r\nevil.dat\rDELE keep.dat\r\n" + overlong + "\r\n../../escape.dat\r\n\x01\x7f.dat\r\n";
    server.AddFile("../../escape.dat", "escaped?");
    server.AddFile("keep.dat", "keep");
    server.Start();
    AddSite(server.Port);
    Collect(server.Port);

    EXPECT_EQ(Statuses(), SuccessStatuses("../../escape.dat", 8));
    EXPECT_TRUE(QueueFiles() == (std::map<std::string, std::string>{{QueueName(1, false), "escaped?"}}));
    // The remote name is only sent back to the server; the queue file is named by number, so
    // nothing lands outside the queue directory.
    EXPECT_FALSE(std::filesystem::exists(Dir.File("escape.dat")));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(Dir.Path).parent_path().parent_path() / "escape.dat"));
    EXPECT_TRUE(server.HasFile("keep.dat"));
    for (const std::string& command : server.Commands()) {
        EXPECT_EQ(command.find('\r'), std::string::npos) << command;
        EXPECT_NE(command, "DELE keep.dat");
    }
    // The last command deletes the chosen name, sent back exactly as it was listed.
    EXPECT_EQ(server.Commands().back(), "DELE ../../escape.dat");
}

// In active mode the data connection must come from the server: a third party that finds the port
// first is turned away, and its data never reaches the listing.
TEST_F(FTPThreadTest, ActiveModeTakesTheDataConnectionOnlyFromTheServer) {
    FakeFtpServer server;
    std::atomic<bool> thiefConnected{false};
    server.Handlers["NLST"] = [&](FakeSession& s, const std::string&) {
        s.Reply("150 Listing");
        const int thief = s.ConnectToPortFrom("127.0.0.2");
        thiefConnected = thief >= 0;
        if (thief >= 0) {
            ::send(thief, "stolen.dat\r\n", 12, MSG_NOSIGNAL);
            ::shutdown(thief, SHUT_WR);
        }
        s.OpenData();
        s.SendData("real.dat\r\n");
        s.CloseData();
        s.Reply("226 Done");
        if (thief >= 0) ::close(thief);
    };
    server.AddFile("real.dat", "real");
    server.AddFile("stolen.dat", "stolen");
    server.Start();
    AddSite(server.Port);
    FTPPassive = false;
    Collect(server.Port);
    ASSERT_TRUE(thiefConnected) << "127.0.0.2 is not usable here";
    EXPECT_EQ(Statuses(), SuccessStatuses("real.dat", 4));
    // The rival name was never retrieved or deleted.
    EXPECT_TRUE(server.HasFile("stolen.dat"));
}

// Every way a session can fail: the site is deferred, nothing reaches the queue, the file stays on
// the buffer, and the failure is in the site's status and in the log.
TEST_F(FTPThreadTest, FailuresDeferTheSiteAndQueueNothing) {
    struct Case {
        const char* What;
        std::function<void(FakeFtpServer&)> Setup;
        std::string Message;  // the start of the message
        bool Passive = true;
        // Points the site at a port nobody listens on.
        bool NoServer = false;
        bool Retrieved = false;  // got as far as the success log line
    };
    const std::string longText(100 * 1024, 'y');
    // Fields go in order: after the message come Passive, NoServer and Retrieved. So the first
    // case sets NoServer, the active-mode case clears Passive, and only the refused deletion has
    // already logged a success.
    const std::vector<Case> cases = {
        {"connection refused", {}, "Connection to 127.0.0.1:", true, true},
        {"server never answers", [](FakeFtpServer& s) { s.Greeting = ""; }, "Read timed out"},
        {"not an FTP reply", [](FakeFtpServer& s) { s.Greeting = "HELLO"; },
         "Unexpected reply from the server: HELLO"},
        {"reply that never ends",
         [](FakeFtpServer& s) { s.Greeting = "220 " + std::string(2 * 1024 * 1024, 'z'); },
         "The server's reply is too long"},
        {"login refused",
         [](FakeFtpServer& s) {
             s.Handlers["PASS"] = [](FakeSession& session, const std::string&) {
                 session.Reply("530 Login incorrect.");
             };
         },
         "Login incorrect."},
        {"login refused at length, text capped",
         [&](FakeFtpServer& s) {
             s.Handlers["PASS"] = [&](FakeSession& session, const std::string&) {
                 session.Reply("530 " + longText);
             };
         },
         std::string(FTPMaxReplyLineKept - 4, 'y')},  // the kept line holds "530 " too
        {"unexpected reply to TYPE",
         [](FakeFtpServer& s) {
             s.Handlers["TYPE"] = [](FakeSession& session, const std::string&) {
                 session.Reply("504 Type not supported");
             };
         },
         "Type not supported"},
        {"unreadable passive reply",
         [](FakeFtpServer& s) {
             s.Handlers["PASV"] = [](FakeSession& session, const std::string&) {
                 session.Reply("227 Somewhere");
             };
         },
         "Cannot read the passive address: Somewhere"},
        {"listing refused",
         [](FakeFtpServer& s) {
             s.Handlers["NLST"] = [](FakeSession& session, const std::string&) {
                 session.Reply("530 Not logged in");
             };
         },
         "Not logged in"},
        {"no data connection in active mode",
         [](FakeFtpServer& s) {
             s.Handlers["NLST"] = [](FakeSession& session, const std::string&) {
                 session.Reply("150 Listing");
             };
         },
         "The server did not open the data connection", false},
        {"retrieval refused",
         [](FakeFtpServer& s) {
             s.Handlers["RETR"] = [](FakeSession& session, const std::string&) {
                 session.Reply("550 Permission denied");
             };
         },
         "Permission denied"},
        {"server hangs up mid-transfer",
         [](FakeFtpServer& s) {
             s.Handlers["RETR"] = [](FakeSession& session, const std::string&) {
                 session.Reply("150 Sending");
                 session.OpenData();
                 session.SendData(std::string(50000, 'h'));
                 session.CloseData();
                 session.Hangup();
             };
         },
         "Connection closed by the server"},
        {"transfer cut short (426)",
         [](FakeFtpServer& s) {
             s.Handlers["RETR"] = [](FakeSession& session, const std::string&) {
                 session.Reply("150 Sending");
                 session.OpenData();
                 session.SendData(std::string(50000, 'h'));
                 session.CloseData();
                 session.Reply("426 Connection closed; transfer aborted.");
             };
         },
         "Connection closed; transfer aborted."},
        {"deletion refused",
         [](FakeFtpServer& s) {
             s.Handlers["DELE"] = [](FakeSession& session, const std::string&) {
                 session.Reply("550 Permission denied.");
             };
         },
         "Permission denied.", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        FakeFtpServer server;
        server.Listing = "data.bin\r\n";
        server.AddFile("data.bin", "payload");
        // Setup replaces greetings or handlers before the server thread starts reading them.
        if (c.Setup) c.Setup(server);
        server.Start();
        const int port = c.NoServer ? ClosedPort() : server.Port;
        Sites.Clear();
        AddSite(port);
        FTPPassive = c.Passive;
        const std::vector<std::string> logBefore = FtpLogLines();
        // Connect and read timeouts of 500 ms keep the silent-server case short.
        Collect(port, 500, 500);

        const std::vector<std::string> statuses = Statuses();
        ASSERT_GE(statuses.size(), 3u);
        EXPECT_EQ(statuses.front(), " FTP to 127.0.0.1");
        EXPECT_EQ(statuses.back(), " FTP disconnecting");
        // The failure sits just before the final disconnect line.
        const std::string failure = statuses[statuses.size() - 2];
        // The status is "*Exception: " (12 characters) followed by the message.
        EXPECT_EQ(failure.rfind("*Exception: " + c.Message, 0), 0u) << failure;
        EXPECT_EQ(
            std::count_if(statuses.begin(), statuses.end(), [](const std::string& s) { return s[0] == '*'; }),
            1);
        // Without its 12-character prefix, the message is at most FTPMaxReplyLineKept long.
        EXPECT_LE(failure.size(), 12 + FTPMaxReplyLineKept) << "reply text is capped";
        ExpectDeferred();
        EXPECT_TRUE(QueueFiles().empty());
        EXPECT_TRUE(server.HasFile("data.bin"));

        std::vector<std::string> log = FtpLogLines();
        // Only the lines this case added are checked.
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logBefore.size()));
        ASSERT_EQ(log.size(), c.Retrieved ? 2u : 1u);
        if (c.Retrieved) {
            EXPECT_EQ(log.front(), SuccessLogLine("data.bin", 7));
        }
        // The log carries the status message without its prefix.
        EXPECT_EQ(log.back(), ErrorLogLine(failure.substr(12)));
    }
}

TEST_F(FTPThreadTest, AQueueThatCannotTakeTheFileFailsTheSession) {
    FakeFtpServer server;
    server.Listing = "data.bin\r\n";
    server.AddFile("data.bin", "payload");
    server.Start();
    AddSite(server.Port);
    // The queue path does not exist, so creating the queue file fails once the retrieval starts.
    DataQueue.SetQueuePath(Dir.File("missing"));
    Collect(server.Port);
    const std::vector<std::string> statuses = Statuses();
    // Connect, directory, retrieving, the exception, disconnecting.
    ASSERT_EQ(statuses.size(), 5u);
    EXPECT_EQ(statuses[2], " Retrieving data.bin");
    EXPECT_EQ(statuses[3].rfind("*Exception: Cannot create file", 0), 0u) << statuses[3];
    ExpectDeferred();
    EXPECT_TRUE(server.HasFile("data.bin"));
}

// A log that cannot be written must not strand the collector: it still ends through its clean-up
// (site no longer active, thread finished and freed), and the data is queued or discarded as it
// would be with a working log.
TEST_F(FTPThreadTest, ALogThatCannotBeWrittenChangesNothingElse) {
    WriteFile(Dir.File("plain-file"), "");
    // A plain file used as a parent directory makes every log write fail.
    WithLogHandler([&](TLogHandler& handler) { handler.SetLogPath(Dir.File("plain-file/log")); });
    for (const bool deleteRefused : {false, true}) {
        SCOPED_TRACE(deleteRefused ? "delete refused" : "collected");
        FakeFtpServer server;
        server.Listing = "data.bin\r\n";
        server.AddFile("data.bin", "payload");
        if (deleteRefused) server.Handlers["DELE"] = [](FakeSession& s, const std::string&) { s.Reply("550 Busy"); };
        server.Start();
        Sites.Clear();
        AddSite(server.Port);
        // Captures stderr, where the lost log line is reported.
        testing::internal::CaptureStderr();
        Collect(server.Port);
        const std::string errors = testing::internal::GetCapturedStderr();
        // Even with failing log writes, the thread has ended and left the registry.
        EXPECT_EQ(CollectorThreads.Count(), 0);
        if (deleteRefused) {
            ExpectDeferred();
            EXPECT_TRUE(QueueFiles().empty());
            EXPECT_EQ(Statuses().back(), " FTP disconnecting");
        } else {
            ExpectCollected();
            EXPECT_TRUE(QueueFiles() == (std::map<std::string, std::string>{{QueueName(1, false), "payload"}}));
            EXPECT_EQ(Statuses(), SuccessStatuses("data.bin", 7));
            // Reported once, not for every line that fails.
            EXPECT_NE(errors.find("log line lost"), std::string::npos) << errors;
            std::filesystem::remove(Dir.File("queue/" + QueueName(1, false)));
        }
    }
}

// The operator aborts while the buffer sends slowly.
TEST_F(FTPThreadTest, AbortDuringARetrievalDiscardsThePartialFile) {
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        FakeFtpServer server;
        server.Listing = "slow.dat\r\n";
        server.AddFile("slow.dat", "");
        // Sends 8 KiB every 10 ms until the server stops or a send fails, then answers 426.
        server.Handlers["RETR"] = [&](FakeSession& s, const std::string&) {
            s.Reply("150 Sending slowly");
            s.OpenData();
            const std::string chunk(8 * 1024, 'd');
            while (!s.Stopping() && s.SendData(chunk)) std::this_thread::sleep_for(10ms);
            s.CloseData();
            s.Reply("426 Aborted");
        };
        server.Start();
        Sites.Clear();
        AddSite(server.Port);
        FTPPassive = passive;
        bool sawPartialFile = false;
        Collect(server.Port, FTPConnectTimeoutMs, FTPReadTimeoutMs, [&](TFTPThread& thread) {
            // Nothing tells when the first bytes are on disk: watch the queue directory.
            for (int i = 0; i < 6000 && !sawPartialFile; ++i) {
                // Polls for up to 60 s until one queue file holds at least 16 KiB, that is two
                // chunks on disk.
                const std::map<std::string, std::string> partial = QueueFiles();
                sawPartialFile = partial.size() == 1 && partial.begin()->second.size() >= 16 * 1024;
                if (!sawPartialFile) std::this_thread::sleep_for(10ms);
            }
            // Terminates while data is still arriving.
            thread.Terminate();
        });
        EXPECT_TRUE(sawPartialFile) << "the data was streaming into a queue file";
        const std::vector<std::string> statuses = Statuses();
        ASSERT_GE(statuses.size(), 2u);
        EXPECT_EQ(statuses[statuses.size() - 2], "*Exception: Aborted");
        ExpectDeferred();
        // The partial queue file has been removed.
        EXPECT_TRUE(QueueFiles().empty());
        EXPECT_TRUE(server.HasFile("slow.dat"));
        EXPECT_EQ(FtpLogLines().back(), ErrorLogLine("Aborted"));
    }
}

// The buffer may have dropped its copy before the connection broke: ours stays and goes to delivery,
// as a file fetched twice beats a file lost.
TEST_F(FTPThreadTest, ADeletionThatIsNeverAnsweredKeepsTheData) {
    FakeFtpServer server;
    server.Listing = "data.bin\r\n";
    server.AddFile("data.bin", "payload");
    // Drops the file and hangs up without answering, so the client cannot tell whether the
    // deletion happened.
    server.Handlers["DELE"] = [&](FakeSession& s, const std::string& name) {
        server.RemoveFile(name);
        s.Hangup();
    };
    server.Start();
    AddSite(server.Port);
    Collect(server.Port, 500, 500);
    const std::vector<std::string> statuses = Statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[statuses.size() - 2], "*Exception: Connection closed by the server");
    ExpectDeferred();
    // The queued copy stays, although the session failed and the site is deferred.
    EXPECT_TRUE(QueueFiles() == (std::map<std::string, std::string>{{QueueName(1, false), "payload"}}));
    EXPECT_EQ(FtpLogLines().back(), ErrorLogLine("Connection closed by the server"));
}

// A server that accepts and then says nothing must not hold an abort for the whole read timeout.
TEST_F(FTPThreadTest, AbortWhileTheServerIsSilentEndsTheSession) {
    FakeFtpServer server;
    server.Greeting = "";
    server.Start();
    AddSite(server.Port);
    Collect(server.Port, FTPConnectTimeoutMs, FTPReadTimeoutMs, [&](TFTPThread& thread) {
        while (server.Connections() == 0) std::this_thread::sleep_for(5ms);
        thread.Terminate();
    });
    const std::vector<std::string> statuses = Statuses();
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[statuses.size() - 2], "*Exception: Aborted");
    ExpectDeferred();
}

// Termination is acted on only inside a transfer: once the buffer has been told to delete its file
// the session must see the reply and queue the data, or the file would be gone from both places.
TEST_F(FTPThreadTest, TerminationWhileTheBufferDeletesIsNotActedOn) {
    FakeFtpServer server;
    server.Listing = "data.bin\r\n";
    server.AddFile("data.bin", "payload");
    std::promise<void> deleting;
    std::promise<void> terminated;
    std::shared_future<void> terminatedSeen = terminated.get_future().share();
    // Holds back the 250 reply until the test has called Terminate, for at most 60 s.
    server.Handlers["DELE"] = [&](FakeSession& s, const std::string& name) {
        server.RemoveFile(name);
        deleting.set_value();
        terminatedSeen.wait_for(60s);
        s.Reply("250 Deleted");
    };
    server.Start();
    AddSite(server.Port);
    Collect(server.Port, FTPConnectTimeoutMs, FTPReadTimeoutMs, [&](TFTPThread& thread) {
        // Terminates only once DELE is being handled, then releases the reply.
        const bool reached = deleting.get_future().wait_for(60s) == std::future_status::ready;
        thread.Terminate();
        terminated.set_value();
        EXPECT_TRUE(reached);
    });
    // The session still ends as a full success, despite the termination.
    EXPECT_EQ(Statuses(), SuccessStatuses("data.bin", 7));
    ExpectCollected();
    EXPECT_TRUE(QueueFiles() == (std::map<std::string, std::string>{{QueueName(1, false), "payload"}}));
}

TEST_F(FTPThreadTest, ASiteGoneBeforeTheStartEndsTheThreadAtOnce) {
    FakeFtpServer server;
    server.Start();
    // The site is not in the list, so the constructor already marks the thread terminated.
    auto thread = std::make_unique<TFTPThread>("Vanished", "127.0.0.1", server.Port);
    EXPECT_TRUE(thread->Terminated());
    EXPECT_EQ(CollectorThreads.FindBySite("Vanished"), thread.get());
    thread->Resume();
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished);
    // FreeFinished deletes the finished thread, so the unique_ptr must let go of it without
    // deleting it.
    EXPECT_EQ(CollectorThreads.FreeFinished(), 1);
    thread.release();  // freed by the registry
    // The thread ended without ever connecting.
    EXPECT_EQ(server.Connections(), 0);
}

// ---------------------------------------------------------------------------------------------
// Listing helpers

TEST(FTPListing, SplitsLinesAndMatchesTheAllFilesPattern) {
    // Blank lines are dropped whether they end in LF or in CR LF, while a lone CR stays inside a
    // name.
    EXPECT_EQ(SplitNameList("a.dat\r\nb.dat\n\r\n\nc\r\n\r\nd"),
              (std::vector<std::string>{"a.dat", "b.dat", "c", "d"}));
    EXPECT_EQ(SplitNameList("x\ry\r\n"), (std::vector<std::string>{"x\ry"}));
    EXPECT_TRUE(SplitNameList("").empty());

    // A name matches *.* when it contains a dot and does not start with one: "a." and "x.." match,
    // ".x", "." and "ab" do not.
    const struct {
        const char* Name;
        bool Matches;
    } cases[] = {{"a.b", true}, {"a.", true},  {"a.b.c", true}, {"ab", false},    {"", false},
                 {".", false},  {"..", false}, {".x", false},   {"..x.y", false}, {"x..", true}};
    for (const auto& c : cases) EXPECT_EQ(MatchesAllFilesPattern(c.Name), c.Matches) << c.Name;
}

}  // namespace
}  // namespace qx
