#include "app/StartUp.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>

#include "app/ConsoleView.h"
#include "app/MainController.h"
#include "app/uOrnServiceTools.h"
#include "platform/EventLoop.h"
#include "platform/InstanceSocket.h"
#include "platform/MainThread.h"
#include "queue/uQueue.h"

namespace qx {

namespace {

constexpr int TimerIntervalMs = 1000;

const char* const Usage =
    "Usage: qxcollector [-M] [-install | -uninstall [-SILENT]]\n"
    "\n"
    "Collects the data files of remote buffers by FTP on each site's schedule, queues them and\n"
    "appends them to one output file per site. The sites are read from sites.csv and the options\n"
    "from the .ini file, both beside the program; the status is written to standard output.\n"
    "\n"
    "  -M              start hidden (only the tray icon when windows are shown)\n"
    "  -install        install and enable the systemd unit " "QXCollector_Service.service\n"
    "  -uninstall      disable and remove it\n"
    "  -SILENT         with -install or -uninstall: print no result message\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "\n"
    "QXCOLLECTOR_UNIT_DIR in the environment puts the unit into another folder (for packaging).\n"
    "Switches may begin with \"-\" or \"/\" and ignore letter case. A second start while the\n"
    "collector runs only asks the running one to show its window and exits with code 0; when the\n"
    "instance name is held by a process of another user (not root), or by one that does not\n"
    "answer, the start fails with code 1.\n"
    "SIGTERM, SIGINT and SIGHUP save the sites and counters and end the collector in order.\n";

bool HasParameter(const std::vector<std::string>& args, const char* name) {
    for (const std::string& arg : args) {
        if (arg == name) return true;
    }
    return false;
}

void ReportError(const char* context, const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", context, error.what());
}

// The collector runs on without them (collections then fail and say why), but the operator must
// hear about it at once rather than from the first failed collection.
void ReportUnusableDirectory(const char* what, const std::string& path) {
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "The %s directory %s cannot be used: %s\n", what, path.c_str(), std::strerror(errno));
    }
}

// A later start. The running collector of our own user is asked to show its window; one of root is
// left alone (it takes no requests from other users). Any other holder of the name keeps the
// collector from running, which must not look like success to systemd: a unit that exits 0 is not
// restarted.
int HandOverToHolder() {
    const TInstanceHolder holder = TInstanceSocket::HandOver(InstanceName, ShowMessage);
    if (holder.Answers && (holder.Uid == ::geteuid() || holder.Uid == 0)) return 0;
    if (holder.Answers) {
        const passwd* user = ::getpwuid(holder.Uid);
        std::fprintf(stderr,
                     "The instance name %s is held by a process of user %u (%s), not by a collector of "
                     "this user; the collector cannot start.\n",
                     InstanceName, static_cast<unsigned>(holder.Uid),
                     user != nullptr ? user->pw_name : "unknown");
    } else {
        std::fprintf(stderr,
                     "The instance name %s is held by a process that does not answer; the collector cannot "
                     "start.\n",
                     InstanceName);
    }
    return 1;
}

// Runs the controller until a termination signal; the exit code.
int RunController(TMainController& controller, TConsoleView& view, TInstanceSocket& instance, bool runLoop) {
    try {
        controller.FormCreate();
    } catch (const std::exception& error) {
        ReportError("The collector could not start", error);
        if (!controller.SitesLoaded()) return 1;
        try {
            controller.FormDestroy();
        } catch (const std::exception& shutdownError) {
            ReportError("Error while shutting down", shutdownError);
        }
        return 1;
    }
    ReportUnusableDirectory("queue", controller.DataQueue().QueuePath());
    ReportUnusableDirectory("archive", controller.DataQueue().ArchivePath());

    if (runLoop) {
        TEventLoop loop;
        loop.HandleSignals({SIGTERM, SIGINT, SIGHUP}, [&loop](int) { loop.Quit(); });
        loop.AddTimer(TimerIntervalMs, [&controller] {
            try {
                controller.Timer1Timer();
            } catch (const std::exception& error) {
                ReportError("Error", error);
            }
        });
        loop.AddReadable(instance.Fd(), [&instance, &view] {
            instance.AcceptMessages([&view](const std::string& message) {
                if (message == ShowMessage) view.ShowMainWindow();
            });
        });
        loop.Run();
    }

    int code = runLoop ? 0 : 1;
    try {
        controller.FormDestroy();
    } catch (const std::exception& error) {
        ReportError("Error while shutting down", error);
        code = 1;
    }
    return code;
}

}  // namespace

int RunCollector(const std::vector<std::string>& args) {
    if (HasParameter(args, "--help") || HasParameter(args, "-h")) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (HasParameter(args, "--version")) {
        std::printf("qxcollector %s\n", QX_VERSION);
        return 0;
    }

    // Before any thread exists, so that every thread inherits the mask and the loop alone sees them.
    TEventLoop::BlockSignals({SIGTERM, SIGINT, SIGHUP});
    std::signal(SIGPIPE, SIG_IGN);
    SetMainThread();

    TInstanceSocket instance(InstanceName);
    try {
        if (!instance.Acquire()) return HandOverToHolder();
    } catch (const std::exception& error) {
        ReportError("The collector could not start", error);
        return 1;
    }

    // Packaging and tests may keep the unit elsewhere; systemd itself reads only the system folder.
    TServiceSetup setup;
    TRunModeProbe probe;
    if (const char* unitDir = std::getenv("QXCOLLECTOR_UNIT_DIR"); unitDir != nullptr && *unitDir != '\0') {
        setup.UnitDir = probe.UnitDir = unitDir;
    }
    const bool isService = PrepareService(args, probe);
    if (isService) {
        int serviceCommandCode = 0;
        if (RunServiceCommand(args, serviceCommandCode, setup)) return serviceCommandCode;
    }
    // A service process that systemd did not start has no one to stop it: it shuts down at once.
    const bool runLoop = !isService || StartedByServiceManager();
    if (!runLoop) std::fprintf(stderr, "%s\n", NotStartedByServiceManagerText());

    TConsoleView view;
    TMainController controller(view, isService);
    return RunController(controller, view, instance, runLoop);
}

}  // namespace qx
