/*
 * Installs and removes the collector's systemd unit and decides at start whether this process runs
 * as that service. Install writes the unit file in one step and never over an existing one, then
 * reloads and enables it through systemctl, deleting the file again if either step fails.
 * Uninstall disables first, then unlinks and reloads. RunServiceCommand maps the INSTALL and
 * UNINSTALL switches to these calls, prints the result unless SILENT is given, and sets the exit
 * code. PrepareService reports service mode for those switches, or when the unit's User= names the
 * current user and the process sits in the unit's cgroup.
 */
#include "app/uOrnServiceTools.h"

#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/Exceptions.h"
#include "platform/FileContent.h"
#include "platform/ProcessStart.h"
#include "platform/ProgramPath.h"
#include "platform/SafeReplace.h"

namespace qx {
namespace {

// Long enough for every collector thread to notice the stop, one after another, and for the sites and
// counters to be saved; systemd kills the process after it.
constexpr int StopTimeoutSeconds = 180;
// Seconds systemd waits before it restarts the unit after a failure.
constexpr int RestartDelaySeconds = 10;
// Caps the systemctl output kept for an error message. Appending stops once the text reaches this
// size, so one extra read can overshoot until the final resize.
constexpr std::size_t MaxErrorTextLength = 1000;

// Failure texts for installing over an existing unit and uninstalling a missing one;
// RunServiceCommand quotes them in its message.
const char* const AlreadyInstalledText = "The specified service already exists";
const char* const NotInstalledText = "The specified service does not exist as an installed service";
// Start-up prints this when the process is in service mode but is not in the unit's cgroup.
const char* const NotStartedText =
    "The service process could not connect to the service controller "
    "(it was not started by systemd as QXCollector_Service.service)";

// Only a to z are mapped, so every other byte, including non-ASCII ones, must match exactly.
char AsciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The lengths must match first, so "install" never matches "installx".
bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// Strips spaces, tabs, CR and LF from both ends. The result views the caller's buffer, and an
// all-blank text yields an empty view.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The whole file; false when it cannot be read (a directory cannot either).
bool ReadTextFile(const std::string& path, std::string& content) {
    // The error code is dropped because callers only need to know whether the file was read.
    int error = 0;
    return ReadWholeFile(path, content, error) == TReadResult::Read;
}

TServiceResult Failed(std::string text) {
    return {false, std::move(text)};
}
// Turns an errno into a failure whose text comes from strerror.
TServiceResult Failed(int errorCode) {
    return {false, std::strerror(errorCode)};
}

// The unit is in place either way; a directory that cannot be synced only weakens crash safety.
void TrySyncDirectory(const std::string& dir) {
    try {
        SyncDirectory(dir);
    } catch (const Exception&) {
    }
}

// Creates path with content, complete or not at all, and never over an existing file. 0 or an errno.
int CreateFileAtomically(const std::string& path, std::string_view content) {
    // Any EFileError becomes its errno. Install turns EEXIST into the "already exists" text.
    try {
        // Unit files are read by systemd and listed by anyone, whatever the installer's umask.
        TFileReplacement unit(path, 0644, "Cannot create the unit file", TUmask::Ignored);
        unit.Write(content);
        unit.CommitAsNew();
        return 0;
    } catch (const EFileError& e) {
        return e.ErrorCode;
    }
}

std::string EffectiveUserName() {
    // sysconf may report no limit (-1); a 16384-byte buffer is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A lookup error and an unknown uid both give an empty name, which PrepareService treats as
    // "not the service user".
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return {};
    }
    return found->pw_name;
}

std::string UserNameOfId(std::string_view digits) {
    uid_t uid = 0;
    for (const char c : digits) {
        // The check runs before each multiplication so uid_t cannot overflow. For "4294967295",
        // nine digits give 429496729, which is over the guard, so the result is empty.
        if (uid > 100000000u) return {};
        uid = uid * 10 + static_cast<uid_t>(c - '0');
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid gives an empty name, which makes the unit account empty too.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

// Applies the User= settings of one unit file or drop-in to user, systemd's way: within [Service], a
// later assignment wins, an empty one resets. Backslash continues a line; "#" and ";" start comments.
void ApplyUserSettings(const std::string& content, std::string& user) {
    std::istringstream lines(content);
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r')) line.pop_back();
        // Continuation lines are joined with the backslash turned into a space: "User=a\" followed
        // by "b" gives "User=a b".
        std::string next;
        while (!line.empty() && line.back() == '\\' && std::getline(lines, next)) {
            line.back() = ' ';
            line += next;
        }
        // Trimming happens after joining, so comments and headers with leading blanks are still
        // recognised.
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        if (text.front() == '[') {
            // The header is kept as text, so only a trimmed line that is exactly "[Service]" turns
            // on User= parsing.
            section = std::string(text);
            continue;
        }
        const std::size_t equals = text.find('=');
        if (section != "[Service]" || equals == std::string_view::npos) continue;
        // Both key and value are trimmed. An empty value empties user, which UnitAccount then
        // reads as root.
        if (Trim(text.substr(0, equals)) == "User") user = std::string(Trim(text.substr(equals + 1)));
    }
}

}  // namespace

// Spaces become underscores and nothing else changes: "A B C" becomes "A_B_C".
std::string ServiceNameOf(std::string_view displayName) {
    std::string name(displayName);
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

// The first character must be one of switchChars and is dropped; the rest must equal name ignoring
// case. So "/install" and "-INSTALL" both match "INSTALL", and empty arguments are skipped.
bool FindCmdLineSwitch(const CommandLine& args, std::string_view name, std::string_view switchChars) {
    for (const std::string& arg : args) {
        if (!arg.empty() && switchChars.find(arg.front()) != std::string_view::npos &&
            SameTextIgnoringCase(std::string_view(arg).substr(1), name)) {
            return true;
        }
    }
    return false;
}

// Only an exact "-M" or "-m" counts; unlike FindCmdLineSwitch, "/M" does not.
bool IsStartHidden(const CommandLine& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return arg == "-M" || arg == "-m"; });
}

