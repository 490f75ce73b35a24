#include "queue/uQueueThread.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/uLogHandler.h"
#include "logging/uUtility.h"
#include "platform/Exceptions.h"
#include "platform/FileLock.h"
#include "proxylink/uCipherObject.h"
#include "queue/uQueue.h"
#include "sites/SiteListGlobal.h"
#include "sites/uSiteLists.h"

namespace qx {
namespace {

constexpr std::size_t BlockSize = 8192;  // the unit of reading, deciphering and inflating
// Reads of compressed data: fewer system calls, same blocks.
constexpr std::size_t ReadAheadSize = 256 * 1024;
// Each of the two buffers of the destination; data that needs no inflating is read straight into it.
constexpr std::size_t WriteBehindSize = 1024 * 1024;
// Plain data is copied by the kernel, this much per call: small enough that the disk is handed its
// writes as they come (larger steps left more for the fdatasync at the end to wait for).
constexpr std::size_t KernelCopySize = 1024 * 1024;
// Written data is handed to the disk in steps of this size while the file goes on, so that the
// fdatasync that ends the file has little left to wait for.
constexpr off_t WritebackStep = 1024 * 1024;

// A log line must never stop delivery: a failed line after a good copy would otherwise leave the
// file queued, and the next pass would append it again.
void LogQueue(const std::string& name, bool isError, const std::string& device, std::int64_t size,
              const std::string& message) {
    try {
        LogEvent(name, isError, 'Q', device, size, message);
    } catch (...) {
    }
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

class FileCloser {
public:
    explicit FileCloser(int fd) : Fd(fd) {}
    ~FileCloser() {
        if (Fd >= 0) ::close(Fd);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    int Fd;
};

// Reads a queue file ahead in chunks of readAhead bytes and hands it out block by block, in place:
// the cipher deciphers a block where it lies.
class QueueFileReader {
public:
    QueueFileReader(int fd, std::size_t readAhead)
        : Fd(fd), Capacity(readAhead), Buffer(new char[readAhead]) {}
    // The next n (at most the read-ahead) bytes, fewer only at the end of the file; count is set to
    // how many.
    char* Next(std::size_t n, std::size_t& count, const std::string& path) {
        if (End - Pos < n) {
            // Keep the rest of the chunk, then fill up behind it.
            std::memmove(Buffer.get(), Buffer.get() + Pos, End - Pos);
            End -= Pos;
            Pos = 0;
            while (End < n) {
                const ssize_t got = ::read(Fd, Buffer.get() + End, Capacity - End);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) RaiseFileError("Cannot read file", path, errno);
                if (got == 0) break;
                End += static_cast<std::size_t>(got);
            }
        }
        count = std::min(n, End - Pos);
        char* block = Buffer.get() + Pos;
        Pos += count;
        return block;
    }

private:
    int Fd;
    std::size_t Capacity;
    std::unique_ptr<char[]> Buffer;
    std::size_t Pos = 0, End = 0;
};

// Reads n bytes at offset, fewer only at the end of the file.
std::size_t ReadAt(int fd, char* data, std::size_t n, std::int64_t offset, const std::string& path) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got =
            ::pread(fd, data + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) RaiseFileError("Cannot read file", path, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// How many bytes of data reached the file; fewer than size when the file system refused more.
std::size_t WriteAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        done += static_cast<std::size_t>(put);
    }
    return done;
}

}  // namespace

// The open destination file, with a write-behind buffer. A full buffer of a file that needs work
// (deciphering, inflating) is written on a thread of its own while the next one fills, so that the
// work goes on meanwhile; a buffer of plain data is written at once, as there is nothing to overlap.
// Only the writer touches the file while a write is under way; everything else waits for it first
// (Flush, Reset). The output of each block is marked with the read position of that block, so that
// a write that fails names the first block whose output did not reach the file in full, as if every
// block had been written on its own.
struct TQueueThread::Destination {
    struct Mark {
        std::size_t End;        // of the block's output in the buffer
        std::int64_t Position;  // read position in the queue file after that block
    };
    struct Chunk {
        std::unique_ptr<char[]> Data{new char[WriteBehindSize]};
        std::size_t Used = 0;
        std::vector<Mark> Marks;
        void Clear() {
            Used = 0;
            Marks.clear();
        }
    };

