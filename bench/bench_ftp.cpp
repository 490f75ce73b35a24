// One 256 MB data file collected from a local pyftpdlib server by the FTP collector into the queue,
// against curl fetching the same file from the same server into a file. Goal: at most 1.05 x curl.
// The collector also flushes the file to stable storage before the buffer may delete it, which curl
// does not, so curl followed by fdatasync of its output is shown as well. Peak resident memory of a
// process that does one collection (goal: at most 32 MB) is measured in a child with wait4.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "collection/uCollectors.h"
#include "collection/uFTPThread.h"
#include "platform/MainThread.h"
#include "queue/QueueGlobal.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"

extern char** environ;

namespace {

constexpr std::size_t FileSize = 256u << 20;
constexpr const char* User = "bench";
constexpr const char* Password = "bench";
constexpr const char* RemoteName = "big.dat";
constexpr const char* Site = "Bench";

// Runs argv to its end; the exit status, and the child's peak resident set in KiB.
int Run(std::vector<std::string> args, long* maxRssKiB = nullptr, bool quiet = true) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (maxRssKiB != nullptr) *maxRssKiB = usage.ru_maxrss;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// pyftpdlib serving root, started with the tests' launcher.
class Server {
public:
    explicit Server(const std::string& root) {
        const std::string script = std::string(QX_BENCH_DIR) + "/../tests/collection/ftp_server.py";
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"/usr/bin/python3", script, "--root",     root,
                                         "--user",           User,   "--password", Password};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&Pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("python3");
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        Stdin = input[1];
        std::string line;
        char c = 0;
        while (line.find('\n') == std::string::npos && ::read(output[0], &c, 1) == 1) line += c;
        ::close(output[0]);
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("pyftpdlib did not start");
        Port = std::stoi(line.substr(5));
    }
    ~Server() {
        ::close(Stdin);
        ::kill(Pid, SIGTERM);
        ::waitpid(Pid, nullptr, 0);
    }
    int Port = 0;

private:
    pid_t Pid = -1;
    int Stdin = -1;
};

struct Setup {
    std::string Dir;  // with a trailing "/"
    std::unique_ptr<Server> Ftp;
    std::string Self;

    std::string Master() const { return Dir + "master.bin"; }
    std::string Root() const { return Dir + "root/"; }
    std::string QueueDir() const { return Dir + "queue/"; }
    // The buffer gets its file back: a hard link, since each collection deletes it.
    void PutFile() const {
        std::filesystem::remove(Root() + RemoteName);
        std::filesystem::create_hard_link(Master(), Root() + RemoteName);
    }
    void EmptyQueue() const {
        for (const auto& e : std::filesystem::directory_iterator(QueueDir()))
            std::filesystem::remove(e.path());
    }
};

Setup* Bench = nullptr;

// One collection in this process: the controller's part, then the thread. Whether it succeeded.
bool CollectOnce(int port, const std::string& queueDir) {
    qx::TSiteList sites;
    qx::TQueue queue;
    queue.SetQueuePath(queueDir);
    {
        qx::TWriteLock lock(sites.Sync);
        auto* entry = new qx::TSiteEntry;
        entry->Config.Name = Site;
        entry->Config.Device = "127.0.0.1";
        entry->Config.Port = static_cast<std::uint16_t>(port);
        entry->Config.User = User;
        entry->Config.Password = Password;
        entry->Pending = true;
        sites.Add(entry);
    }
    qx::SiteList = &sites;
    qx::Queue = &queue;
    qx::FTPPassive = true;  // as curl does
    bool collected = false;
    {
        qx::TFTPThread thread(Site, "127.0.0.1", port);
        thread.Resume();
        thread.WaitFor();
        collected = thread.StatusText() == "FTP disconnecting";
        qx::TReadLock lock(sites.Sync);
        collected = collected && !sites.FindSite(Site)->Pending;
    }
    qx::SiteList = nullptr;
    qx::Queue = nullptr;
    return collected;
}

std::string CurlUrl() {
    return "ftp://" + std::string(User) + ":" + Password + "@127.0.0.1:" + std::to_string(Bench->Ftp->Port) +
           "/" + RemoteName;
}

