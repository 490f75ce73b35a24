// Delivering one 256 MB queue file into a new destination file, the way the delivery thread does it
// (a pass of TQueueThread: open, decipher, inflate, append, fdatasync, archive), for each form of data
// file, against the programs a person would use for the same job in the same run: cat for a plain
// file and pigz -dz for a zlib one, each also followed by an fdatasync of its output, because the
// delivery makes its output durable before the queue file leaves the queue.
// Goals: plain <= 1.2 x cat; compressed <= 1.2 x pigz -dz; enciphered <= 1.3 x plain.
// Memory: the peak resident set of a process delivering a 256 MB and a 16 MB file (goal <= 16 MB
// each), against the same process delivering nothing.
//
// The data is logger-like text (compresses about 3:1). The files are made in a scratch directory
// (QX_BENCH_TMP or /tmp) and removed at the end; about 1 GB is needed while it runs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "platform/DateTime.h"
#include "proxylink/uQXCipher.h"
#include "queue/uQueue.h"
#include "queue/uQueueThread.h"
#include "sites/SiteListGlobal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t LargeSize = 256u << 20;
constexpr std::size_t SmallSize = 16u << 20;
constexpr const char* Key = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* Site = "Bench";

// The four forms, each in a queue directory of its own so that one pass delivers just that file.
struct Form {
    const char* Name;
    bool Compressed;
    bool Enciphered;
};
constexpr Form Forms[] = {{"plain", false, false},
                          {"enciphered", false, true},
                          {"zlib", true, false},
                          {"enciphered-zlib", true, true}};

std::string Scratch;

std::string QueueDir(const std::string& form, std::size_t size) {
    return Scratch + "/q-" + form + "-" + std::to_string(size >> 20) + "/";
}
std::string ArchiveDir(const std::string& form, std::size_t size) {
    return Scratch + "/a-" + form + "-" + std::to_string(size >> 20) + "/";
}
std::string FileName(bool compressed) {
    return qx::QueueItemName(Site, 1, compressed) + ".data";
}
std::string QueueFile(const Form& f, std::size_t size) {
    return QueueDir(f.Name, size) + FileName(f.Compressed);
}
std::string Output() {
    return Scratch + "/out/delivered.dat";
}

