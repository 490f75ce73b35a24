#include "platform/PppdDialUp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/MainThread.h"

extern char** environ;

namespace qx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---- Reading entries

// A shell word of a command line with where it stands in the command.
struct TShellWord {
    std::string Text;
    std::size_t Begin = 0;
    std::size_t End = 0;  // one past its last character
};

// Words as /bin/sh splits them: blanks separate, '...' is literal, "..." keeps \ only before $ ` " \ and
// newline, a backslash elsewhere takes the next character as it is. Operators are not looked at.
std::vector<TShellWord> SplitShellWords(const std::string& command) {
    std::vector<TShellWord> words;
    std::size_t i = 0;
    const std::size_t n = command.size();
    while (i < n) {
        if (IsBlank(command[i])) {
            ++i;
            continue;
        }
        TShellWord word;
        word.Begin = i;
        while (i < n && !IsBlank(command[i])) {
            const char c = command[i];
            if (c == '\'') {
                const std::size_t close = command.find('\'', i + 1);
                const std::size_t end = close == std::string::npos ? n : close;
                word.Text.append(command, i + 1, end - i - 1);
                i = end == n ? n : end + 1;
            } else if (c == '"') {
                ++i;
                while (i < n && command[i] != '"') {
                    if (command[i] == '\\' && i + 1 < n &&
                        std::string("$`\"\\\n").find(command[i + 1]) != std::string::npos) {
                        if (command[i + 1] != '\n') word.Text += command[i + 1];
                        i += 2;
                    } else {
                        word.Text += command[i++];
                    }
                }
                if (i < n) ++i;
            } else if (c == '\\' && i + 1 < n) {
                if (command[i + 1] != '\n') word.Text += command[i + 1];
                i += 2;
            } else {
                word.Text += c;
                ++i;
            }
        }
        word.End = i;
        words.push_back(std::move(word));
    }
    return words;
}

// value as one shell word.
std::string ShellQuote(const std::string& value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Where chat's phone number stands in a connect command: "-T NUMBER" or "-TNUMBER".
struct TPhoneArgument {
    bool Found = false;
    bool Attached = false;  // "-TNUMBER"
    std::size_t Word = 0;   // the word holding the number
};

TPhoneArgument FindPhoneArgument(const std::vector<TShellWord>& words) {
    TPhoneArgument found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& text = words[i].Text;
        if (text == "-T" && i + 1 < words.size()) return {true, false, i + 1};
        if (text.size() > 2 && StartsWith(text, "-T")) return {true, true, i};
    }
    return found;
}

std::string PhoneOfConnect(const std::string& command) {
    const std::vector<TShellWord> words = SplitShellWords(command);
    const TPhoneArgument phone = FindPhoneArgument(words);
    if (!phone.Found) return {};
    const std::string& text = words[phone.Word].Text;
    return phone.Attached ? text.substr(2) : text;
}

// The connect command dialling phone instead. chat's -T is the one place a chat script takes the number
// from (as \T), so the stored command keeps everything else; one without -T gets it added.
std::string ConnectWithPhone(const std::string& command, const std::string& phone) {
    const std::vector<TShellWord> words = SplitShellWords(command);
    const TPhoneArgument found = FindPhoneArgument(words);
    if (!found.Found) return command + " -T " + ShellQuote(phone);
    const TShellWord& word = words[found.Word];
    return command.substr(0, word.Begin) + (found.Attached ? "-T" : "") + ShellQuote(phone) +
           command.substr(word.End);
}

bool ReadText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Options whose argument is free text, so that an argument such as "user" is not taken for an option.
bool TakesTextArgument(const std::string& option) {
    static const char* const Options[] = {"call",         "connect",  "disconnect", "domain",   "file",
                                          "ifname",       "init",     "ipparam",    "linkname", "logfile",
                                          "name",         "password", "plugin",     "pty",      "remotename",
                                          "remotenumber", "socket",   "user",       "welcome"};
    return std::find_if(std::begin(Options), std::end(Options), [&](const char* o) { return option == o; }) !=
           std::end(Options);
}

// What the collector needs of a peers file; a later option overrides an earlier one, as in pppd.
struct TPeer {
    bool HasConnect = false;
    std::string Connect;
    std::string User;
    bool HasPassword = false;
    std::string Password;
};

TPeer ParsePeer(const std::string& text) {
    TPeer peer;
    const std::vector<std::string> words = SplitPppdWords(text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& option = words[i];
        if (!TakesTextArgument(option) || i + 1 >= words.size()) continue;
        const std::string& value = words[++i];
        if (option == "connect") {
            peer.HasConnect = true;
            peer.Connect = value;
        } else if (option == "user") {
            peer.User = value;
        } else if (option == "password") {
            peer.HasPassword = true;
            peer.Password = value;
        }
    }
    return peer;
}