void BM_Collector(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Bench->PutFile();
        Bench->EmptyQueue();
        state.ResumeTiming();
        if (!CollectOnce(Bench->Ftp->Port, Bench->QueueDir())) state.SkipWithError("collection failed");
        state.PauseTiming();
        std::uintmax_t queued = 0;
        for (const auto& e : std::filesystem::directory_iterator(Bench->QueueDir())) queued += e.file_size();
        if (queued != FileSize) state.SkipWithError("queued size differs");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}

void CurlOnce(benchmark::State& state, bool sync) {
    const std::string out = Bench->Dir + "curl.out";
    if (!qx::bench::RequirePeer(state, "/usr/bin/curl")) return;
    for (auto _ : state) {
        state.PauseTiming();
        Bench->PutFile();
        std::filesystem::remove(out);
        state.ResumeTiming();
        if (Run({"/usr/bin/curl", "-s", "-S", "-o", out, CurlUrl()}) != 0) state.SkipWithError("curl failed");
        if (sync) {
            const int fd = ::open(out.c_str(), O_WRONLY);
            if (fd < 0 || ::fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
            if (fd >= 0) ::close(fd);
        }
        state.PauseTiming();
        if (std::filesystem::file_size(out) != FileSize) state.SkipWithError("curl size differs");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FileSize));
}

void BM_Curl(benchmark::State& state) {
    CurlOnce(state, false);
}
void BM_CurlThenFdatasync(benchmark::State& state) {
    CurlOnce(state, true);
}

BENCHMARK(BM_Collector)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);
BENCHMARK(BM_CurlThenFdatasync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);

void WriteMaster(const std::string& path) {
    // Incompressible, so that nothing on the way can take a shortcut.
    std::vector<std::uint64_t> block((1u << 20) / sizeof(std::uint64_t));
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t written = 0; written < FileSize; written += block.size() * sizeof block[0]) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        if (::write(fd, block.data(), block.size() * sizeof block[0]) < 0) throw std::runtime_error("write");
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    qx::SetMainThread();
    // The child of the memory measurement: one collection and nothing else.
    if (argc == 4 && std::strcmp(argv[1], "--collect-once") == 0) {
        return CollectOnce(std::atoi(argv[2]), argv[3]) ? 0 : 1;
    }

    char pattern[] = "/tmp/qxbench-ftp-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    Setup setup;
    setup.Dir = std::string(pattern) + "/";
    setup.Self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::filesystem::create_directories(setup.Root());
    std::filesystem::create_directories(setup.QueueDir());
    WriteMaster(setup.Master());
    setup.Ftp = std::make_unique<Server>(setup.Root());
    Bench = &setup;

    // Runs of the three interleaved, so that load from elsewhere on the machine and the kernel's
    // writeback of earlier runs fall on all of them alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave.data());
    const std::map<std::string, double> seconds =
        qx::bench::RunBenchmarks(static_cast<int>(args.size()), args.data());

    // Peak memory: a fresh process for each, so that nothing of this one is counted.
    long collectorKiB = 0;
    long curlKiB = 0;
    setup.PutFile();
    setup.EmptyQueue();
    const int collected =
        Run({setup.Self, "--collect-once", std::to_string(setup.Ftp->Port), setup.QueueDir()}, &collectorKiB);
    setup.PutFile();
    const bool haveCurl = qx::bench::Installed("/usr/bin/curl");
    const int fetched = !haveCurl ? -1 : Run({"/usr/bin/curl", "-s", "-S", "-o", setup.Dir + "curl.out", CurlUrl()}, &curlKiB);

    std::printf("\n");
    qx::bench::PrintRatio("256 MB by FTP: collector", seconds, "BM_Collector", "BM_Curl", "curl", "/usr/bin/curl",
                          1.05);
    qx::bench::PrintRatio("256 MB by FTP: collector", seconds, "BM_Collector", "BM_CurlThenFdatasync",
                          "curl + fdatasync", "/usr/bin/curl");
    std::printf("peak resident memory: collector %.1f MB%s (goal <= 32 MB: %s), curl %.1f MB%s\n",
                collectorKiB / 1024.0, collected == 0 ? "" : " [collection FAILED]",
                collected == 0 && collectorKiB <= 32 * 1024 ? "met" : "NOT MET", curlKiB / 1024.0,
                fetched == 0 ? "" : haveCurl ? " [curl FAILED]" : " [curl not installed]");

    Bench = nullptr;
    setup.Ftp.reset();
    std::filesystem::remove_all(setup.Dir);
    return 0;
}