// ---- the service unit ----

std::string QuoteExecPath(const std::string& path) {
    // Each "%" is doubled. The path is quoted only if it has a space, so /opt/q x/a%b becomes
    // "/opt/q x/a%%b" within double quotes.
    std::string escaped;
    for (const char c : path) {
        escaped += c;
        if (c == '%') escaped += '%';  // "%" starts a specifier even inside quotes
    }
    return path.find(' ') == std::string::npos ? escaped : '"' + escaped + '"';
}

// An empty ProgramPath is filled from the running executable. A failure there throws, and
// RunServiceCommand reports it.
TOrnService::TOrnService(TServiceSetup setup) : FSetup(std::move(setup)) {
    if (FSetup.ProgramPath.empty()) FSetup.ProgramPath = ProgramPath();
}

std::string TOrnService::UnitPath() const {
    return IncludeTrailingSlash(FSetup.UnitDir) + std::string(ServiceUnitFileName);
}

std::string TOrnService::UnitText() const {
    const std::string& program = FSetup.ProgramPath;
    // systemd needs an absolute ExecStart, so a bad path makes Install fail before any file is
    // written.
    if (program.empty() || program.front() != '/') {
        throw EConvertError("The program path \"" + program + "\" is not absolute");
    }
    // systemd refuses an executable name with quotes, backslashes or control characters.
    for (const char c : program) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL are control characters. Spaces are allowed because
        // QuoteExecPath quotes them.
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\') {
            throw EConvertError("The program path \"" + program +
                                "\" holds a quote, a backslash or a control character, which a systemd "
                                "unit cannot name");
        }
    }
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + std::string(ServiceDisplayName) + "\n";
    text += "Wants=network-online.target\n";
    text += "After=network-online.target\n";
    text += "\n";
    text += "[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + QuoteExecPath(program) + "\n";
    // Restart=on-failure restarts only after a non-zero exit, a signal or a timeout. That is why a
    // start blocked by another instance holder exits with 1.
    text += "KillSignal=SIGTERM\n";
    text += "TimeoutStopSec=" + std::to_string(StopTimeoutSeconds) + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=" + std::to_string(RestartDelaySeconds) + "\n";
    text += "\n";
    text += "[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

// A configured SystemctlProgram applies whenever UseSystemctl is set. Otherwise systemctl runs
// only when UnitDir is the system unit folder and a systemctl binary exists, so any other folder
// just receives the file.
bool TOrnService::SystemctlApplies() const {
    if (!FSetup.UseSystemctl) return false;
    if (!FSetup.SystemctlProgram.empty()) return true;
    std::error_code ignored;
    return std::filesystem::equivalent(FSetup.UnitDir, std::string(SystemUnitDir), ignored) &&
           (::access("/usr/bin/systemctl", X_OK) == 0 || ::access("/bin/systemctl", X_OK) == 0);
}

