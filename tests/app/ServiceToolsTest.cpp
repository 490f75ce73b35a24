/*
 * Tests the service command-line tools: switch parsing, installing and removing the systemd unit
 * file, quoting the program path for ExecStart, running systemctl, and deciding whether the
 * process runs as the service. RunCommand drives RunServiceCommand with a setup aimed at a
 * temporary unit directory and captures its exit code and printed text. SetupIn builds such a
 * setup with systemctl off. SystemctlStandIn writes a shell script that logs each argument line
 * and its own blocked signal mask, and can fail on one chosen verb. The run-mode tests feed
 * PrepareService and StartedByServiceManager a unit directory, a cgroup file path and an account
 * name.
 */
#include "app/uOrnServiceTools.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/Unprivileged.h"

namespace qx {
namespace {

using test::DirectoryEntries;
using test::ReadFile;
using test::UnprivilegedScope;
using test::TempDir;
using test::WriteFile;

// The unit file name as a string, so tests can append ".d" to it or compare directory listings.
const std::string UnitName(ServiceUnitFileName);
// Holds a blank and a percent sign, so the written ExecStart shows both quoting and percent
// escaping.
const std::string ProgramFixture = "/opt/qx collector/qx%collector";

// Handled is whether RunServiceCommand took the arguments as a service command; ExitCode starts at
// -1.
struct CommandRun {
    bool Handled = false;
    int ExitCode = -1;
    std::string Output;
};

// Output collects everything the command prints and is compared exactly, so silent runs must leave
// it empty.
CommandRun RunCommand(const CommandLine& args, const TServiceSetup& setup) {
    CommandRun run;
    std::ostringstream out;
    run.Handled = RunServiceCommand(args, run.ExitCode, setup, out);
    run.Output = out.str();
    return run;
}

// With systemctl off, install and uninstall touch only files in dir.
TServiceSetup SetupIn(const TempDir& dir) {
    TServiceSetup setup;
    setup.UnitDir = dir.Path;
    setup.ProgramPath = ProgramFixture;
    setup.UseSystemctl = false;
    return setup;
}

// ---- names and switches ----

TEST(ServiceNames, ServiceNameIsTheDisplayNameWithoutBlanks) {
    // The display name without blanks equals the service name, and the unit file is that name plus
    // ".service".
    EXPECT_EQ(ServiceNameOf(ServiceDisplayName), ServiceName);
    EXPECT_EQ(std::string(ServiceName) + ".service", ServiceUnitFileName);
}

// Matching ignores case but needs the whole word after exactly one switch character, and a switch
// anywhere in the list counts. Passing ServiceSwitchChars drops the backslash form. "--install",
// "-installx", "-inst", a bare "-" and an empty argument are not switches.
TEST(ServiceSwitches, InstallAndUninstallSwitches) {
    struct Case {
        CommandLine args;
        bool install;         // any of "-", "/", "\"
        bool installCommand;  // "-" or "/" only
        bool uninstall;
    };
    const Case cases[] = {
        {{"-install"}, true, true, false},
        {{"/INSTALL"}, true, true, false},
        {{"-InStAlL"}, true, true, false},
        {{"\\install"}, true, false, false},
        {{"install"}, false, false, false},
        {{"--install"}, false, false, false},
        {{"-installx"}, false, false, false},
        {{"-inst"}, false, false, false},
        {{"-"}, false, false, false},
        {{""}, false, false, false},
        {{}, false, false, false},
        {{"-M", "/uninstall"}, false, false, true},
        {{"\\UNINSTALL", "-silent"}, false, false, true},
        {{"uninstall"}, false, false, false},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += "[" + arg + "]";
        EXPECT_EQ(FindCmdLineSwitch(c.args, "install"), c.install) << shown;
        EXPECT_EQ(FindCmdLineSwitch(c.args, "INSTALL", ServiceSwitchChars), c.installCommand) << shown;
        EXPECT_EQ(FindCmdLineSwitch(c.args, "uninstall"), c.uninstall) << shown;
        // The run mode is the service's exactly when a switch is given: no unit exists to say otherwise.
        TempDir dir;
        // No "no-cgroup" file is ever written, so the cgroup check cannot make the result true;
        // only a switch can.
        EXPECT_EQ(PrepareService(c.args, {dir.Path, dir.File("no-cgroup"), "root"}), c.install || c.uninstall)
            << shown;
    }
}

// "-M" in either case and at any position means start hidden. The switch character must be "-" and
// the letter must be the whole rest, so "-Mx", "/M" and "-M " do not count.
TEST(ServiceSwitches, StartHidden) {
    const std::pair<CommandLine, bool> cases[] = {
        {{"-M"}, true}, {{"-m"}, true},   {{"x", "-m"}, true}, {{"-Mx"}, false}, {{"/M"}, false},
        {{"M"}, false}, {{"--M"}, false}, {{"-M "}, false},    {{}, false},      {{"-install"}, false},
    };
    for (const auto& [args, hidden] : cases) {
        EXPECT_EQ(IsStartHidden(args), hidden) << (args.empty() ? "<none>" : args.back());
    }
}

// ---- install and uninstall ----

TEST(ServiceInstall, WritesTheUnitAndReports) {
    TempDir dir;
    const CommandRun run = RunCommand({"-install"}, SetupIn(dir));
    EXPECT_TRUE(run.Handled);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Output, "Service installed successfully\n");
    // The path is quoted because it holds a blank, and "%" is doubled because systemd reads "%" as
    // the start of a specifier. The unit stops on SIGTERM with a 180 second timeout and restarts
    // 10 seconds after a failure.
    EXPECT_EQ(ReadFile(dir.File(UnitName)),
              "[Unit]\n"
              "Description=QXCollector Service\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/qx collector/qx%%collector\"\n"
              "KillSignal=SIGTERM\n"
              "TimeoutStopSec=180\n"
              "Restart=on-failure\n"
              "RestartSec=10\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // The unit is written with mode 0644, and no other file is left beside it.
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(UnitName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(DirectoryEntries(dir.Path), std::vector<std::string>{UnitName});
}

TEST(ServiceInstall, ExecPathQuoting) {
    // A plain path passes unchanged, a path with a blank is wrapped in double quotes, and each "%"
    // becomes "%%".
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/qxcollector/qxcollector", "/opt/qxcollector/qxcollector"},
        {"/opt/qx collector/qxcollector", "\"/opt/qx collector/qxcollector\""},
        {"/opt/100%/qx", "/opt/100%%/qx"},
        {"/opt/$HOME;x/qx", "/opt/$HOME;x/qx"},  // no variables or separators in the program word
    };
    for (const auto& [path, quoted] : cases) EXPECT_EQ(QuoteExecPath(path), quoted) << path;
}

// systemd itself reads the unit: the quoting must name the real program.
TEST(ServiceInstall, SystemdAcceptsTheUnit) {
    // std::system runs the probe through the shell; a nonzero status means systemd-analyze is
    // absent, so the test is skipped rather than failed.
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    TempDir dir;
    // The program directory holds a blank, "%", "$" and ";" at once. /bin/true is copied into it
    // so verify finds a real executable.
    const std::string programDir = dir.File("odd dir 100% $x;y/");
    std::filesystem::create_directories(programDir);
    std::filesystem::copy_file("/bin/true", programDir + "qxcollector");
    TServiceSetup setup = SetupIn(dir);
    setup.ProgramPath = programDir + "qxcollector";
    ASSERT_TRUE(TOrnService(setup).Install().Success);

    const std::string log = dir.File("verify.log");
    // Verify's output goes to a log so a failure can show systemd's own reasons.
    const std::string command = "systemd-analyze verify '" + dir.File(UnitName) + "' >'" + log + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(log);

    // The same check fails for a program that is not there, so the one above means something.
    std::filesystem::remove(programDir + "qxcollector");
    EXPECT_NE(std::system(command.c_str()), 0);
    // The failing verify must mention the program name, which shows the complaint came from the
    // ExecStart path.
    EXPECT_NE(ReadFile(log).find("qxcollector"), std::string::npos) << ReadFile(log);
}

// "/SILENT" and "-silent" mute both success and failure text, whatever the case or switch
// character. Uninstalling a missing unit still exits 1.
TEST(ServiceInstall, SilentInstallAndUninstallPrintNothing) {
    TempDir dir;
    const CommandRun install = RunCommand({"-install", "/SILENT"}, SetupIn(dir));
    EXPECT_TRUE(install.Handled);
    EXPECT_EQ(install.ExitCode, 0);
    EXPECT_EQ(install.Output, "");
    EXPECT_TRUE(std::filesystem::exists(dir.File(UnitName)));

    const CommandRun uninstall = RunCommand({"/uninstall", "-silent"}, SetupIn(dir));
    EXPECT_TRUE(uninstall.Handled);
    EXPECT_EQ(uninstall.ExitCode, 0);
    EXPECT_EQ(uninstall.Output, "");
    EXPECT_FALSE(std::filesystem::exists(dir.File(UnitName)));

    // A failure is silent too, but still shows in the exit code.
    const CommandRun again = RunCommand({"-uninstall", "-silent"}, SetupIn(dir));
    EXPECT_EQ(again.ExitCode, 1);
    EXPECT_EQ(again.Output, "");
}

// Uninstall deletes the unit and leaves the unit directory empty.
TEST(ServiceInstall, UninstallRemovesTheUnit) {
    TempDir dir;
    ASSERT_EQ(RunCommand({"-install"}, SetupIn(dir)).ExitCode, 0);
    const CommandRun run = RunCommand({"-uninstall"}, SetupIn(dir));
    EXPECT_TRUE(run.Handled);
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Output, "Service uninstalled successfully\n");
    EXPECT_TRUE(DirectoryEntries(dir.Path).empty());
}

// Each failure prints the service name and the reason on one line and exits 1. The unit directory
// is left as it was: a unit written by someone else is neither overwritten nor removed, and
// nothing is created. A relative program path and one holding a quote are refused before any file
// is written.
TEST(ServiceInstall, FailuresAreReportedWithTheSystemsText) {
    struct Case {
        const char* name;
        CommandLine args;
        std::optional<std::string> unitBefore;  // nullopt: not installed
        bool lockedDir;
        std::string programPath;
        std::string output;
    };
    const std::string admins = "[Service]\nExecStart=/usr/local/bin/other\n";
    const Case cases[] = {
        {"install over an existing unit",
         {"-install"},
         admins,
         false,
         ProgramFixture,
         "Service \"QXCollector_Service\" failed to install with error: \"The specified service already "
         "exists\"\n"},
        {"install into a directory we may not write",
         {"-install"},
         std::nullopt,
         true,
         ProgramFixture,
         "Service \"QXCollector_Service\" failed to install with error: \"Permission denied\"\n"},
        {"uninstall when not installed",
         {"-uninstall"},
         std::nullopt,
         false,
         ProgramFixture,
         "Service \"QXCollector_Service\" failed to uninstall with error: \"The specified service does not "
         "exist as an installed service\"\n"},
        {"uninstall from a directory we may not write",
         {"-uninstall"},
         admins,
         true,
         ProgramFixture,
         "Service \"QXCollector_Service\" failed to uninstall with error: \"Permission denied\"\n"},
        {"relative program path",
         {"-install"},
         std::nullopt,
         false,
         "bin/qxcollector",
         "Service \"QXCollector_Service\" failed to install with error: \"The program path "
         "\"bin/qxcollector\" is not absolute\"\n"},
        {"program path systemd cannot name",
         {"-install"},
         std::nullopt,
         false,
         "/opt/it's/qx",
         "Service \"QXCollector_Service\" failed to install with error: \"The program path \"/opt/it's/qx\" "
         "holds a quote, a backslash or a control character, which a systemd unit cannot name\"\n"},
    };
    for (const Case& c : cases) {
        TempDir root;
        // The temp root is opened to 0755 so an unprivileged account can reach the units directory
        // below it.
        ASSERT_EQ(::chmod(root.Path.c_str(), 0755), 0);
        const std::string unitDir = root.File("units/");
        std::filesystem::create_directory(unitDir);
        if (c.unitBefore) WriteFile(unitDir + UnitName, *c.unitBefore);
        if (c.lockedDir) {
            // 0555 makes the units directory read-only. Root ignores file modes, so these cases
            // run the command inside UnprivilegedScope.
            ASSERT_EQ(::chmod(unitDir.c_str(), 0555), 0);
        }
        TServiceSetup setup;
        setup.UnitDir = unitDir;
        setup.ProgramPath = c.programPath;
        setup.UseSystemctl = false;

        CommandRun run;
        {
            // The optional is emplaced only for locked cases and destroyed at the end of the
            // block, before the checks below read the directory.
            std::optional<UnprivilegedScope> unprivileged;
            if (c.lockedDir) unprivileged.emplace();
            run = RunCommand(c.args, setup);
        }
        EXPECT_TRUE(run.Handled) << c.name;
        EXPECT_EQ(run.ExitCode, 1) << c.name;
        EXPECT_EQ(run.Output, c.output) << c.name;
        // A unit present before the command must be byte-identical afterwards and still alone in
        // the directory.
        if (c.unitBefore) {
            EXPECT_EQ(ReadFile(unitDir + UnitName), *c.unitBefore) << c.name;
            EXPECT_EQ(DirectoryEntries(unitDir), std::vector<std::string>{UnitName}) << c.name;
        } else {
            EXPECT_TRUE(DirectoryEntries(unitDir).empty()) << c.name;
        }
    }
}

// Backslash is a switch character for FindCmdLineSwitch but not for commands, so "\install" is not
// handled, prints nothing and writes nothing.
TEST(ServiceInstall, BackslashSwitchIsNoCommand) {
    TempDir dir;
    const CommandRun run = RunCommand({"\\install"}, SetupIn(dir));
    EXPECT_FALSE(run.Handled);
    EXPECT_EQ(run.Output, "");
    EXPECT_TRUE(DirectoryEntries(dir.Path).empty());
}

// systemctl is never run by the tests; a stand-in that records its arguments takes its place.
class SystemctlStandIn {
  public:
    // failVerb: the first argument that makes it fail ("enable", "disable", ...); quiet: fail silently.
    explicit SystemctlStandIn(const std::string& failVerb = "", bool quiet = false) {
        ::chmod(Dir.Path.c_str(), 0755);
        // The script appends its arguments to "calls" and copies the SigBlk line of its own /proc
        // status to "blocked". It exits 3 when its first argument equals failVerb, printing a
        // message on stderr unless quiet. Otherwise it prints chatter on stderr that a successful
        // run must not report. With the default empty failVerb, only an empty first argument
        // fails.
        Program = Dir.File("systemctl");
        WriteFile(Program,
                  "#!/bin/sh\n"
                  "echo \"$*\" >>'" +
                      Dir.File("calls") +
                      "'\n"
                      // Builtins only: a child of the shell would show the mask the shell gives it.
                      "while read -r line; do case $line in SigBlk*) echo \"$line\" >'" +
                      Dir.File("blocked") +
                      "';; esac; done </proc/$$/status\n"
                      "if [ \"$1\" = '" +
                      failVerb + "' ]; then\n" + (quiet ? "" : "  echo \"Failed to $1 unit: boom\" >&2\n") +
                      "  exit 3\n"
                      "fi\n"
                      "echo \"Created symlink, or some such chatter\" >&2\n");
        ::chmod(Program.c_str(), 0755);
    }
    // The log of every run, one line of arguments per call.
    std::string Calls() const { return ReadFile(Dir.File("calls")); }
    // The signals blocked in its last run, as /proc shows them.
    std::string Blocked() const { return ReadFile(Dir.File("blocked")); }

