#pragma once
// The one owner of a file descriptor: closed when the owner goes, handed on by move only.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qx {

class TFileDescriptor {
public:
    TFileDescriptor() = default;
    explicit TFileDescriptor(int fd) noexcept : Fd(fd) {}
    ~TFileDescriptor() { Reset(); }
    TFileDescriptor(TFileDescriptor&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.Fd, -1));
        return *this;
    }
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;

    int Get() const noexcept { return Fd; }
    bool Valid() const noexcept { return Fd >= 0; }
    explicit operator bool() const noexcept { return Valid(); }

    // Gives the descriptor up without closing it.
    int Release() noexcept { return std::exchange(Fd, -1); }
    // Closes the held descriptor (if any) and takes fd.
    void Reset(int fd = -1) noexcept {
        if (Fd >= 0 && Fd != fd) ::close(Fd);
        Fd = fd;
    }
    // Closes now and tells how it went: for a file that was written, a failed close can be the first
    // sign of lost data. 0, or the errno.
    int Close() noexcept {
        if (Fd < 0) return 0;
        const int result = ::close(std::exchange(Fd, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int Fd = -1;
};

}  // namespace qx