TServiceResult TOrnService::Systemctl(const std::vector<std::string>& arguments) const {
    std::string program = FSetup.SystemctlProgram;
    if (program.empty())
        program = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    // Without systemd as init there is nothing to reload, but enable and disable still work.
    if (FSetup.SystemctlProgram.empty() && arguments.front() == "daemon-reload" &&
        ::access("/run/systemd/system", F_OK) != 0) {
        // The skip applies only to the default program; a configured SystemctlProgram always runs.
        return {true, {}};
    }

    TProcessSetup setup;
    setup.Arguments.push_back(program);
    setup.Arguments.insert(setup.Arguments.end(), arguments.begin(), arguments.end());
    // Standard error shares the output pipe, so systemctl's complaints become the error text.
    setup.Output = TChildStream::NewPipe();
    setup.Error = TChildStream::LikeOutput();
    TStartedProcess started;
    if (const int error = StartProcess(setup, started); error != 0)
        return Failed(program + ": " + std::strerror(error));

    std::string text;
    char buffer[4096];
    // Reads to end of file, retrying on EINTR. Any other read error ends the loop but still waits
    // for the child.
    for (;;) {
        const ssize_t n = ::read(started.Output.Get(), buffer, sizeof buffer);
        if (n > 0) {
            if (text.size() < MaxErrorTextLength) text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // The read end is closed before the wait, so after a read error the child cannot stay blocked
    // writing to the pipe.
    started.Output.Reset();
    const int status = WaitForProcess(started.Pid);
    // Only exit status 0 counts as success, and the output of a successful run is discarded.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, {}};

    // Output is flattened to one line, trimmed and cut to 1000 characters. With no output, the
    // command is reported, such as "systemctl daemon-reload ended with exit code 1".
    std::replace(text.begin(), text.end(), '\n', ' ');
    text = std::string(Trim(text));
    if (text.size() > MaxErrorTextLength) text.resize(MaxErrorTextLength);
    if (text.empty()) {
        std::string command = "systemctl";
        for (const std::string& argument : arguments) command += " " + argument;
        text = WIFEXITED(status) ? command + " ended with exit code " + std::to_string(WEXITSTATUS(status))
                                 : command + " was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return Failed(text);
}

// Steps run in order: build the text, create the file (EEXIST means already installed), then
// reload and enable. Without systemctl, the file alone is the installation.
TServiceResult TOrnService::Install() {
    std::string text;
    try {
        text = UnitText();
    } catch (const Exception& e) {
        return Failed(e.Message);
    }
    const std::string path = UnitPath();
    const int error = CreateFileAtomically(path, text);
    if (error == EEXIST) return Failed(AlreadyInstalledText);
    if (error != 0) return Failed(error);
    if (!SystemctlApplies()) return {true, {}};

    // The reload comes first, so systemd knows the new file before enable links it.
    TServiceResult result = Systemctl({"daemon-reload"});
    if (result.Success) result = Systemctl({"enable", std::string(ServiceUnitFileName)});
    if (!result.Success) {
        // Half an installation is none: systemd forgets the unit again.
        ::unlink(path.c_str());
        // The reload's own result is ignored; the first failure is the one reported.
        TrySyncDirectory(FSetup.UnitDir);
        (void)Systemctl({"daemon-reload"});
    }
    return result;
}

// Disabling comes before unlinking, and a failed disable returns with the file left in place.
TServiceResult TOrnService::Uninstall() {
    const std::string path = UnitPath();
    struct stat st {};
    // lstat is used, so a dangling symlink still counts as installed and is removed.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Failed(NotInstalledText) : Failed(errno);
    const bool systemctl = SystemctlApplies();
    if (systemctl) {
        const TServiceResult disabled = Systemctl({"disable", std::string(ServiceUnitFileName)});
        if (!disabled.Success) return disabled;
    }
    if (::unlink(path.c_str()) != 0) return Failed(errno);
    TrySyncDirectory(FSetup.UnitDir);
    // Without systemctl, removing the file is success.
    return systemctl ? Systemctl({"daemon-reload"}) : TServiceResult{true, {}};
}

bool RunServiceCommand(const CommandLine& args, int& exitCode, const TServiceSetup& setup,
                       std::ostream& out) {
    // With both switches given, install wins.
    const bool install = FindCmdLineSwitch(args, "INSTALL", ServiceSwitchChars);
    // Returns false only when neither switch is present, so the caller goes on to run the
    // collector.
    if (!install && !FindCmdLineSwitch(args, "UNINSTALL", ServiceSwitchChars)) return false;
    const bool silent = FindCmdLineSwitch(args, "SILENT", ServiceSwitchChars);

    TServiceResult result;
    try {
        TOrnService service(setup);
        result = install ? service.Install() : service.Uninstall();
    } catch (const Exception& e) {  // the program path could not be found
        result = Failed(e.Message);
    }
    // The exit code is 0 or 1 even when SILENT hides the message.
    exitCode = result.Success ? 0 : 1;
    if (silent) return true;
    if (result.Success) {
        out << (install ? "Service installed successfully" : "Service uninstalled successfully") << '\n';
    } else {
        out << "Service \"" << ServiceName << "\" failed to " << (install ? "install" : "uninstall")
            << " with error: \"" << result.ErrorText << "\"" << '\n';
    }
    out.flush();
    return true;
}

// ---- run mode ----

std::string UnitAccount(const std::string& unitDir) {
    // Returns the unit's account, or empty when the unit or any drop-in cannot be read.
    const std::string unitPath = IncludeTrailingSlash(unitDir) + std::string(ServiceUnitFileName);
    std::string content;
    if (!ReadTextFile(unitPath, content)) return {};
    std::string user;
    ApplyUserSettings(content, user);

    std::error_code error;
    const std::filesystem::path dropInDir = unitPath + ".d";
    // Drop-ins ending in .conf in the ".d" folder are applied after the unit in file-name order,
    // so a later one overrides User=. A directory listing error gives an empty account.
    if (std::filesystem::is_directory(dropInDir, error)) {
        std::vector<std::filesystem::path> dropIns;
        for (std::filesystem::directory_iterator it(dropInDir, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".conf") dropIns.push_back(it->path());
        }
        if (error) return {};
        std::sort(dropIns.begin(), dropIns.end(),
                  [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
        for (const auto& dropIn : dropIns) {
            if (!ReadTextFile(dropIn.string(), content)) return {};
            ApplyUserSettings(content, user);
        }
    }

    // With no User=, systemd runs the unit as root, and "LocalSystem" is read as root too.
    if (user.empty() || SameTextIgnoringCase(user, "LocalSystem")) return "root";
    // An all-digit User= is a uid and is turned into its passwd name. An unknown or too long uid
    // gives an empty account.
    if (std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return UserNameOfId(user);
    }
    return user;
}

// Returns true when any path component of a cgroup line equals the unit file name. The path part
// of "0::/system.slice/<unit>" is split on "/" and its last component matches.
bool StartedByServiceManager(const std::string& cgroupPath) {
    std::string content;
    if (!ReadTextFile(cgroupPath, content)) return false;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        // hierarchy:controllers:path
        const std::size_t first = line.find(':');
        // Lines with fewer than two colons are skipped. The path starts after the second colon, so
        // colons inside the path stay in it.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::istringstream components(line.substr(second + 1));
        std::string component;
        while (std::getline(components, component, '/')) {
            if (component == ServiceUnitFileName) return true;
        }
    }
    return false;
}

bool PrepareService(const CommandLine& args, const TRunModeProbe& probe) {
    // Install and uninstall always mean service mode, matched with the default switch characters,
    // so RunServiceCommand gets to handle them.
    if (FindCmdLineSwitch(args, "install") || FindCmdLineSwitch(args, "uninstall")) return true;
    const std::string account = UnitAccount(probe.UnitDir);
    if (account.empty()) return false;
    // A user name in the probe takes the place of the effective user.
    const std::string user = probe.UserName.empty() ? EffectiveUserName() : probe.UserName;
    // The unit must name this user, ignoring case; otherwise the process runs as a plain program.
    if (user.empty() || !SameTextIgnoringCase(account, user)) return false;
    return StartedByServiceManager(probe.CgroupPath);
}

// Start-up prints this when service mode holds but the cgroup check failed, just before shutting
// down at once.
const char* NotStartedByServiceManagerText() {
    return NotStartedText;
}

}  // namespace qx
