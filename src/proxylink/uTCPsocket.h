#pragma once
// A small TCP endpoint driven entirely by its owner's thread: the owner calls Poll in a loop, takes
// received bytes from the receive buffer and puts bytes to send into the send buffer. It listens for
// one client (who then takes the listening socket's place) or connects to one peer. A failing call is
// reported through OnError and the socket closes at the next Poll; nothing is ever raised.
//
// Nothing waits: the socket is non-blocking, so reading and writing are tried when the owner's poll()
// (WantedEvents, Ready) says the kernel is ready, and a connect runs in the background under a time
// limit. The peer ending its stream does not close the socket: ReadEnded says so, and the owner
// decides when both directions are done.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace qx {

// A byte buffer that grows by Step when full, up to Maximum (0 = no limit); Step 0 never grows.
// Taking from the front does not move the rest until room is needed at the back.
class TElasticBuffer {
public:
    TElasticBuffer(std::size_t step, std::size_t maximum, std::size_t initial);

    // All n bytes or nothing: n, or 0 when they do not fit and the buffer may not grow enough.
    std::size_t Append(const void* data, std::size_t n);
    // min(n, Count()) bytes from the front.
    std::size_t Take(void* destination, std::size_t n);
    void Clear() { Start = Used = 0; }
    std::size_t Count() const { return Used; }
    std::size_t Capacity() const { return Size; }
    std::size_t Free() const { return Size - Used; }

    // Direct access, for reads from the kernel and for owners that move bytes without a copy.
    std::span<std::uint8_t> Data() { return {Block.get() + Start, Used}; }
    void Consume(std::size_t n);
    // All free room, contiguous after the data.
    std::span<std::uint8_t> Space();
    void Commit(std::size_t n) { Used += n; }

private:
    bool Grow(std::size_t needed);

    std::unique_ptr<std::uint8_t[]> Block;
    std::size_t Step;
    std::size_t Maximum;
    std::size_t Start = 0;
    std::size_t Used = 0;
    std::size_t Size;
};

// One read or write on the socket, at most BlockSize bytes, straight between the kernel and a buffer.
// The kernel is the asynchronous part here: a call that would wait leaves the operation not done,
// to be tried again when poll() says the socket is ready.
class TTCPSocketBuffer {
public:
    static constexpr std::size_t BlockSize = 16384;
    enum TResult { Done, NotReady, PeerEnded, Failed };

    explicit TTCPSocketBuffer(int handle) : Handle(handle) {}

    // Reads into the free room of into (at most BlockSize, at most its room).
    TResult StartRead(TElasticBuffer& into);
    // Writes the first min(count, limit, BlockSize) bytes of from; what went is taken from it, the
    // rest stays for the next write.
    TResult StartWrite(TElasticBuffer& from, std::size_t limit);

    std::size_t Transferred = 0;  // of the last operation
    bool Pending = false;         // the last operation filled its block: the kernel may have more
    int Error = 0;                // errno of a failed operation

private:
    int Handle;
};

class TTCPSocket {
public:
    enum TState : std::uint8_t {
        tsClosed = 0,
        tsCreating = 1,
        tsResolving = 2,
        tsListening = 3,
        tsConnecting = 4,  // or accepting
        tsConnected = 5,
        tsClosing = 6,
    };
    // OnError's code for a host name that does not resolve.
    static constexpr int ErrHostNotFound = -1;
    static constexpr std::size_t BufferSize = 32768;

    using TErrorEvent = std::function<void(TTCPSocket* sender, int code)>;
    using TStateEvent = std::function<void(TTCPSocket* sender, int state)>;

    TTCPSocket();
    ~TTCPSocket();
    TTCPSocket(const TTCPSocket&) = delete;
    TTCPSocket& operator=(const TTCPSocket&) = delete;