    // Declared before Program so it is built first; the constructor body builds Program from it.
    TempDir Dir;
    std::string Program;
};

// Install runs daemon-reload and then enable; uninstall runs disable and then daemon-reload. With
// UseSystemctl off, later runs add nothing to the call log.
TEST(ServiceInstall, SystemctlReloadsEnablesAndDisables) {
    TempDir dir;
    SystemctlStandIn systemctl;
    TServiceSetup setup = SetupIn(dir);
    setup.UseSystemctl = true;
    setup.SystemctlProgram = systemctl.Program;

    EXPECT_EQ(RunCommand({"-install"}, setup).Output, "Service installed successfully\n");
    EXPECT_EQ(systemctl.Calls(), "daemon-reload\nenable " + UnitName + "\n");
    EXPECT_TRUE(std::filesystem::exists(dir.File(UnitName)));

    EXPECT_EQ(RunCommand({"-uninstall"}, setup).Output, "Service uninstalled successfully\n");
    EXPECT_EQ(systemctl.Calls(),
              "daemon-reload\nenable " + UnitName + "\ndisable " + UnitName + "\ndaemon-reload\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File(UnitName)));

    // Switched off, systemctl is not run at all.
    setup.UseSystemctl = false;
    EXPECT_EQ(RunCommand({"-install"}, setup).ExitCode, 0);
    EXPECT_EQ(RunCommand({"-uninstall"}, setup).ExitCode, 0);
    EXPECT_EQ(systemctl.Calls(),
              "daemon-reload\nenable " + UnitName + "\ndisable " + UnitName + "\ndaemon-reload\n");
}

// The collector blocks its stop signals before it runs systemctl; systemctl must not inherit them.
TEST(ServiceInstall, SystemctlRunsWithNoSignalBlocked) {
    TempDir dir;
    SystemctlStandIn systemctl;
    TServiceSetup setup = SetupIn(dir);
    setup.UseSystemctl = true;
    setup.SystemctlProgram = systemctl.Program;
    // SIGTERM, SIGINT and SIGHUP are blocked in this thread. The previous mask is restored
    // straight after the run, before any check, so later tests start unblocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous), 0);
    const int exitCode = RunCommand({"-install"}, setup).ExitCode;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(exitCode, 0);
    // An empty SigBlk mask shows systemctl started with the mask cleared rather than inherited.
    EXPECT_EQ(systemctl.Blocked(), "SigBlk:\t0000000000000000\n");
    EXPECT_EQ(systemctl.Calls(), "daemon-reload\nenable " + UnitName + "\n");
}

// A failed enable or daemon-reload during install is followed by another daemon-reload and leaves
// no unit file. A failed disable keeps the unit, while a failed reload after disable leaves it
// removed. systemctl's stderr line becomes the error text; a quiet failure is reported by command
// and exit code instead.
TEST(ServiceInstall, SystemctlFailures) {
    struct Case {
        const char* failVerb;
        bool quiet;
        bool installedBefore;
        CommandLine args;
        std::string output;
        std::string calls;
        bool installedAfter;
    };
    const Case cases[] = {
        {"enable",
         false,
         false,
         {"-install"},
         "Service \"QXCollector_Service\" failed to install with error: \"Failed to enable unit: boom\"\n",
         "daemon-reload\nenable " + UnitName + "\ndaemon-reload\n",
         false},
        {"enable",
         true,
         false,
         {"-install"},
         "Service \"QXCollector_Service\" failed to install with error: \"systemctl enable " + UnitName +
             " ended with exit code 3\"\n",
         "daemon-reload\nenable " + UnitName + "\ndaemon-reload\n",
         false},
        {"daemon-reload",
         false,
         false,
         {"-install"},
         "Service \"QXCollector_Service\" failed to install with error: \"Failed to daemon-reload unit: "
         "boom\"\n",
         "daemon-reload\ndaemon-reload\n",
         false},
        {"disable",
         false,
         true,
         {"-uninstall"},
         "Service \"QXCollector_Service\" failed to uninstall with error: \"Failed to disable unit: boom\"\n",
         "disable " + UnitName + "\n",
         true},
        {"daemon-reload",
         false,
         true,
         {"-uninstall"},
         "Service \"QXCollector_Service\" failed to uninstall with error: \"Failed to daemon-reload unit: "
         "boom\"\n",
         "disable " + UnitName + "\ndaemon-reload\n",
         false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SystemctlStandIn systemctl(c.failVerb, c.quiet);
        TServiceSetup setup = SetupIn(dir);
        // The unit is installed before systemctl is switched on, so this preparation adds nothing
        // to the call log.
        if (c.installedBefore) {
            ASSERT_TRUE(TOrnService(setup).Install().Success);
        }
        setup.UseSystemctl = true;
        setup.SystemctlProgram = systemctl.Program;
        const CommandRun run = RunCommand(c.args, setup);
        EXPECT_EQ(run.ExitCode, 1) << c.output;
        EXPECT_EQ(run.Output, c.output);
        EXPECT_EQ(systemctl.Calls(), c.calls) << c.output;
        EXPECT_EQ(std::filesystem::exists(dir.File(UnitName)), c.installedAfter) << c.output;
    }
}

// A systemctl path that cannot be run fails the install with that path and the system's reason,
// and no unit file is left behind.
TEST(ServiceInstall, MissingSystemctlProgramIsAFailure) {
    TempDir dir;
    TServiceSetup setup = SetupIn(dir);
    setup.UseSystemctl = true;
    setup.SystemctlProgram = dir.File("no-such-systemctl");
    const CommandRun run = RunCommand({"-install"}, setup);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(run.Output, "Service \"QXCollector_Service\" failed to install with error: \"" +
                              dir.File("no-such-systemctl") + ": No such file or directory\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File(UnitName)));
}

// ---- run mode ----

const char* const InUnitCgroup = "0::/system.slice/QXCollector_Service.service\n";
// Control-group lines in the single-hierarchy form, one inside the service's unit and one in a
// login session.
const char* const InSessionCgroup = "0::/user.slice/user-0.slice/session-3.scope\n";

// The process counts as the service only when three things hold: the unit exists, the cgroup file
// places it in the unit, and the unit's [Service] User= account matches the given user without
// regard to case. No User=, an empty one, LocalSystem in any case and the id 0 all mean root.
// Later User= lines and drop-ins override earlier ones; comments are skipped, and blanks and a
// trailing CR are trimmed.
TEST(RunMode, ServiceExactlyWhenInstalledForThisAccountAndRunningInTheUnit) {
    struct Case {
        const char* name;
        std::optional<std::string> unit;    // nullopt: not installed
        std::optional<std::string> dropIn;  // a .conf in the unit's drop-in directory
        std::optional<std::string> cgroup;  // nullopt: unreadable
        std::string user;
        bool service;
    };
    const std::string plain = "[Unit]\nDescription=QXCollector Service\n\n[Service]\nExecStart=/opt/qx\n";
    const Case cases[] = {
        {"not installed", std::nullopt, std::nullopt, InUnitCgroup, "root", false},
        {"no User= is root", plain, std::nullopt, InUnitCgroup, "root", true},
        {"account names ignore case", plain, std::nullopt, InUnitCgroup, "ROOT", true},
        {"root started by hand", plain, std::nullopt, InSessionCgroup, "root", false},
        {"cgroup unreadable", plain, std::nullopt, std::nullopt, "root", false},
        {"another user", plain, std::nullopt, InUnitCgroup, "alice", false},
        {"LocalSystem is root", plain + "User=LocalSystem\n", std::nullopt, InUnitCgroup, "root", true},
        {"localsystem is root", plain + "User=localsystem\n", std::nullopt, InUnitCgroup, "root", true},
        {"User=someoneelse, run as root", plain + "User=someoneelse\n", std::nullopt, InUnitCgroup, "root",
         false},
        {"User=someoneelse, run as them", plain + "User=someoneelse\n", std::nullopt, InUnitCgroup,
         "SomeoneElse", true},
        {"User= outside [Service] does not count", "[Unit]\nUser=alice\n[Service]\nExecStart=/x\n",
         std::nullopt, InUnitCgroup, "root", true},
        {"last User= wins", plain + "User=alice\nUser=bob\n", std::nullopt, InUnitCgroup, "bob", true},
        {"empty User= resets", plain + "User=alice\nUser=\n", std::nullopt, InUnitCgroup, "root", true},
        {"comments and blanks", plain + "# User=alice\n  User = bob  \r\n", std::nullopt, InUnitCgroup, "bob",
         true},
        {"numeric id", plain + "User=0\n", std::nullopt, InUnitCgroup, "root", true},
        {"drop-in overrides", plain, "[Service]\nUser=alice\n", InUnitCgroup, "alice", true},
        {"drop-in overrides, root no more", plain, "[Service]\nUser=alice\n", InUnitCgroup, "root", false},
        {"cgroup v1", plain, std::nullopt,
         "12:cpu,cpuacct:/system.slice/QXCollector_Service.service\n"
         "1:name=systemd:/system.slice/QXCollector_Service.service\n",
         "root", true},
        {"unit name only as a part of a name", plain, std::nullopt,
         "0::/system.slice/my-QXCollector_Service.service\n0::/QXCollector_Service.service.d\n", "root",
         false},
        {"a cgroup below the unit", plain, std::nullopt,
         "0::/system.slice/QXCollector_Service.service/worker\n", "root", true},
        {"empty cgroup file", plain, std::nullopt, "", "root", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.unit) WriteFile(dir.File(UnitName), *c.unit);
        if (c.dropIn) {
            std::filesystem::create_directory(dir.File(UnitName + ".d"));
            WriteFile(dir.File(UnitName + ".d/10-account.conf"), *c.dropIn);
        }
        if (c.cgroup) WriteFile(dir.File("cgroup"), *c.cgroup);
        // Only "-M" is passed, so the result rests on the unit and the cgroup rather than on an
        // install or uninstall switch.
        EXPECT_EQ(PrepareService({"-M"}, {dir.Path, dir.File("cgroup"), c.user}), c.service) << c.name;
    }
}

// A line matches only when one path component equals the unit name exactly, case kept, in the
// "id:controllers:path" form. In a multi-line file any matching line is enough, and a missing
// final newline still matches. An empty file or a missing one does not match.
TEST(RunMode, StartedByServiceManagerReadsTheControlGroup) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {InUnitCgroup, true},
        {InSessionCgroup, false},
        {"0::/system.slice/QXCollector_Service.service", true},  // no line end
        {"12:cpu,cpuacct:/system.slice/QXCollector_Service.service\n1:name=systemd:/user.slice\n", true},
        {"0::/system.slice/qxcollector_service.service\n", false},  // unit names keep their case
        {"0::/QXCollector_Service.service.d\n", false},
        {"QXCollector_Service.service\n", false},  // not the cgroup format
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& [content, inUnit] : cases) {
        TempDir dir;
        if (content) WriteFile(dir.File("cgroup"), *content);
        EXPECT_EQ(StartedByServiceManager(dir.File("cgroup")), inUnit) << content.value_or("<no file>");
    }
}

// A unit path that is a directory, or a drop-in the reader may not open, makes UnitAccount return
// "" and PrepareService false. In both cases the process is not taken for the service.
TEST(RunMode, UnreadableUnitMeansInteractive) {
    TempDir dir;
    // The directory and cgroup file are made readable to all, so the unprivileged reader below can
    // still reach them.
    ASSERT_EQ(::chmod(dir.Path.c_str(), 0755), 0);
    WriteFile(dir.File("cgroup"), InUnitCgroup);
    ASSERT_EQ(::chmod(dir.File("cgroup").c_str(), 0644), 0);

    std::filesystem::create_directory(dir.File(UnitName));
    EXPECT_EQ(UnitAccount(dir.Path), "");
    EXPECT_FALSE(PrepareService({}, {dir.Path, dir.File("cgroup"), "root"}));
    std::filesystem::remove(dir.File(UnitName));

    WriteFile(dir.File(UnitName), "[Service]\nUser=nobody\n");
    ASSERT_EQ(::chmod(dir.File(UnitName).c_str(), 0644), 0);
    std::filesystem::create_directory(dir.File(UnitName + ".d"));
    WriteFile(dir.File(UnitName + ".d/secret.conf"), "[Service]\nUser=nobody\n");
    ASSERT_EQ(::chmod(dir.File(UnitName + ".d/secret.conf").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.File(UnitName + ".d").c_str(), 0755), 0);
    // Root reads everything: the test reads as "nobody", who may read the unit but not its drop-in.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read-protect a file against the test itself";
    // As root the drop-in is readable, User=nobody matches, and the run is the service. After
    // privileges drop, the same setup gives false.
    EXPECT_TRUE(PrepareService({}, {dir.Path, dir.File("cgroup"), "nobody"}));
    UnprivilegedScope unprivileged;
    EXPECT_EQ(UnitAccount(dir.Path), "");
    EXPECT_FALSE(PrepareService({}, {dir.Path, dir.File("cgroup"), "nobody"}));
}

// An empty account argument makes PrepareService compare with the effective user's name. So a unit
// naming the test's own account matches, and the same name with an extra letter does not.
TEST(RunMode, ComparesWithTheEffectiveUser) {
    const passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string myName = me->pw_name;
    TempDir dir;
    WriteFile(dir.File(UnitName), "[Service]\nUser=" + myName + "\n");
    WriteFile(dir.File("cgroup"), InUnitCgroup);
    EXPECT_TRUE(PrepareService({}, {dir.Path, dir.File("cgroup"), ""}));
    WriteFile(dir.File(UnitName), "[Service]\nUser=" + myName + "x\n");
    EXPECT_FALSE(PrepareService({}, {dir.Path, dir.File("cgroup"), ""}));
    // The test itself does not run inside the unit.
    EXPECT_FALSE(StartedByServiceManager());
}

}  // namespace
}  // namespace qx
