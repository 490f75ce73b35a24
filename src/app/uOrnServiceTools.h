#pragma once
// The collector as a systemd service: the command-line switches, installing and removing the unit,
// and the run-mode decision.
//
// The service's account is the unit's User= (none, or "LocalSystem", means root). Root is also an
// interactive account here, so a process counts as the service only when, besides running under that
// account, it runs inside the unit itself (its control group names the unit); an administrator who
// starts the program by hand gets the interactive mode.

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

using CommandLine = std::vector<std::string>;  // the parameters, without the program name

inline constexpr std::string_view ServiceDisplayName = "QXCollector Service";
inline constexpr std::string_view ServiceName = "QXCollector_Service";
inline constexpr std::string_view ServiceUnitFileName = "QXCollector_Service.service";
inline constexpr std::string_view SystemUnitDir = "/etc/systemd/system";
inline constexpr std::string_view SelfCgroupPath = "/proc/self/cgroup";

// A display name as a service name: every blank becomes "_".
std::string ServiceNameOf(std::string_view displayName);

// ---- command line ----

// Characters that introduce a switch: the run-mode decision takes all three, the service commands
// only "-" and "/" (so "\install" selects the service mode without installing anything).
inline constexpr std::string_view AnySwitchChars = "-/\\";
inline constexpr std::string_view ServiceSwitchChars = "-/";

// True when a parameter is switchChar + name, ignoring ASCII letter case.
bool FindCmdLineSwitch(const CommandLine& args, std::string_view name,
                       std::string_view switchChars = AnySwitchChars);
// True when a parameter, upper-cased, is exactly "-M".
bool IsStartHidden(const CommandLine& args);

// ---- the service unit ----

struct TServiceSetup {
    std::string UnitDir = std::string(SystemUnitDir);
    std::string ProgramPath;  // ExecStart; empty: the running program
    // systemctl is run only when this is set, the unit directory is the system's, and systemctl is
    // installed, or when SystemctlProgram names a program to run in its place (any unit directory).
    bool UseSystemctl = true;
    std::string SystemctlProgram;
};

struct TServiceResult {
    bool Success = false;
    std::string ErrorText;  // the system's words when it failed
};

class TOrnService {
  public:
    explicit TOrnService(TServiceSetup setup = {});

    // Writes the unit file (atomically; an existing unit is not replaced), then reloads systemd and
    // enables the unit. A failed enable removes the unit file again.
    TServiceResult Install();
    // Disables the unit and removes its file.
    TServiceResult Uninstall();

    std::string UnitPath() const;
    // The unit file's text for this program. Raises EConvertError for a program path that systemd
    // refuses as an executable name (not absolute, or holding a quote, a backslash or a control
    // character).
    std::string UnitText() const;

    const TServiceSetup& Setup() const { return FSetup; }

  private:
    bool SystemctlApplies() const;
    TServiceResult Systemctl(const std::vector<std::string>& arguments) const;

    TServiceSetup FSetup;
};

// ExecStart's program word: in double quotes when it holds a blank, "%" doubled (a specifier even in
// quotes); "$" and ";" need nothing in the program word.
std::string QuoteExecPath(const std::string& path);

// "-install" or "-uninstall" (ServiceSwitchChars): installs or removes the unit, writes the result
// message to out unless "-SILENT" is given too, sets exitCode (0 on success, 1 on failure) and returns
// true; the process then ends. False when neither switch is given.
bool RunServiceCommand(const CommandLine& args, int& exitCode, const TServiceSetup& setup = {},
                       std::ostream& out = std::cout);

// ---- run mode ----

struct TRunModeProbe {
    std::string UnitDir = std::string(SystemUnitDir);
    std::string CgroupPath = std::string(SelfCgroupPath);
    std::string UserName;  // empty: the effective user's name
};

// The run mode: true (service) when "install" or "uninstall" is given as a switch of AnySwitchChars;
// otherwise true exactly when the unit is installed in the probe's unit directory, its account equals
// the effective user's name (ignoring case), and the process runs inside the unit. Anything that
// cannot be read means interactive.
bool PrepareService(const CommandLine& args, const TRunModeProbe& probe = {});

// The account the unit runs as: the last User= of its [Service] section, drop-ins of the unit
// directory included; "root" when there is none, it is empty or "LocalSystem"; a numeric id becomes
// its user name. Empty when the unit cannot be read or the id has no name.
std::string UnitAccount(const std::string& unitDir);

// True when the control group in cgroupPath (the /proc/<pid>/cgroup format) lies in the unit.
bool StartedByServiceManager(const std::string& cgroupPath = std::string(SelfCgroupPath));

// What a service-mode process that systemd did not start writes to standard error before it ends.
const char* NotStartedByServiceManagerText();

}  // namespace qx
