#pragma once
// Peer programs run for one test: a server whose first line on standard output names its port, and
// the command line of pyftpdlib as tests/collection/ftp_server.py runs it.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/ProcessStart.h"

namespace qx::test {

// An FTP server program run for one test: its first line on standard output ends in the port it
// listens on ("PORT 4711", "listening 127.0.0.1:4711"). It is stopped with SIGTERM; its standard
// input closes too, for a server that waits on it.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args) {
        TProcessSetup setup;
        setup.Arguments = std::move(args);
        setup.Input = TChildStream::NewPipe();
        setup.Output = TChildStream::NewPipe();
        setup.Error = TChildStream::DevNull();
        TStartedProcess started;
        if (StartProcess(setup, started) != 0) return;
        Pid = started.Pid;
        Stdin = std::move(started.Input);
        std::string line;
        char c = 0;
        pollfd p{started.Output.Get(), POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1 &&
               ::read(started.Output.Get(), &c, 1) == 1) {
            line += c;
        }
        const std::size_t digits = line.find_last_of(": ");
        if (digits != std::string::npos) Port = std::atoi(line.c_str() + digits + 1);
    }
    ~ServerProcess() {
        Stdin.Reset();
        if (Pid > 0) {
            ::kill(Pid, SIGTERM);
            WaitForProcess(Pid);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port = 0;  // 0: it did not start

private:
    pid_t Pid = -1;
    TFileDescriptor Stdin;
};

// Debian's Python, which has pyftpdlib (another python3 may come first on PATH).
inline std::vector<std::string> PyFtpServerArgs(const std::string& root, const std::string& user,
                                                const std::string& password, const std::string& commandsFile = "") {
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(QX_TESTS_DIR) + "/collection/ftp_server.py",
        "--root", root, "--user", user, "--password", password};
    if (!commandsFile.empty()) args.insert(args.end(), {"--commands", commandsFile});
    return args;
}

}  // namespace qx::test
