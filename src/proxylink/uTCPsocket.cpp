/*
 * Implements the non-blocking TCP endpoint in three layers: a growable byte buffer, one-shot
 * kernel reads and writes into it, and a socket state machine that Poll advances. Open and Close
 * only set requests. Poll carries them out first, then acts by state: it accepts a client,
 * completes a connect, or moves at most one block each way between the kernel and the two buffers.
 * Ready and WantedEvents connect the owner's poll() to the Readable and Writable flags that
 * PollConnected uses. Failures go through CheckError, which reports them and requests a close that
 * a later Poll performs.
 */
#include "proxylink/uTCPsocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "collection/uKeepAlive.h"
#include "platform/Network.h"
#include "platform/TcpSocket.h"

namespace qx {

TElasticBuffer::TElasticBuffer(std::size_t step, std::size_t maximum, std::size_t initial)
    : Block(std::make_unique<std::uint8_t[]>(initial)), Step(step), Maximum(maximum), Size(initial) {}

// Adds whole Steps until needed fits. With Size 10, Step 8, Maximum 20 and needed 19, size goes
// 10, 18, 26 and is then refused for passing Maximum. The socket's buffers have Size, Step and
// Maximum all equal, so they never grow.
bool TElasticBuffer::Grow(std::size_t needed) {
    std::size_t size = Size;
    while (size < needed) {
        if (Step == 0 || (Maximum != 0 && size >= Maximum)) return false;
        size += Step;
    }
    if (Maximum != 0 && size > Maximum) return false;
    auto block = std::make_unique<std::uint8_t[]>(size);
    // Only the live bytes are copied, so the new block starts compacted at Start 0.
    std::memcpy(block.get(), Block.get() + Start, Used);
    Block = std::move(block);
    Start = 0;
    Size = size;
    return true;
}

std::size_t TElasticBuffer::Append(const void* data, std::size_t n) {
    if (n == 0) return 0;
    // Nothing is copied unless all n bytes fit, so a caller never has to track a partial append.
    if (Used + n > Size && !Grow(Used + n)) return 0;
    // Space compacts the data to the front, so the room behind Used is one contiguous piece.
    const std::span<std::uint8_t> room = Space();
    std::memcpy(room.data(), data, n);
    Used += n;
    return n;
}

std::size_t TElasticBuffer::Take(void* destination, std::size_t n) {
    n = std::min(n, Used);
    if (n == 0) return 0;
    std::memcpy(destination, Block.get() + Start, n);
    Consume(n);
    return n;
}

void TElasticBuffer::Consume(std::size_t n) {
    n = std::min(n, Used);
    Used -= n;
    // An emptied buffer snaps back to Start 0, so the next Space needs no memmove.
    Start = Used == 0 ? 0 : Start + n;
}

std::span<std::uint8_t> TElasticBuffer::Space() {
    if (Start > 0) {
        // All the free room in one piece, so that a read can fill it.
        std::memmove(Block.get(), Block.get() + Start, Used);
        Start = 0;
    }
    return {Block.get() + Used, Size - Used};
}

TTCPSocketBuffer::TResult TTCPSocketBuffer::StartRead(TElasticBuffer& into) {
    Transferred = 0;
    Pending = false;
    const std::span<std::uint8_t> room = into.Space();
    const std::size_t wanted = std::min(room.size(), BlockSize);
    // Either side can be zero: a full buffer, or a zero BlockSize. No read is tried then.
    if (wanted == 0) return NotReady;
    const long got = ReceiveSome(Handle, room.data(), wanted);
    // ReceiveSome reports failures as a negated errno, which is why Error stores -got.
    if (got == -EAGAIN) return NotReady;
    if (got < 0) {
        Error = static_cast<int>(-got);
        return Failed;
    }
    // A read of zero bytes is taken as the peer ending its stream, not as a failure.
    if (got == 0) return PeerEnded;
    into.Commit(static_cast<std::size_t>(got));
    Transferred = static_cast<std::size_t>(got);
    // A read that filled its whole request may have left more in the kernel, so the caller retries
    // without waiting for poll(). With 16384 wanted, getting 16384 sets Pending and getting 1000
    // does not.
    Pending = Transferred == wanted;
    return Done;
}

TTCPSocketBuffer::TResult TTCPSocketBuffer::StartWrite(TElasticBuffer& from, std::size_t limit) {
    Transferred = 0;
    Pending = false;
    const std::span<std::uint8_t> data = from.Data();
    // limit is SendChunk, the kernel send buffer size, so one write tries no more than the kernel
    // can queue.
    const std::size_t n = std::min({data.size(), limit, BlockSize});
    if (n == 0) return NotReady;
    const long sent = SendSome(Handle, data.data(), n);
    if (sent == -EAGAIN) return NotReady;
    if (sent < 0) {
        Error = static_cast<int>(-sent);
        return Failed;
    }
    // Only what the kernel took is consumed; the remainder of a partial send stays at the front
    // for the next call.
    from.Consume(static_cast<std::size_t>(sent));
    Transferred = static_cast<std::size_t>(sent);
    Pending = Transferred == n;
    return Done;
}

TTCPSocket::TTCPSocket() {
    TargetAddress.s_addr = 0;
}

TTCPSocket::~TTCPSocket() {
    CloseHandle();
}

void TTCPSocket::SetAddress(const std::string& text) {
    FAddressText = text;
    const std::optional<in_addr> address = ParseDottedIPv4(text);
    TargetAddress.s_addr = address ? address->s_addr : 0;
}

void TTCPSocket::SetPort(const std::string& text) {
    FPortText = text;
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The port changes only when the whole text is a number up to 65535. Texts such as "80x" or
    // "70000" keep the old port.
    if (error == std::errc() && end == text.data() + text.size() && port <= 65535) {
        TargetPort = static_cast<std::uint16_t>(port);
    }
}

void TTCPSocket::SetSubnet(const std::string& text) {
    FMaskText = text;
    const std::optional<in_addr> mask = ParseDottedIPv4(text);
    Mask = mask ? mask->s_addr : 0;
}

bool TTCPSocket::Connected() const {
    std::lock_guard<std::mutex> lock(Lock);
    return FConnected;
}

std::size_t TTCPSocket::SendFree() const {
    std::lock_guard<std::mutex> lock(Lock);
    return SendBuf.Free();
}

std::size_t TTCPSocket::ReadBlockSize() const {
    // Without a read block (not connected) the answer is the largest int32, which no receive
    // buffer reaches.
    return ReadBlock ? TTCPSocketBuffer::BlockSize : std::numeric_limits<std::int32_t>::max();
}

std::size_t TTCPSocket::Receive(void* buffer, std::size_t n) {
    std::lock_guard<std::mutex> lock(Lock);
    return ReceiveBuf.Take(buffer, n);
}

std::size_t TTCPSocket::Send(const void* buffer, std::size_t n) {
    std::lock_guard<std::mutex> lock(Lock);
    return SendBuf.Append(buffer, n);
}

void TTCPSocket::SetState(TState state) {
    FState = state;
    if (state == tsClosed) {
        // The block objects copy Fd when built. They are made at tsConnected, after
        // BecomeConnected has stored the final descriptor, and dropped at close.
        ReadBlock.reset();
        WriteBlock.reset();
    } else if (state == tsConnected && !ReadBlock) {
        ReadBlock = std::make_unique<TTCPSocketBuffer>(Fd);
        WriteBlock = std::make_unique<TTCPSocketBuffer>(Fd);
    }
    // The event fires after the blocks exist, so a handler may already send or receive.
    if (OnState) OnState(this, state);
}

void TTCPSocket::CheckError(int code) {
    // Would-block and in-progress codes are normal on a non-blocking socket and are not treated as
    // failures.
    if (code == 0 || code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS) return;
    FLastError = code;
    if (OnError) OnError(this, code);
    // Only a request is set here; the handle is closed by the next Poll through DoClose.
    Close();
}

void TTCPSocket::CloseHandle() {
    if (Fd >= 0) ::close(Fd);  // no linger: the kernel sends what is left without holding us
    Fd = -1;
}

bool TTCPSocket::Poll() {
    // An Open that arrives while the socket is not closed stays pending until a later Poll finds
    // it closed.
    if (OpenRequest && FState == tsClosed) return DoOpen();
    if (CloseRequest) return DoClose();
    switch (FState) {
        case tsListening:
            return PollListening();
        case tsConnecting:
            return PollConnecting();
        case tsConnected:
            return PollConnected();
        default:
            return false;
    }
}

// Each failure returns true right after CheckError or OnError. The queued close then runs on the
// next Poll, and the remaining steps are skipped.
bool TTCPSocket::DoOpen() {
    OpenRequest = false;
    BeginStream();
    SetState(tsCreating);
    if (Fd < 0) {
        const int fd = NewTcpSocket();
        if (fd < 0) {
            CheckError(-fd);
            return true;
        }
        Fd = fd;
    }
    // In listen mode the address is not looked up; the parsed value from SetAddress filters
    // clients.
    if (!FAddressText.empty() && !ListenMode) {
        // A host name is looked up; a dotted address is taken as it stands.
        const std::optional<in_addr> address = LookupIPv4(FAddressText);
        if (!address) {
            FLastError = ErrHostNotFound;
            if (OnError) OnError(this, ErrHostNotFound);
            Close();
            return true;
        }
        TargetAddress = *address;
    }
    SetState(tsResolving);
    if (ListenMode) {
        const int bound = ListenOnPort(Fd, TargetPort, 1);
        if (bound != 0) {
            CheckError(bound);
            return true;
        }
        SetState(tsListening);
        ApplyOptions();
        return true;
    }
    SetState(tsConnecting);
    ApplyOptions();
    ConnectDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ConnectTimeoutMs);
    // The deadline is set before the connect starts, and PollConnecting measures against it.
    const int started = StartConnect(Fd, TargetAddress, TargetPort);
    // A connect that finishes at once goes straight to connected, skipping the polling phase.
    if (started == 0) {
        sockaddr_in peer{};
        PeerAddress(Fd, peer);
        BecomeConnected(Fd, peer);
    } else {
        CheckError(started);
    }
    return true;
}