class Writer {
  public:
    explicit Writer(const std::string& path) : File(std::fopen(path.c_str(), "wb")) {
        if (File == nullptr) throw std::runtime_error("cannot create " + path);
    }
    ~Writer() { std::fclose(File); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void Put(const void* data, std::size_t n) {
        if (std::fwrite(data, 1, n, File) != n) throw std::runtime_error("write failed");
    }

  private:
    std::FILE* File;
};

// Writes the four forms of one payload of the given size at once, in 1 MB steps.
void MakeFiles(std::size_t size) {
    for (const Form& f : Forms) {
        fs::create_directories(QueueDir(f.Name, size));
        fs::create_directories(ArchiveDir(f.Name, size));
    }
    Writer plain(QueueFile(Forms[0], size)), enciphered(QueueFile(Forms[1], size)),
        zlib(QueueFile(Forms[2], size)), both(QueueFile(Forms[3], size));
    const qx::TSecret secret = qx::SecretOfKey(Key);
    qx::TBuiltHeader h1 = qx::BuildHeader(true, secret, 0x11111111),
                     h2 = qx::BuildHeader(true, secret, 0x22222222);
    const std::uint8_t proof[qx::ProofSize] = {0, 0, 0, 0};
    enciphered.Put(h1.Header.data(), h1.Header.size());
    enciphered.Put(proof, sizeof proof);
    both.Put(h2.Header.data(), h2.Header.size());
    both.Put(proof, sizeof proof);

    z_stream zip{};
    deflateInit(&zip, Z_DEFAULT_COMPRESSION);
    std::vector<std::uint8_t> chunk, work, packed(1u << 20);
    std::uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    std::size_t done = 0;
    unsigned second = 0;
    while (done < size) {
        chunk.clear();
        char line[96];
        while (chunk.size() < (1u << 20)) {
            const std::uint64_t r = next();
            ++second;
            const int n = std::snprintf(
                line, sizeof line, "2024-03-%02u %02u:%02u:%02u;ch%02u;%llu.%03u;%s\r\n",
                1 + second / 86400 % 28, second / 3600 % 24, second / 60 % 60, second % 60,
                static_cast<unsigned>(r % 16), static_cast<unsigned long long>(r >> 40) % 100000,
                static_cast<unsigned>(r >> 20) % 1000, (r & 0x300) ? "OK" : "ALARM");
            chunk.insert(chunk.end(), line, line + n);
        }
        chunk.resize(std::min(chunk.size(), size - done));
        done += chunk.size();
        plain.Put(chunk.data(), chunk.size());
        work = chunk;
        qx::XorKeystream(h1.Keystream, work.data(), work.size());
        enciphered.Put(work.data(), work.size());

        zip.next_in = chunk.data();
        zip.avail_in = static_cast<uInt>(chunk.size());
        const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
        int z;
        do {
            zip.next_out = packed.data();
            zip.avail_out = static_cast<uInt>(packed.size());
            z = deflate(&zip, flush);
            const std::size_t n = packed.size() - zip.avail_out;
            zlib.Put(packed.data(), n);
            qx::XorKeystream(h2.Keystream, packed.data(), n);
            both.Put(packed.data(), n);
        } while (zip.avail_out == 0 || (flush == Z_FINISH && z != Z_STREAM_END));
    }
    deflateEnd(&zip);
}

// Reads a file through, so that a run starts with it in the page cache: this machine pages out
// memory that has not been touched for a few seconds (DAMON), which would otherwise turn some runs
// into disk reads at random.
void Warm(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(1u << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// One delivery pass over the form's queue directory; the seconds it took, or -1 when the output is
// not what was queued.
double DeliverOnce(const Form& f, std::size_t size) {
    std::error_code ignored;
    fs::remove(Output(), ignored);
    ::sync();  // every run starts with no dirty pages of an earlier one
    Warm(QueueFile(f, size));
    qx::TSiteList sites;
    auto* site = new qx::TSiteEntry;
    site->Config.Name = Site;
    site->Config.Destination = Output();
    site->Config.Key = Key;
    sites.Add(site);
    qx::SiteList = &sites;
    double seconds = -1;
    {
        qx::TQueue queue;
        queue.SetQueuePath(QueueDir(f.Name, size));
        queue.SetArchivePath(ArchiveDir(f.Name, size));
        qx::TQueueThread thread(&queue);
        const qx::TDateTime now = qx::Now();
        thread.StartUp(now);
        const auto start = std::chrono::steady_clock::now();
        thread.Pass(now);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    qx::SiteList = nullptr;
    const std::string name = FileName(f.Compressed);
    if (fs::file_size(Output(), ignored) != size || !fs::exists(ArchiveDir(f.Name, size) + name)) return -1;
    fs::rename(ArchiveDir(f.Name, size) + name, QueueDir(f.Name, size) + name);  // ready for the next run
    return seconds;
}

// Runs argv with stdin from input and stdout into a new output file; then, when sync is asked for,
// makes the output durable as the delivery does. The seconds it took, or -1 on failure.
double RunPeer(std::vector<std::string> argv, const std::string& input, bool sync) {
    std::error_code ignored;
    fs::remove(Output(), ignored);
    ::sync();
    Warm(input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Output().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (sync) {
        const int fd = ::open(Output().c_str(), O_WRONLY);
        if (fd < 0 || ::fdatasync(fd) != 0) return -1;
        ::close(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(Output(), ignored) != LargeSize)
        return -1;
    return seconds;
}

void Timed(benchmark::State& state, const std::function<double()>& run) {
    for (auto _ : state) {
        const double seconds = run();
        if (seconds < 0) {
            state.SkipWithError("the output is not what was asked for");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(LargeSize));
}

void BM_DeliverPlain(benchmark::State& s) {
    Timed(s, [] { return DeliverOnce(Forms[0], LargeSize); });
}
void BM_DeliverEnciphered(benchmark::State& s) {
    Timed(s, [] { return DeliverOnce(Forms[1], LargeSize); });
}
void BM_DeliverZlib(benchmark::State& s) {
    Timed(s, [] { return DeliverOnce(Forms[2], LargeSize); });
}
void BM_DeliverEncipheredZlib(benchmark::State& s) {
    Timed(s, [] { return DeliverOnce(Forms[3], LargeSize); });
}
void BM_Cat(benchmark::State& s) {
    if (!qx::bench::RequirePeer(s, "cat")) return;
    Timed(s, [] { return RunPeer({"cat"}, QueueFile(Forms[0], LargeSize), false); });
}
void BM_CatSync(benchmark::State& s) {
    if (!qx::bench::RequirePeer(s, "cat")) return;
    Timed(s, [] { return RunPeer({"cat"}, QueueFile(Forms[0], LargeSize), true); });
}
void BM_PigzDz(benchmark::State& s) {
    if (!qx::bench::RequirePeer(s, "pigz")) return;
    Timed(s, [] { return RunPeer({"pigz", "-dz"}, QueueFile(Forms[2], LargeSize), false); });
}
void BM_PigzDzSync(benchmark::State& s) {
    if (!qx::bench::RequirePeer(s, "pigz")) return;
    Timed(s, [] { return RunPeer({"pigz", "-dz"}, QueueFile(Forms[2], LargeSize), true); });
}

#define QX_DELIVERY_BENCHMARK(name)     \
    BENCHMARK(name)                     \
        ->Unit(benchmark::kMillisecond) \
        ->UseManualTime()               \
        ->Iterations(1)                 \
        ->Repetitions(9)                \
        ->ReportAggregatesOnly(true)
QX_DELIVERY_BENCHMARK(BM_DeliverPlain);
QX_DELIVERY_BENCHMARK(BM_Cat);
QX_DELIVERY_BENCHMARK(BM_CatSync);
QX_DELIVERY_BENCHMARK(BM_DeliverEnciphered);
QX_DELIVERY_BENCHMARK(BM_DeliverZlib);
QX_DELIVERY_BENCHMARK(BM_PigzDz);
QX_DELIVERY_BENCHMARK(BM_PigzDzSync);
QX_DELIVERY_BENCHMARK(BM_DeliverEncipheredZlib);

// The high-water mark of this process's resident set in KB (VmHWM), or -1.
long PeakResidentKB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kb;
}

// The child's side of the memory measurement: one delivery pass, then its peak resident set into
// the report file; exit 0 when it delivered.
int DeliverInChild(const std::string& form, std::size_t size, const std::string& report) {
    bool delivered = false;
    for (const Form& f : Forms) {
        if (form == f.Name) delivered = DeliverOnce(f, size) >= 0;
    }
    if (form == "none") {
        // The same process with nothing to deliver: what the program needs before any data moves.
        qx::TSiteList sites;
        qx::SiteList = &sites;
        fs::create_directories(Scratch + "/q-none");
        qx::TQueue queue;
        queue.SetQueuePath(Scratch + "/q-none");
        queue.SetArchivePath(Scratch + "/a-none");
        qx::TQueueThread thread(&queue);
        thread.StartUp(qx::Now());
        thread.Pass(qx::Now());
        qx::SiteList = nullptr;
        delivered = true;
    }
    std::FILE* out = std::fopen(report.c_str(), "w");
    if (out == nullptr) return 3;
    std::fprintf(out, "%ld\n", PeakResidentKB());
    std::fclose(out);
    return delivered ? 0 : 1;
}

// Peak resident set in MB of a fresh process of this program delivering one file, or -1. Measured
// inside the child: a spawned child's ru_maxrss also counts the parent's pages from before the exec.
double PeakResidentMB(const std::string& form, std::size_t size) {
    std::string self = "/proc/self/exe", mode = "--deliver-in-child", sizeText = std::to_string(size);
    std::string report = Scratch + "/rss-" + form + "-" + sizeText;
    char* args[] = {self.data(),     mode.data(),   Scratch.data(), const_cast<char*>(form.c_str()),
                    sizeText.data(), report.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::FILE* in = std::fopen(report.c_str(), "r");
    long kb = -1;
    if (in == nullptr || std::fscanf(in, "%ld", &kb) != 1) kb = -1;
    if (in != nullptr) std::fclose(in);
    return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

void PrintMemory(const char* what, double mb, double idle) {
    std::printf("%-34s %8.1f MB   idle process %6.1f MB   ratio %.2f   (goal <= 16 MB: %s)\n", what, mb, idle,
                mb / idle, mb >= 0 && mb <= 16 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "--deliver-in-child") == 0) {
        Scratch = argv[2];
        return DeliverInChild(argv[3], std::stoull(argv[4]), argv[5]);
    }
    const char* base = std::getenv("QX_BENCH_TMP");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/qxbench-deliver-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    Scratch = pattern;
    int result = 0;
    try {
        fs::create_directories(Scratch + "/out");
        std::printf("Making the data files in %s ...\n", Scratch.c_str());
        std::fflush(stdout);
        MakeFiles(LargeSize);
        MakeFiles(SmallSize);
        std::printf("256 MB of text: zlib file %.1f MB\n",
                    static_cast<double>(fs::file_size(QueueFile(Forms[2], LargeSize))) / (1 << 20));

        // Repetitions of ours and of the peers take turns, so that a busy moment of the machine does
        // not fall on one side only. A flag given on the command line still wins.
        std::string interleave = "--benchmark_enable_random_interleaving=true";
        std::vector<char*> args(argv, argv + argc);
        args.insert(args.begin() + 1, interleave.data());
        args.push_back(nullptr);
        const auto seconds = qx::bench::RunBenchmarks(argc + 1, args.data());
        std::printf("\nOne 256 MB file into a new destination, median of 9 runs:\n");
        qx::bench::PrintRatio("deliver plain", seconds, "BM_DeliverPlain", "BM_Cat", "cat", "cat", 1.2);
        qx::bench::PrintRatio("deliver plain", seconds, "BM_DeliverPlain", "BM_CatSync", "cat + fdatasync", "cat",
                              1.2);
        qx::bench::PrintRatio("deliver zlib", seconds, "BM_DeliverZlib", "BM_PigzDz", "pigz -dz", "pigz", 1.2);
        qx::bench::PrintRatio("deliver zlib", seconds, "BM_DeliverZlib", "BM_PigzDzSync", "pigz -dz + fdatasync",
                              "pigz", 1.2);
        qx::bench::PrintRatio("deliver enciphered", seconds, "BM_DeliverEnciphered", "BM_DeliverPlain",
                              "deliver plain", "", 1.3);
        qx::bench::PrintRatio("deliver enciphered zlib", seconds, "BM_DeliverEncipheredZlib", "BM_DeliverZlib",
                              "deliver zlib", "", 1.3);

        std::printf("\nPeak resident set (VmHWM) of a process delivering one file:\n");
        const double idle = PeakResidentMB("none", 0);
        for (const Form& f : {Forms[0], Forms[1], Forms[3]}) {
            for (const std::size_t size : {LargeSize, SmallSize}) {
                const std::string what = std::string(f.Name) + " " + std::to_string(size >> 20) + " MB";
                PrintMemory(what.c_str(), PeakResidentMB(f.Name, size), idle);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_deliver: %s\n", e.what());
        result = 1;
    }
    std::error_code ignored;
    fs::remove_all(Scratch, ignored);
    return result;
}