    // Host name or dotted address to connect to; in listen mode the address clients are checked
    // against. A text that is neither leaves the address 0.
    void SetAddress(const std::string& text);
    // A text that is not a port number leaves the port as it was.
    void SetPort(const std::string& text);
    // The mask of the permitted client range, dotted. A peer is taken when
    // (peer XOR address) AND mask is 0: 0.0.0.0 takes everyone, 255.255.255.255 the address alone.
    void SetSubnet(const std::string& text);
    const std::string& AddressText() const { return FAddressText; }
    const std::string& PortText() const { return FPortText; }
    std::uint16_t Port() const { return TargetPort; }

    bool ListenMode = false;
    int ConnectTimeoutMs = 30000;
    int KeepAliveTimeMs = 7200000;
    int KeepAliveIntervalMs = 1000;
    TErrorEvent OnError;
    TStateEvent OnState;

    // Requests, carried out by Poll: an open waits until the socket is closed.
    void Open() { OpenRequest = true; }
    void Close() { CloseRequest = true; }

    bool Connected() const;
    std::size_t SendFree() const;
    // What one read may bring: a read is made only when the receive buffer has room for it.
    std::size_t ReadBlockSize() const;
    std::size_t Receive(void* buffer, std::size_t n);
    std::size_t Send(const void* buffer, std::size_t n);  // all or nothing

    // One step of the state machine; true when something was done.
    bool Poll();

    TState State() const { return FState; }
    int LastError() const { return FLastError; }
    int Handle() const { return Fd; }
    const std::string& PeerAddressText() const { return FPeerAddressText; }
    const std::string& PeerPortText() const { return FPeerPortText; }

    // For the owner's poll(): the events this socket waits for now (0: leave it out), and what came.
    short WantedEvents() const;
    void Ready(short revents);

    // The peer ended its stream: everything it sent is in the receive buffer or taken already.
    bool ReadEnded() const { return FReadEnded; }
    // The peer has ended its stream or gone, though what it sent may still wait to be read.
    bool HungUp() const { return FHungUp || FReadEnded; }
    // The next Poll tries a read whatever poll() said last: a peer that has gone shows at once.
    // With a wait, first gives the peer up to waitMs to send or go.
    void ProbeReadable(int waitMs = 0);
    // Ends our sending half once the send buffer has gone out.
    void ShutdownWrite() { ShutdownRequest = true; }
    bool WriteShut() const { return FWriteShut; }
    bool SendDrained() const { return SendBuf.Count() == 0; }

    // The buffers, for an owner on the polling thread that moves bytes without a copy.
    TElasticBuffer& ReceiveBuffer() { return ReceiveBuf; }
    TElasticBuffer& SendBuffer() { return SendBuf; }

private:
    void SetState(TState state);
    // The error check: a failed call is stored, reported and closes the socket at the next Poll.
    void CheckError(int code);
    bool DoOpen();
    bool DoClose();
    bool PollListening();
    bool PollConnecting();
    bool PollConnected();
    void BecomeConnected(int fd, const sockaddr_in& peer);
    // Empty buffers and no end seen: the state of a new connection.
    void BeginStream();
    void ApplyOptions();
    void CloseHandle();

    int Fd = -1;
    in_addr TargetAddress{};
    std::uint16_t TargetPort = 0;
    std::uint32_t Mask = 0;  // network byte order
    std::string FAddressText, FPortText, FMaskText;
    std::string FPeerAddressText, FPeerPortText;
    bool FConnected = false;
    std::unique_ptr<TTCPSocketBuffer> ReadBlock, WriteBlock;
    int FLastError = 0;
    TState FState = tsClosed;
    mutable std::mutex Lock;
    bool OpenRequest = false;
    bool CloseRequest = false;
    bool ShutdownRequest = false;
    bool FWriteShut = false;
    bool FReadEnded = false;
    bool FHungUp = false;
    int PendingError = 0;  // seen by poll(), reported by the next Poll
    bool Readable = false;  // the kernel may have bytes for us
    bool Writable = false;  // the kernel may take bytes
    std::size_t SendChunk = TTCPSocketBuffer::BlockSize;
    std::chrono::steady_clock::time_point ConnectDeadline;
    TElasticBuffer ReceiveBuf{BufferSize, BufferSize, BufferSize};
    TElasticBuffer SendBuf{BufferSize, BufferSize, BufferSize};
};

}  // namespace qx