void TTCPSocket::BeginStream() {
    {
        std::lock_guard<std::mutex> lock(Lock);
        ReceiveBuf.Clear();
        SendBuf.Clear();
    }
    FReadEnded = false;
    FHungUp = false;
    PendingError = 0;
    FWriteShut = false;
    ShutdownRequest = false;
}

bool TTCPSocket::DoClose() {
    CloseRequest = false;
    {
        std::lock_guard<std::mutex> lock(Lock);
        FConnected = false;
    }
    // Observers see tsClosing then tsClosed. The second CloseHandle does nothing once Fd is -1.
    if (FState != tsClosed) {
        if (Fd >= 0) {
            SetState(tsClosing);
            CloseHandle();
        }
        SetState(tsClosed);
    }
    CloseHandle();
    Readable = Writable = false;
    return true;
}

void TTCPSocket::ApplyOptions() {
    SetKeepAlive(Fd, KeepAliveTimeMs, KeepAliveIntervalMs);
    const std::size_t kernel = SendBufferSize(Fd);
    // The kernel's send buffer size caps each write; 2048 is used when it reports 0.
    SendChunk = kernel > 0 ? kernel : 2048;
}

void TTCPSocket::BecomeConnected(int fd, const sockaddr_in& peer) {
    Fd = fd;
    FPeerAddressText = DottedIPv4(peer.sin_addr);
    FPeerPortText = std::to_string(ntohs(peer.sin_port));
    {
        std::lock_guard<std::mutex> lock(Lock);
        FConnected = true;
    }
    Readable = Writable = true;
    SetState(tsConnected);
}

