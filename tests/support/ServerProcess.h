#pragma once
// Peer programs run for one test: a server whose first line on standard output names its port, and
// the command line of pyftpdlib as tests/collection/ftp_server.py runs it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qx::test {

// An FTP server program run for one test: its first line on standard output ends in the port it
// listens on ("PORT 4711", "listening 127.0.0.1:4711"). It is stopped with SIGTERM; its standard
// input closes too, for a server that waits on it.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        Stdin = input[1];
        std::string line;
        char c = 0;
        pollfd p{output[0], POLLIN, 0};
        while (Pid > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1 &&
               ::read(output[0], &c, 1) == 1) {
            line += c;
        }
        ::close(output[0]);
        const std::size_t digits = line.find_last_of(": ");
        if (digits != std::string::npos) Port = std::atoi(line.c_str() + digits + 1);
    }
    ~ServerProcess() {
        if (Stdin >= 0) ::close(Stdin);
        if (Pid > 0) {
            ::kill(Pid, SIGTERM);
            ::waitpid(Pid, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port = 0;  // 0: it did not start

private:
    pid_t Pid = -1;
    int Stdin = -1;
};

// Debian's Python, which has pyftpdlib (another python3 may come first on PATH).
inline std::vector<std::string> PyFtpServerArgs(const std::string& root, const std::string& user,
                                                const std::string& password, const std::string& commandsFile = "") {
    std::vector<std::string> args = {
        "/usr/bin/python3",
        std::string(QX_TESTS_DIR) + "/collection/ftp_server.py",
        "--root", root, "--user", user, "--password", password};
    if (!commandsFile.empty()) args.insert(args.end(), {"--commands", commandsFile});
    return args;
}

}  // namespace qx::test