    std::string Path;
    int Fd = -1;

    ~Destination() {
        {
            std::lock_guard<std::mutex> hold(Lock);
            Stopping = true;
        }
        Changed.notify_all();
        if (Writer.joinable()) Writer.join();
        Close();
    }
    // Room for n more bytes at the end of the buffer, writing out a full buffer first (in the
    // background or here); nullptr when a write came back short. Free() may then offer more.
    char* Room(std::size_t n, bool background) {
        if (Free() < n && !Flush(!background)) return nullptr;
        return Filling.Data.get() + Filling.Used;
    }
    std::size_t Free() const { return WriteBehindSize - Filling.Used; }
    void Took(std::size_t n, std::int64_t position) {
        if (n == 0) return;
        Filling.Used += n;
        std::vector<Mark>& marks = Filling.Marks;
        if (!marks.empty() && marks.back().Position == position) marks.back().End = Filling.Used;
        else marks.push_back({Filling.Used, position});
    }
    // Writes out what has been filled: in the background, or here and now, after which the file is
    // idle. False when this or an earlier write came back short; FailedPosition then tells where.
    bool Flush(bool here) {
        std::unique_lock<std::mutex> hold(Lock);
        Changed.wait(hold, [this] { return !Busy; });
        if (Failed) {
            Filling.Clear();
            return false;
        }
        std::swap(Filling, Writing);
        Filling.Clear();
        if (!here && !Writer.joinable()) {
            try {
                Writer = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                here = true;  // no thread to be had: the same writes, one after the other
            }
        }
        if (here) {
            Failed = !Write(Writing, FailedAt);
            return !Failed;
        }
        Busy = true;
        Changed.notify_all();
        return true;
    }
    // Drops what has not been written; the next file starts afresh.
    void Reset() {
        std::unique_lock<std::mutex> hold(Lock);
        Changed.wait(hold, [this] { return !Busy; });
        Filling.Clear();
        Failed = false;
        FailedAt = -1;
        WritebackFrom = -1;
    }
    // Lets the kernel copy up to count bytes of the file in from offset to the end of the written
    // data, once the buffer has been written out (Flush here). Returns how many it copied and moves
    // offset on; it stops early where the file ends, or where the kernel cannot or will not copy (no
    // support for these files, a full disk): reads and writes then go on from there and meet the
    // failure, if it is one, as they would have without the kernel's help.
    std::size_t CopyFrom(int in, std::int64_t& offset, std::size_t count) {
        std::size_t copied = 0;
        while (copied < count) {
            const off_t at = ::lseek(Fd, 0, SEEK_CUR);
            loff_t from = static_cast<loff_t>(offset);
            const ssize_t n =
                ::copy_file_range(in, &from, Fd, nullptr, std::min(count - copied, KernelCopySize), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || at < 0) break;
            offset += n;
            copied += static_cast<std::size_t>(n);
            StartWriteback(at, static_cast<std::size_t>(n));
        }
        return copied;
    }
    std::int64_t FailedPosition() {
        std::lock_guard<std::mutex> hold(Lock);
        return FailedAt;
    }
    void Close() {
        if (Fd >= 0) ::close(Fd);
        Fd = -1;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> hold(Lock);
        for (;;) {
            Changed.wait(hold, [this] { return Busy || Stopping; });
            if (!Busy) return;
            hold.unlock();
            std::int64_t failedAt = -1;
            const bool written = Write(Writing, failedAt);
            hold.lock();
            if (!written) {
                Failed = true;
                FailedAt = failedAt;
            }
            Busy = false;
            Changed.notify_all();
        }
    }
    // Writes the chunk at the file's position; false, with the position of the first block cut
    // short, when the file system refused part of it.
    bool Write(Chunk& chunk, std::int64_t& failedAt) {
        const off_t start = ::lseek(Fd, 0, SEEK_CUR);
        const std::size_t done = WriteAll(Fd, chunk.Data.get(), chunk.Used);
        const bool complete = done == chunk.Used;
        if (!complete) {
            for (const Mark& m : chunk.Marks) {
                if (m.End > done) {
                    failedAt = m.Position;
                    break;
                }
            }
        } else if (done > 0 && start >= 0) {
            StartWriteback(start, done);
        }
        chunk.Clear();
        return complete;
    }
    // Hands the written data to the disk a step at a time (only a hint: the fdatasync at the end of
    // the file is what makes it durable).
    void StartWriteback(off_t start, std::size_t written) {
        if (WritebackFrom < 0 || WritebackFrom > start) WritebackFrom = start;
        const off_t end = start + static_cast<off_t>(written);
        if (end - WritebackFrom < WritebackStep) return;
        ::sync_file_range(Fd, WritebackFrom, end - WritebackFrom, SYNC_FILE_RANGE_WRITE);
        WritebackFrom = end;
    }