// The secret of client in a pap-secrets or chap-secrets file: the first line naming it ("client server
// secret [addresses]"). A secret "@FILE" is read from that file, as pppd does.
bool FindSecret(const std::string& path, const std::string& client, std::string& secret) {
    std::string text;
    if (client.empty() || !ReadText(path, text)) return false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::vector<std::string> words = SplitPppdWords(line);
        if (words.size() < 3 || words[0] != client) continue;
        secret = words[2];
        if (StartsWith(secret, "@")) {
            std::string stored;
            const std::vector<std::string> first =
                ReadText(secret.substr(1), stored) ? SplitPppdWords(stored) : std::vector<std::string>{};
            secret = first.empty() ? std::string() : first[0];
        }
        return true;
    }
    return false;
}

// A name pppd's "call" takes: a plain file name in the peers directory.
bool IsEntryName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.back() != '~' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string IpAddressAfter(const std::string& line, const std::string& keyword) {
    std::istringstream words(line.substr(line.find(keyword) + keyword.size()));
    std::string address;
    words >> address;
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 ? address : std::string();
}

// The error of a pppd that ended by itself, from its documented exit codes.
int ExitError(int status, bool connected) {
    if (!WIFEXITED(status)) return connected ? 0 : PppdLinkTerminated;
    const int code = WEXITSTATUS(status);
    if (connected) {
        if (code == 0 || code == 5) return 0;  // the peer's request, or stopped by a signal
        return code == 16 ? PppdModemHangup : PppdConnectionLost;
    }
    switch (code) {
        case 1:
        case 3:
        case 4:
        case 9:
        case 126:
        case 127:
            return PppdProgramFailed;
        case 2:
            return PppdOptionsInvalid;
        case 6:
        case 7:
            return PppdPortNotAvailable;
        case 8:
        case 18:
            return PppdConnectScriptFailed;
        case 10:
        case 17:
            return PppdNegotiationFailed;
        case 11:
        case 19:
            return PppdAuthenticationFailed;
        case 16:
            return PppdModemHangup;
        default:
            return PppdLinkTerminated;
    }
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---- pppd's option words

std::vector<std::string> SplitPppdWords(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (IsBlank(c)) {
            ++i;
        } else if (c == '#') {
            const std::size_t end = text.find('\n', i);
            i = end == std::string::npos ? n : end + 1;
        } else if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {
            i += 2;
        } else {
            std::string word;
            char quote = 0;
            while (i < n) {
                const char d = text[i];
                if (d == '\\' && i + 1 < n) {
                    const char e = text[i + 1];
                    i += 2;
                    switch (e) {
                        case '\n':
                            break;
                        case 'a':
                            word += '\a';
                            break;
                        case 'b':
                            word += '\b';
                            break;
                        case 'f':
                            word += '\f';
                            break;
                        case 'n':
                            word += '\n';
                            break;
                        case 'r':
                            word += '\r';
                            break;
                        case 's':
                            word += ' ';
                            break;
                        case 't':
                            word += '\t';
                            break;
                        case 'x': {
                            int value = 0;
                            int digits = 0;
                            while (digits < 2 && i < n &&
                                   std::isxdigit(static_cast<unsigned char>(text[i]))) {
                                const char h =
                                    static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
                                value = value * 16 + (h <= '9' ? h - '0' : h - 'a' + 10);
                                ++digits;
                            }
                            word += static_cast<char>(value);
                            break;
                        }
                        default:
                            if (e >= '0' && e <= '7') {
                                int value = e - '0';
                                for (int digits = 1; digits < 3 && i < n && text[i] >= '0' && text[i] <= '7';
                                     ++digits)
                                    value = value * 8 + (text[i++] - '0');
                                word += static_cast<char>(value);
                            } else {
                                word += e;
                            }
                    }
                    continue;
                }
                if (quote != 0) {
                    if (d == quote)
                        quote = 0;
                    else
                        word += d;
                } else if (d == '"' || d == '\'') {
                    quote = d;
                } else if (IsBlank(d) || d == '#') {
                    break;
                } else {
                    word += d;
                }
                ++i;
            }
            words.push_back(std::move(word));
        }
    }
    return words;
}

std::string QuotePppdWord(const std::string& value) {
    std::string quoted = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                  static_cast<char>('0' + ((byte >> 3) & 7)),
                                  static_cast<char>('0' + (byte & 7)), '\0'};
            quoted += octal;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// ---- One pppd run