bool TTCPSocket::PollListening() {
    sockaddr_in peer{};
    const int fd = AcceptConnection(Fd, peer);
    if (fd == -EAGAIN) return false;
    if (fd < 0) return false;  // the listener goes on; the next client may fare better
    SetState(tsConnecting);
    if (((peer.sin_addr.s_addr ^ TargetAddress.s_addr) & Mask) != 0) {
        ::close(fd);
        SetState(tsListening);
        return true;
    }
    // The listening handle is closed and the client's descriptor takes its place, so at most one
    // client is served.
    CloseHandle();
    BeginStream();  // a new client starts with nothing of the last one
    BecomeConnected(fd, peer);
    return true;
}

bool TTCPSocket::PollConnecting() {
    const int outcome = ConnectOutcome(Fd);
    // Until the deadline, a connect still in progress is not counted as work done; after it, it
    // fails with ETIMEDOUT.
    if (outcome == EINPROGRESS) {
        if (std::chrono::steady_clock::now() < ConnectDeadline) return false;
        CheckError(ETIMEDOUT);
        return true;
    }
    if (outcome != 0) {
        CheckError(outcome);
        return true;
    }
    sockaddr_in peer{};
    const int known = PeerAddress(Fd, peer);
    if (known != 0) {
        CheckError(known);
        return true;
    }
    BecomeConnected(Fd, peer);
    return true;
}