    Chunk Filling, Writing;
    std::thread Writer;
    std::mutex Lock;  // guards Busy, Stopping, Failed and FailedAt; Writing belongs to whoever writes
    std::condition_variable Changed;
    bool Busy = false;  // Writing is being written by the writer
    bool Stopping = false;
    bool Failed = false;
    std::int64_t FailedAt = -1;
    off_t WritebackFrom = -1;  // where the data not yet handed to the disk begins; whoever writes owns it
};

TQueueThread::TQueueThread(TQueue* queue) : TThread(true), Queue(queue) {
    if (queue == nullptr) throw Exception("Queue owner must not be nil!");
    std::lock_guard<std::recursive_mutex> list(queue->ListLock);
    QueuePath = queue->QueuePath();
    ArchivePath = queue->ArchivePath();
    ArchiveDays = queue->ArchiveDays;
    DeferTime = queue->DeferTime;
    DoubleLock = queue->DoubleLock;
}

TQueueThread::~TQueueThread() { TerminateAndWait(); }

void TQueueThread::NotifyFile(const std::string& fileName) {
    std::lock_guard<std::mutex> hold(NotifyLock);
    Notified.push_back(fileName);
}

void TQueueThread::Execute() {
    try {
        StartUp(Now());
    } catch (...) {
        // An unreadable queue directory: the passes still deliver what is notified.
    }
    while (!Terminated()) {
        bool delivered = false;
        try {
            delivered = Pass(Now());
        } catch (...) {
            // One bad pass must not end delivery; the next pass starts afresh.
        }
        // A pass serves one site: while sites keep getting delivered the next pass follows at once,
        // or thousands of sites with files would wait 50 ms each. Anything else waits the 50 ms, so
        // a site that fails at every pass cannot spin.
        if (delivered) continue;
        for (int i = 0; i < 5 && !Terminated(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TQueueThread::StartUp(TDateTime now) {
    NextPurge = now;
    PurgeArchive(now);
    ScanQueue();
}

void TQueueThread::ScanQueue() {
    FRegistry.Clear();
    if (SiteList != nullptr) SiteList->ResetPending();
    // A file a collector is still writing is delivered once it is committed, not half-written now.
    const std::set<std::string> writing = Queue->OpenItemNames();
    DIR* dir = ::opendir(QueuePath.c_str());
    if (dir == nullptr) RaiseFileError("Cannot read directory", QueuePath, errno);
    std::vector<std::string> names;
    std::vector<std::string> unfinished;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (writing.count(name) != 0) continue;
        if (IsTemporaryQueueName(name)) {
            unfinished.push_back(name);
        } else if (name.size() > 5 && name.ends_with(".data")) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    RemoveUnfinishedItems(unfinished);
    for (const std::string& name : names) {
        const std::int64_t size = GetFileSize(QueuePath + name);
        if (size < 0) continue;  // a directory, or gone
        std::string site;
        std::int64_t number = 0;
        ParseQueueName(name, site, number);
        if (site.empty() || number == 0) continue;
        FRegistry.FindOrAdd(site)->AddFile(name);
        // An empty file is not counted: a bytes delta of 0 would reset the site's byte count.
        if (size > 0 && SiteList != nullptr) SiteList->AddPending(site, 1, size);
    }
}

void TQueueThread::RemoveUnfinishedItems(const std::vector<std::string>& names) {
    // Cut off by a crash or a kill while being collected; the buffer still has the file, since it is
    // deleted there only after the item was complete.
    for (const std::string& name : names) {
        const std::string path = QueuePath + name;
        const std::int64_t size = GetFileSize(path);
        if (size < 0 || ::unlink(path.c_str()) != 0) continue;  // a directory, or gone meanwhile
        std::string site;
        std::int64_t number = 0;
        ParseQueueName(name.substr(1), site, number);
        LogQueue(site, false, path, size, "Removed unfinished queue file");
    }
}

void TQueueThread::TakeNewFiles() {
    std::lock_guard<std::mutex> hold(NotifyLock);
    for (const std::string& name : Notified) {
        std::string site;
        std::int64_t number = 0;
        ParseQueueName(name, site, number);
        if (site.empty()) continue;  // no site to deliver it to; it stays in the queue directory
        // A file both found by the start-up scan and notified, or notified twice, counts once.
        if (!FRegistry.FindOrAdd(site)->AddFile(name)) continue;
        const std::int64_t size = GetFileSize(QueuePath + name);
        if (size > 0 && SiteList != nullptr) SiteList->AddPending(site, 1, size);
    }
    Notified.clear();
}

void TQueueThread::PurgeArchive(TDateTime now) {
    if (now < NextPurge) return;
    // File times compare at two-second resolution.
    const std::time_t cutoff = UnixFromDateTime(now - ArchiveDays) & ~static_cast<std::time_t>(1);
    if (DIR* dir = ::opendir(ArchivePath.c_str())) {
        std::vector<std::string> expired;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat info {};
            if (::stat((ArchivePath + name).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
            if ((info.st_mtime & ~static_cast<std::time_t>(1)) <= cutoff) expired.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : expired) {
            const std::string path = ArchivePath + name;
            LogQueue("File:" + name, false, "", GetFileSize(path), "Removed from archive");
            ::unlink(path.c_str());  // a failure is tried again at the next purge
        }
    }
    NextPurge = now + 0.5;
}

std::string TQueueThread::ExpandDestination(const std::string& destinationTemplate, TDateTime when) {
    std::string text = destinationTemplate;
    for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%')) {
        if (at + 1 >= text.size()) {
            text.erase(at);
            break;
        }
        const char code = text[at + 1];
        std::string replacement;
        switch (code) {
            case 'D': case 'd': replacement = FormatDateTime("yyyymmdd", when); break;
            case 'T': case 't': replacement = FormatDateTime("hhnnss", when); break;
            case 'M': case 'm': replacement = FormatDateTime("yyyymm", when); break;
            case 'Y': case 'y': replacement = FormatDateTime("yyyy", when); break;
            case 'O': case 'o': replacement = FormatDateTime("mm", when); break;
            case 'A': case 'a': replacement = FormatDateTime("dd", when); break;
            case 'H': case 'h': replacement = FormatDateTime("hh", when); break;
            case 'I': case 'i': replacement = FormatDateTime("nn", when); break;
            case 'S': case 's': replacement = FormatDateTime("ss", when); break;
            default: replacement = std::string(1, code); break;
        }
        text.replace(at, 2, replacement);
    }
    return text;
}

void TQueueThread::SetStatus(const std::string& site, int status, TDateTime now) {
    if (SiteList == nullptr) return;
    SiteList->SetDeliveryStatus(site, static_cast<std::uint8_t>(status),
                                status != 0 ? now + DeferTime / 1440.0 : 0);
}

bool TQueueThread::Pass(TDateTime now) {
    TakeNewFiles();
    PurgeArchive(now);

    TQueueThreadEntry* chosen = nullptr;
    TSiteEntry site;
    TQueueThreadList::TCursor at;
    FRegistry.CursorAt(0, at);
    for (TQueueThreadEntry* entry = FRegistry.ItemAtCursor(at); entry != nullptr;
         entry = FRegistry.Next(at) ? FRegistry.ItemAtCursor(at) : nullptr) {
        site.Assign(nullptr);
        if (SiteList != nullptr) SiteList->CopySite(entry->SiteName, &site);
        if (site.DeliveryDeferredUntil > now) continue;
        if (site.Config.Name.empty() || site.Config.Destination.empty()) {
            LogQueue(entry->SiteName, true, "", 0, "Blank destination");
            SetStatus(entry->SiteName, static_cast<int>(DeliveryState::OutputError), now);
            continue;
        }
        chosen = entry;
        break;
    }
    if (chosen == nullptr) return false;

    DeliverSite(*chosen, site.Config.Key, ExpandDestination(site.Config.Destination, now), now);
    if (!chosen->Files.empty()) return false;
    if (SiteList != nullptr) SiteList->AddPending(chosen->SiteName, 0, 0);
    FRegistry.RemoveEntry(chosen);
    return true;
}

void TQueueThread::DeliverSite(TQueueThreadEntry& entry, const std::string& key, const std::string& path,
                               TDateTime now) {
    const std::string& siteName = entry.SiteName;
    const bool exists = Exists(path);
    if (exists && DoubleLock) {
        // The consumer has not taken the last output away yet.
        SetStatus(siteName, static_cast<int>(DeliveryState::OutputExists), now);
        return;
    }
    Destination destination;
    destination.Path = path;
    try {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) throw Exception("The destination \"" + path + "\" names no directory");
        if (slash > 0) std::filesystem::create_directories(path.substr(0, slash));
        if (exists) {
            destination.Fd = OpenLocked(path, O_RDWR, FileShare::DenyWrite, "Cannot open file");
            if (::lseek(destination.Fd, 0, SEEK_END) < 0) RaiseFileError("Cannot open file", path, errno);
        } else {
            destination.Fd =
                OpenLocked(path, O_RDWR | O_CREAT | O_EXCL, FileShare::Exclusive, "Cannot create file");
        }
        while (!entry.Files.empty()) {
            const std::string name = entry.Files.front();
            const std::int64_t size = GetFileSize(QueuePath + name);
            const int result = DeliverFile(name, destination, key);
            if (result == drCopied) {
                // Empty files were never counted (see ScanQueue and TakeNewFiles).
                if (size > 0 && SiteList != nullptr) SiteList->AddPending(siteName, -1, -size);
                SetStatus(siteName, 0, now);
                ArchiveQueueFile(name);
                entry.Files.erase(entry.Files.begin());
                continue;
            }
            if (result == drVanished) {
                entry.Files.erase(entry.Files.begin());
                continue;
            }
            DeliveryState status = DeliveryState::Error;
            switch (result) {
                case drWriteFail: status = DeliveryState::OutputFail; break;
                case drKeyFail: status = DeliveryState::KeyFail; break;
                case drInflateFail: case drTruncated: status = DeliveryState::ZlibError; break;
                default: break;
            }
            SetStatus(siteName, static_cast<int>(status), now);
            break;
        }
        // A destination made for files that had all vanished does not stay behind empty.
        if (!exists && destination.Fd >= 0 && ::lseek(destination.Fd, 0, SEEK_END) == 0) {
            destination.Close();
            ::unlink(path.c_str());
        }
        destination.Close();
    } catch (const std::exception&) {
        LogQueue(siteName, true, path, 0, "Destination file busy");
        SetStatus(siteName, static_cast<int>(DeliveryState::OutputUnavailable), now);
    }
}

int TQueueThread::DeliverFile(const std::string& name, Destination& destination, const std::string& key) {
    const bool compressed = name.find(".zlib") != std::string::npos;
    const std::string path = QueuePath + name;
    const off_t start = ::lseek(destination.Fd, 0, SEEK_CUR);
    if (start < 0) RaiseFileError("Cannot write file", destination.Path, errno);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return drVanished;
        RaiseFileError("Cannot open file", path, errno);
    }
    FileCloser closeQueueFile(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) RaiseFileError("Cannot open file", path, errno);
    const std::int64_t size = info.st_size;
    // Only compressed data is read ahead: other data is read block by block until the header has been
    // dealt with, and then straight into the destination's buffer (or copied by the kernel).
    QueueFileReader reader(fd, compressed ? ReadAheadSize : BlockSize);
    destination.Reset();

    // Reading in the delivery role: a header must prove the key, plain data passes unchanged.
    TCipherObject cipher;
    cipher.Responder = false;
    cipher.PlainAllowed = true;
    cipher.StrictProof = true;
    cipher.Key = key;

    z_stream zip{};
    bool streamEnded = false;
    int result = drCopied;
    if (compressed && inflateInit_(&zip, "1.0.4", static_cast<int>(sizeof zip)) != Z_OK) result = drInflateFail;

    std::int64_t position = 0;  // read position: the end of the block being worked on
    char plainBlock[BlockSize];
    // Inflates one block of plain bytes into the destination, 8192 bytes of output at a time.
    auto inflateBlock = [&](const char* data, std::size_t count) {
        if (streamEnded) return;
        zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zip.avail_in = static_cast<uInt>(count);
        do {
            char* room = destination.Room(BlockSize, true);
            if (room == nullptr) {
                result = drWriteFail;
                return;
            }
            zip.next_out = reinterpret_cast<Bytef*>(room);
            zip.avail_out = BlockSize;
            const int z = inflate(&zip, Z_NO_FLUSH);
            if (z == Z_STREAM_ERROR || z == Z_DATA_ERROR || z == Z_MEM_ERROR || z == Z_NEED_DICT) {
                result = drInflateFail;
                return;
            }
            destination.Took(BlockSize - zip.avail_out, position);
            if (z == Z_STREAM_END) {
                streamEnded = true;
                return;
            }
        } while (zip.avail_out == 0);
    };
    auto cipherFailed = [&] {
        const int status = cipher.Status();
        return status == 1 || status == 5 || status == 6;
    };
    // Moves the deciphered bytes on: straight into the destination, or through inflate.
    auto drain = [&] {
        while (result == drCopied) {
            if (compressed) {
                const std::size_t got = cipher.ReadPlain(plainBlock, BlockSize);
                if (got == 0) return;
                inflateBlock(plainBlock, got);
            } else {
                char* room = destination.Room(BlockSize, cipher.RecvState() != TCipherObject::rsPlain);
                if (room == nullptr) {
                    result = drWriteFail;
                    return;
                }
                const std::size_t got = cipher.ReadPlain(room, BlockSize);
                if (got == 0) return;
                destination.Took(got, position);
            }
        }
    };

    // Once the header is dealt with, data that needs no inflating goes from the queue file into the
    // destination with no copy on the way: plain data is copied by the kernel, enciphered data is
    // read straight into the write-behind buffer and deciphered there. Reads keep to the block grid
    // (the first may end a block that the kernel copied part of), so that a failed write is reported
    // at the same position as with one block at a time.
    auto deliverRest = [&](std::int64_t remaining) {
        const bool plain = cipher.ReceivesPlain();
        if (plain) {
            if (!destination.Flush(true)) {
                result = drWriteFail;
                return;
            }
            const std::size_t copied =
                destination.CopyFrom(fd, position, static_cast<std::size_t>(remaining));
            remaining -= static_cast<std::int64_t>(copied);
        }
        while (remaining > 0) {
            // Plain data is written at once; deciphering overlaps the write of the buffer before.
            char* room = destination.Room(BlockSize, !plain);
            if (room == nullptr) {
                result = drWriteFail;
                return;
            }
            const std::size_t toBlockEnd = BlockSize - static_cast<std::size_t>(position % BlockSize);
            const std::size_t wholeBlocks = (destination.Free() - toBlockEnd) / BlockSize * BlockSize;
            const std::size_t wanted = static_cast<std::size_t>(
                std::min<std::int64_t>(remaining, static_cast<std::int64_t>(toBlockEnd + wholeBlocks)));
            const std::size_t got = ReadAt(fd, room, wanted, position, path);
            cipher.DecodeInPlace(reinterpret_cast<std::uint8_t*>(room), got);
            for (std::size_t at = 0; at < got;) {
                const std::size_t piece =
                    std::min(got - at, BlockSize - static_cast<std::size_t>(position % BlockSize));
                at += piece;
                position += static_cast<std::int64_t>(piece);
                destination.Took(piece, position);
            }
            remaining = got < wanted ? 0 : remaining - static_cast<std::int64_t>(got);
        }
    };

    for (std::int64_t remaining = size; remaining > 0 && result == drCopied;) {
        if (!compressed && cipher.DataFlowing()) {
            deliverRest(remaining);
            break;
        }
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::int64_t>(remaining, BlockSize));
        std::size_t n = 0;
        std::uint8_t* block = reinterpret_cast<std::uint8_t*>(reader.Next(wanted, n, path));
        position += static_cast<std::int64_t>(n);
        remaining = n < wanted ? 0 : remaining - static_cast<std::int64_t>(n);
        if (cipher.DecodeInPlace(block, n)) {
            // Compressed data after the header: inflated from where it was read and deciphered.
            inflateBlock(reinterpret_cast<char*>(block), n);
            continue;
        }
        for (std::size_t fed = 0; fed < n && result == drCopied;) {
            const std::size_t took = cipher.Decode(block + fed, n - fed);
            fed += took;
            if (cipherFailed()) result = drKeyFail;
            drain();
            if (took == 0) break;
        }
    }
    if (result == drCopied) {
        cipher.Finish();  // a short file without a header is plain data
        if (cipherFailed()) result = drKeyFail;
        drain();
    }
    if (compressed) {
        inflateEnd(&zip);
        if (result == drCopied && !streamEnded) result = drTruncated;
    }
    // What is still buffered goes out even when the file failed: a write failure in a block before
    // the failing one is what the log and the status must report, as if nothing had been buffered.
    if (!destination.Flush(true)) result = drWriteFail;
    // The data is on disk before the queue file may leave the queue.
    if (result == drCopied && ::fdatasync(destination.Fd) != 0) result = drWriteFail;

    if (result != drCopied) {
        const std::int64_t failedAt = result == drWriteFail && destination.FailedPosition() >= 0
                                          ? destination.FailedPosition()
                                          : position;
        LogQueue("File:" + name, true, destination.Path, size,
                 "Failed@" + std::to_string(failedAt) + " Reason=" + std::to_string(result));
        destination.Reset();
        if (::ftruncate(destination.Fd, start) != 0 || ::lseek(destination.Fd, start, SEEK_SET) < 0) {
            // The cut failed too; the status set for this result tells the operator.
        }
        if (start == 0) {
            destination.Close();
            ::unlink(destination.Path.c_str());
        }
        return result;
    }
    LogQueue("File:" + name, false, destination.Path, size, "Copied");
    return drCopied;
}

void TQueueThread::ArchiveQueueFile(const std::string& name) {
    const std::string from = QueuePath + name, to = ArchivePath + name;
    // Never over an archived file of the same name: then the delivered queue file is deleted.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EXDEV) {
        // Queue and archive on different file systems: copy under a working name and rename that into
        // place, so that a copy cut short (a full disk, a kill) never stands as an archived file.
        const std::string part = to + ".part";
        std::error_code error;
        if (!std::filesystem::copy_file(from, part, std::filesystem::copy_options::overwrite_existing, error) ||
            ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            ::unlink(part.c_str());
    }
    ::unlink(from.c_str());
}

}  // namespace qx