class TPppdDialUp::TConnection {
public:
    TConnection(TDialUpHandle handle, TDialUpNotify notify, pid_t pid, int output, std::string optionsFile,
                std::chrono::milliseconds grace)
        : Handle(handle),
          Notify(notify),
          Pid(pid),
          Output(output),
          OptionsFile(std::move(optionsFile)),
          Grace(grace) {
        PidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~TConnection() {
        if (Monitor.joinable()) Monitor.join();
        CloseFd(Output);
        CloseFd(PidFd);
        CloseFd(WakeFd);
    }

    void Start() {
        Monitor = std::thread([this] { Run(); });
    }

    void RequestHangUp() {
        {
            std::lock_guard<std::mutex> lock(Lock);
            HangUpRequested = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(WakeFd, &one, sizeof one);
    }

    void Join() {
        if (Monitor.joinable() && Monitor.get_id() != std::this_thread::get_id()) Monitor.join();
    }

    TDialUpStatus Status() {
        std::lock_guard<std::mutex> lock(Lock);
        return {State, Error};
    }

    bool Projection(TDialUpProjection& projection) {
        std::lock_guard<std::mutex> lock(Lock);
        if (!Connected) return false;
        projection.IpAddress = LocalIp;
        projection.ServerIpAddress = RemoteIp;
        return true;
    }

    const TDialUpHandle Handle;
    // Set once pppd is reaped and its last notification delivered; from then on the connection is gone.
    std::atomic<bool> Done{false};

private:
    void Run();
    void Feed(const char* data, std::size_t size);
    void HandleLine(std::string line);
    void Finish(int status);
    // Delivers a notification unless the caller hung up or the outcome was reported already.
    void Report(int state, int error);
    // A failure pppd reported: at once while dialling; with the disconnection once connected.
    void Fail(int error);
    void ReadOutput();

    const TDialUpNotify Notify;
    const pid_t Pid;
    int Output;
    int PidFd = -1;
    int WakeFd = -1;
    const std::string OptionsFile;
    const std::chrono::milliseconds Grace;
    std::thread Monitor;
    std::string Partial;  // monitor thread only

    std::mutex Lock;
    int State = dsOpenPort;
    int Error = 0;
    int PendingError = 0;
    bool Connected = false;
    bool Reported = false;  // failure or disconnection delivered: nothing follows
    bool HangUpRequested = false;
    std::string LocalIp;
    std::string RemoteIp;
};

void TPppdDialUp::TConnection::Report(int state, int error) {
    {
        std::lock_guard<std::mutex> lock(Lock);
        State = state;
        if (error != 0) Error = error;
        if (HangUpRequested || Reported) return;
        if (error != 0 || state == dsDisconnected) Reported = true;
    }
    if (Notify != nullptr) Notify(Handle, DialUpStateMessage, state, static_cast<unsigned>(error), 0);
}

void TPppdDialUp::TConnection::Fail(int error) {
    int state = 0;
    {
        std::lock_guard<std::mutex> lock(Lock);
        if (Connected) {
            if (PendingError == 0) PendingError = error;
            return;
        }
        state = State;
    }
    Report(state, error);
}

void TPppdDialUp::TConnection::HandleLine(std::string line) {
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    if (StartsWith(line, "Serial connection established")) {
        Report(dsDeviceConnected, 0);
    } else if (StartsWith(line, "Connect: ")) {
        Report(dsAllDevicesConnected, 0);
    } else if (Contains(line, "authentication succeeded")) {
        Report(dsAuthenticated, 0);
    } else if (Contains(line, "authentication failed") || Contains(line, "failed PAP authentication") ||
               Contains(line, "failed CHAP authentication")) {
        Fail(PppdAuthenticationFailed);
    } else if (StartsWith(line, "local ") && Contains(line, "IP address")) {
        const std::string address = IpAddressAfter(line, "IP address");
        std::lock_guard<std::mutex> lock(Lock);
        LocalIp = address;
    } else if (StartsWith(line, "remote IP address")) {
        const std::string address = IpAddressAfter(line, "IP address");
        if (address.empty()) return;
        {
            std::lock_guard<std::mutex> lock(Lock);
            RemoteIp = address;
        }
        Report(dsProjected, 0);
        {
            std::lock_guard<std::mutex> lock(Lock);
            Connected = true;
        }
        Report(dsConnected, 0);
    } else if (StartsWith(line, "Connect script failed")) {
        Fail(PppdConnectScriptFailed);
    } else if (StartsWith(line, "Modem hangup")) {
        Fail(PppdModemHangup);
    } else if (StartsWith(line, "LCP: timeout sending Config-Requests")) {
        Fail(PppdNegotiationFailed);
    } else if (Contains(line, " is locked by pid ") || StartsWith(line, "Failed to open ")) {
        Fail(PppdPortNotAvailable);
    } else if (StartsWith(line, "Connection terminated")) {
        int pending = 0;
        {
            std::lock_guard<std::mutex> lock(Lock);
            // Before the link was up the exit code tells more; it follows at once.
            if (!Connected) return;
            pending = PendingError;
        }
        Report(dsDisconnected, pending);
    }
}

void TPppdDialUp::TConnection::Feed(const char* data, std::size_t size) {
    // A line without an end is cut at this length rather than held without bound.
    constexpr std::size_t MaxLine = 4096;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' || Partial.size() >= MaxLine) {
            HandleLine(std::exchange(Partial, {}));
            if (data[i] == '\n') continue;
        }
        Partial += data[i];
    }
}

