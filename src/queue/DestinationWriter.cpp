#include "queue/DestinationWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/Exceptions.h"
#include "platform/FileLock.h"
#include "queue/QueueFileInput.h"

namespace qx {
namespace {

// Plain data is copied by the kernel, this much per call: small enough that the disk is handed its
// writes as they come (larger steps left more for the fdatasync at the end to wait for).
constexpr std::size_t KernelCopySize = 1024 * 1024;
// Written data is handed to the disk in steps of this size while the file goes on, so that the
// fdatasync that ends the file has little left to wait for.
constexpr off_t WritebackStep = 1024 * 1024;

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

TDestinationWriter::TDestinationWriter(std::string path) : FilePath(std::move(path)) {}

TDestinationWriter::TDestinationWriter(std::string path, TFileDescriptor file)
    : FilePath(std::move(path)), File(std::move(file)) {}

TDestinationWriter::~TDestinationWriter() {
    {
        std::lock_guard<std::mutex> hold(Lock);
        Stopping = true;
    }
    Changed.notify_all();
    if (Writer.joinable()) Writer.join();
}

void TDestinationWriter::Open(bool existing) {
    const std::size_t slash = FilePath.rfind('/');
    if (slash == std::string::npos)
        throw Exception("The destination \"" + FilePath + "\" names no directory");
    if (slash > 0) std::filesystem::create_directories(FilePath.substr(0, slash));
    if (existing) {
        File.Reset(OpenLocked(FilePath, O_RDWR, FileShare::DenyWrite, "Cannot open file"));
        if (::lseek(File.Get(), 0, SEEK_END) < 0) RaiseFileError("Cannot open file", FilePath, errno);
    } else {
        File.Reset(
            OpenLocked(FilePath, O_RDWR | O_CREAT | O_EXCL, FileShare::Exclusive, "Cannot create file"));
    }
}

std::int64_t TDestinationWriter::BeginFile() {
    const off_t start = ::lseek(File.Get(), 0, SEEK_CUR);
    if (start < 0) RaiseFileError("Cannot write file", FilePath, errno);
    Reset();
    return start;
}

bool TDestinationWriter::Flush(bool here) {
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

void TDestinationWriter::Reset() {
    std::unique_lock<std::mutex> hold(Lock);
    Changed.wait(hold, [this] { return !Busy; });
    Filling.Clear();
    Failed = false;
    FailedAt = -1;
    WritebackFrom = -1;
}

std::size_t TDestinationWriter::CopyFrom(TQueueFileInput& input, int in, std::int64_t& offset,
                                         std::size_t count) {
    std::size_t copied = 0;
    while (copied < count) {
        const off_t at = ::lseek(File.Get(), 0, SEEK_CUR);
        const ssize_t n = input.CopyAt(in, offset, File.Get(), std::min(count - copied, KernelCopySize));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || at < 0) break;
        offset += n;
        copied += static_cast<std::size_t>(n);
        StartWriteback(at, static_cast<std::size_t>(n));
    }
    return copied;
}

std::int64_t TDestinationWriter::FailedPosition() {
    std::lock_guard<std::mutex> hold(Lock);
    return FailedAt;
}

bool TDestinationWriter::Sync() {
    return ::fdatasync(File.Get()) == 0;
}

void TDestinationWriter::CutBack(std::int64_t start) {
    Reset();
    if (::ftruncate(File.Get(), start) != 0 || ::lseek(File.Get(), start, SEEK_SET) < 0) {
        // The cut failed too; the status set for the failure tells the operator.
    }
    if (start == 0) {
        File.Reset();
        ::unlink(FilePath.c_str());
    }
}

void TDestinationWriter::DeleteIfEmpty() {
    if (File && ::lseek(File.Get(), 0, SEEK_END) == 0) {
        File.Reset();
        ::unlink(FilePath.c_str());
    }
}

void TDestinationWriter::Close() {
    File.Reset();
}

void TDestinationWriter::Run() {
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

// Writes the chunk at the file's position; false, with the position of the first block cut short,
// when the file system refused part of it.
bool TDestinationWriter::Write(Chunk& chunk, std::int64_t& failedAt) {
    const off_t start = ::lseek(File.Get(), 0, SEEK_CUR);
    const std::size_t done = WriteAll(File.Get(), chunk.Data.get(), chunk.Used);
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

// Hands the written data to the disk a step at a time (only a hint: the fdatasync at the end of the
// file is what makes it durable).
void TDestinationWriter::StartWriteback(off_t start, std::size_t written) {
    if (WritebackFrom < 0 || WritebackFrom > start) WritebackFrom = start;
    const off_t end = start + static_cast<off_t>(written);
    if (end - WritebackFrom < WritebackStep) return;
    ::sync_file_range(File.Get(), WritebackFrom, end - WritebackFrom, SYNC_FILE_RANGE_WRITE);
    WritebackFrom = end;
}

}  // namespace qx