bool TTCPSocket::PollConnected() {
    bool done = false;
    // Takes the error that Ready found through POLLERR, so it is reported once.
    int error = std::exchange(PendingError, 0);
    if (error == 0) {
        // The owner's events run outside the lock: they may call back into this socket.
        std::lock_guard<std::mutex> lock(Lock);
        // Readable stays true only while a read filled its block; otherwise the socket waits for
        // POLLIN.
        if (Readable && !FReadEnded && ReceiveBuf.Free() > 0) {
            switch (ReadBlock->StartRead(ReceiveBuf)) {
                case TTCPSocketBuffer::Done:
                    done = true;
                    Readable = ReadBlock->Pending;
                    break;
                case TTCPSocketBuffer::PeerEnded:
                    done = true;
                    FReadEnded = true;
                    break;
                case TTCPSocketBuffer::Failed:
                    error = ReadBlock->Error;
                    break;
                case TTCPSocketBuffer::NotReady:
                    Readable = false;
                    break;
            }
        }
        // A failed read skips the write, so only one error is reported per Poll.
        if (error == 0 && Writable && FConnected && SendBuf.Count() > 0) {
            switch (WriteBlock->StartWrite(SendBuf, SendChunk)) {
                case TTCPSocketBuffer::Done:
                    done = true;
                    Writable = WriteBlock->Pending;
                    break;
                case TTCPSocketBuffer::Failed:
                    error = WriteBlock->Error;
                    break;
                default:
                    Writable = false;
                    break;
            }
        }
        // The send half is shut only after every queued byte has gone, and FWriteShut ensures it
        // happens once.
        if (error == 0 && ShutdownRequest && !FWriteShut && SendBuf.Count() == 0) {
            FWriteShut = true;
            done = true;
            // A peer that has gone already makes this fail; its end shows up on the read side.
            ShutdownSending(Fd);
        }
    }
    // Called after the lock is released: OnError may call Send or Receive, which lock the same
    // non-recursive mutex.
    if (error != 0) {
        CheckError(error);
        return true;
    }
    return done;
}

// The poll() result is not used: Readable is set either way, so the next Poll's read reports data,
// the peer's end, or an error.
void TTCPSocket::ProbeReadable(int waitMs) {
    if (FState != tsConnected) return;
    if (waitMs > 0) {
        pollfd entry{Fd, POLLIN | POLLRDHUP, 0};
        ::poll(&entry, 1, waitMs);
    }
    Readable = true;
}

short TTCPSocket::WantedEvents() const {
    switch (FState) {
        case tsListening:
            return POLLIN;
        case tsConnecting:
            return POLLOUT;
        case tsConnected: {
            short events = 0;
            // POLLIN is asked for only when a read is not already due and there is room. Otherwise
            // poll() would keep waking for data that cannot be taken.
            if (!FReadEnded && !Readable && ReceiveBuf.Free() > 0) events |= POLLIN;
            // The peer's end is noticed even while its data waits unread.
            if (!FReadEnded && !FHungUp) events |= POLLRDHUP;
            if (!Writable && SendBuf.Count() > 0) events |= POLLOUT;
            return events;
        }
        default:
            return 0;
    }
}

void TTCPSocket::Ready(short revents) {
    if (FState != tsConnected) return;
    // An error or hang-up shows on the next read or write, which then reports it.
    if (revents & (POLLIN | POLLERR | POLLHUP)) Readable = true;
    if (revents & (POLLOUT | POLLERR | POLLHUP)) Writable = true;
    if (revents & (POLLRDHUP | POLLHUP)) FHungUp = true;
    if (revents & POLLERR) {
        // Reported even when neither a read nor a write is due: a reset peer is not left hanging.
        int error = 0;
        socklen_t length = sizeof error;
        // Reading SO_ERROR fetches the socket's pending error and clears it; PollConnected reports
        // it on the next Poll.
        if (::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) PendingError = error;
    }
}

}  // namespace qx