void TPppdDialUp::TConnection::ReadOutput() {
    char buffer[4096];
    while (Output >= 0) {
        const ssize_t n = ::read(Output, buffer, sizeof buffer);
        if (n > 0) {
            Feed(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) CloseFd(Output);  // else EAGAIN: nothing more for now
            return;
        }
    }
}

void TPppdDialUp::TConnection::Run() {
    Report(dsOpenPort, 0);
    Report(dsConnectDevice, 0);  // pppd runs the connect script first thing
    bool termSent = false;
    bool killSent = false;
    Clock::time_point killAt{};
    for (;;) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {WakeFd, POLLIN, 0};
        if (PidFd >= 0) fds[count++] = {PidFd, POLLIN, 0};
        if (Output >= 0) fds[count++] = {Output, POLLIN, 0};
        // Without a pidfd or a wake descriptor, look for the exit and a hang-up now and then.
        int timeout = PidFd >= 0 && WakeFd >= 0 ? -1 : 20;
        if (termSent && !killSent) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(killAt - Clock::now()).count();
            const int wait = static_cast<int>(std::clamp<long long>(left, 0, 60000));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) break;

        std::uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t got = ::read(WakeFd, &wakes, sizeof wakes);
        bool hangUp = false;
        {
            std::lock_guard<std::mutex> lock(Lock);
            hangUp = HangUpRequested;
        }
        // The whole process group: a stand-in or a connect script of pppd's goes with it.
        if (hangUp && !termSent) {
            ::kill(-Pid, SIGTERM);
            termSent = true;
            killAt = Clock::now() + Grace;
        }
        if (termSent && !killSent && Clock::now() >= killAt) {
            ::kill(-Pid, SIGKILL);
            killSent = true;
        }
        ReadOutput();

        // Looked at without reaping, so that its process group cannot be another's when signalled.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == Pid) {
            break;
        }
    }
    ReadOutput();
    if (!Partial.empty()) HandleLine(std::exchange(Partial, {}));
    ::kill(-Pid, SIGKILL);  // whatever pppd left running in its group
    int status = 0;
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    Finish(status);
}

void TPppdDialUp::TConnection::Finish(int status) {
    CloseFd(Output);
    if (!OptionsFile.empty()) ::unlink(OptionsFile.c_str());
    int state = 0;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(Lock);
        if (Connected) {
            state = dsDisconnected;
            error = PendingError != 0 ? PendingError : ExitError(status, true);
        } else {
            state = State;
            error = ExitError(status, false);
        }
    }
    Report(state, error);
    Done = true;
    WakeMainThread();  // a destructor waiting on the main thread looks again
}

// ---- The service

TPppdDialUp::TPppdDialUp(TPppdPaths paths) : Paths(std::move(paths)) {}

TPppdDialUp::~TPppdDialUp() {
    std::map<TDialUpHandle, std::shared_ptr<TConnection>> open;
    {
        std::lock_guard<std::mutex> lock(Lock);
        open.swap(Connections);
    }
    for (auto& item : open) item.second->RequestHangUp();
    for (auto& item : open) {
        TConnection& connection = *item.second;
        // A last notification may be waiting for the main thread.
        RunMainThreadCallsUntil([&connection] { return connection.Done.load(); });
        connection.Join();
    }
}

std::shared_ptr<TPppdDialUp::TConnection> TPppdDialUp::Find(TDialUpHandle handle) {
    std::lock_guard<std::mutex> lock(Lock);
    const auto it = Connections.find(handle);
    return it == Connections.end() ? nullptr : it->second;
}

void TPppdDialUp::Forget(TDialUpHandle handle) {
    std::shared_ptr<TConnection> connection;
    {
        std::lock_guard<std::mutex> lock(Lock);
        const auto it = Connections.find(handle);
        if (it == Connections.end()) return;
        connection = std::move(it->second);
        Connections.erase(it);
    }
    connection->Join();
}

int TPppdDialUp::EnumEntries(std::vector<std::string>& names) {
    names.clear();
    std::error_code error;
    if (!fs::exists(Paths.PeersDir, error)) return 0;  // pppd without peers: an empty phonebook
    fs::directory_iterator it(Paths.PeersDir, error);
    if (error) return PppdPhonebookUnreadable;
    for (const fs::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        std::error_code ignored;
        if (IsEntryName(name) && entry.is_regular_file(ignored)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return 0;
}

int TPppdDialUp::GetEntryDialParams(TDialUpParams& params) {
    if (!IsEntryName(params.EntryName)) return DialUpEntryNotFound;
    const std::string path = Paths.PeersDir + "/" + params.EntryName;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return DialUpEntryNotFound;
    std::string text;
    if (!ReadText(path, text)) return PppdEntryUnreadable;
    const TPeer peer = ParsePeer(text);
    params.PhoneNumber = peer.HasConnect ? PhoneOfConnect(peer.Connect) : std::string();
    params.CallbackNumber.clear();
    params.UserName = peer.User;
    params.Domain.clear();
    params.Password.clear();
    if (peer.HasPassword) {
        params.Password = peer.Password;
    } else if (!FindSecret(Paths.PapSecrets, peer.User, params.Password)) {
        FindSecret(Paths.ChapSecrets, peer.User, params.Password);
    }
    return 0;
}

int TPppdDialUp::Dial(const TDialUpParams& params, TDialUpNotify notify, TDialUpHandle& connection) {
    TDialUpParams stored;
    stored.EntryName = params.EntryName;
    if (const int result = GetEntryDialParams(stored); result != 0) return result;
    std::string connect;
    {
        std::string text;
        ReadText(Paths.PeersDir + "/" + params.EntryName, text);
        const TPeer peer = ParsePeer(text);
        if (peer.HasConnect) connect = peer.Connect;
    }

    // Only what the site changes; written to a file of the owner's, as a command line shows its
    // arguments to every user of the machine.
    std::string overrides;
    if (params.UserName != stored.UserName) overrides += "user " + QuotePppdWord(params.UserName) + "\n";
    if (params.Password != stored.Password) overrides += "password " + QuotePppdWord(params.Password) + "\n";
    // An entry without a connect script (a direct line) has no number to change.
    if (params.PhoneNumber != stored.PhoneNumber && !connect.empty())
        overrides += "connect " + QuotePppdWord(ConnectWithPhone(connect, params.PhoneNumber)) + "\n";

    std::string optionsFile;
    if (!overrides.empty()) {
        const std::string dir =
            Paths.OptionsDir.empty() ? fs::temp_directory_path().string() : Paths.OptionsDir;
        std::string pattern = dir + "/qxdial-XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return PppdProgramFailed;
        const std::string content = "# The site's values for one call; removed when it ends.\n" + overrides;
        const bool written =
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        ::close(fd);
        if (!written) {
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
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    auto failed = [&optionsFile] {
        if (!optionsFile.empty()) ::unlink(optionsFile.c_str());
        return PppdProgramFailed;
    };
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own to stop it with its children; the signals the collector blocks or handles
    // are pppd's to act on.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return failed();
    }
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);

    std::shared_ptr<TConnection> made;
    {
        std::lock_guard<std::mutex> lock(Lock);
        made = std::make_shared<TConnection>(++LastHandle, notify, pid, pipeFds[0], optionsFile,
                                             Paths.HangUpGrace);
        Connections[made->Handle] = made;
    }
    connection = made->Handle;
    made->Start();
    return 0;
}

int TPppdDialUp::GetProjection(TDialUpHandle connection, TDialUpProjection& projection) {
    const std::shared_ptr<TConnection> found = Find(connection);
    if (found == nullptr || found->Done) return DialUpInvalidHandle;
    return found->Projection(projection) ? 0 : DialUpNotProjected;
}

int TPppdDialUp::HangUp(TDialUpHandle connection) {
    const std::shared_ptr<TConnection> found = Find(connection);
    if (found == nullptr) return DialUpInvalidHandle;
    found->RequestHangUp();
    return 0;
}

int TPppdDialUp::GetConnectStatus(TDialUpHandle connection, TDialUpStatus& status) {
    const std::shared_ptr<TConnection> found = Find(connection);
    if (found == nullptr) return DialUpInvalidHandle;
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
    if (it == Texts.end()) return DialUpInvalidParameter;
    text = it->second;
    return 0;
}

}  // namespace qx
