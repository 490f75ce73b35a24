/*
 * Runs the buffer's responder. TProxyResponder accepts one connection at a time and hands it to a
 * TLink, which drives one non-blocking socket through a poll loop until a status is set. Each
 * round refills the outgoing block (handshake bytes from the shared cipher object, a hand-built
 * header without the proof flag, echoed bytes, or the payload source), checks whether the link may
 * end, then polls the socket together with the stop signal. Reads feed either the handshake or
 * Take, and writes drain Out. Faults choose the mode at Start or cut the link through BreakLink.
 */
#include "qxbuffer/ProxyResponder.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/TcpSocket.h"
#include "proxylink/uQXCipher.h"
#include "qxbuffer/ListeningSocket.h"
#include "qxbuffer/ProxyPayload.h"

namespace qx::buffer {
namespace {

using Clock = std::chrono::steady_clock;

// Large blocks keep a gigabyte from costing a system call per few kilobytes.
constexpr std::size_t BlockSize = 256 * 1024;
// Take appends at most one In block, and WantsToRead allows reading only while a whole block still
// fits, so together with the compaction in Take the vector stays inside this reservation.
constexpr std::size_t EchoCapacity = 4 * BlockSize;
// ReadHandshake never asks for more than this, so no data byte is consumed with the handshake.
constexpr std::size_t HandshakeInSize = HeaderSize + ProofSize;  // the collector's header and proof
// Room handed to Cipher.Encode for the header or the proof; Out is a full block, so it always
// fits.
constexpr std::size_t HandshakeOutRoom = 64;
// Pause between single handshake bytes when the Bytewise fault is on.
constexpr auto BytewiseGap = std::chrono::milliseconds(20);
// A reset throws away what the kernel still holds: the bytes before it are given this long to be
// acknowledged first.
constexpr auto ResetDrainBound = std::chrono::seconds(5);
// How often SIOCOUTQ is asked while BreakLink waits before a reset; each pause also watches the
// stop signal.
constexpr auto ResetDrainPoll = std::chrono::milliseconds(5);

// The same length, every hexadecimal digit turned over: always another secret.
std::string OtherKey(const std::string& key) {
    // Example: "3a" becomes "C5", because digit d maps to 15 - d and lower-case letters come back
    // upper-case.
    std::string other = key;
    for (char& c : other) {
        const auto u = static_cast<unsigned char>(c);
        const int digit = std::isdigit(u) ? c - '0' : std::toupper(u) - 'A' + 10;
        c = "FEDCBA9876543210"[digit];
    }
    return other;
}

// A header without the proof flag, which the cipher object never builds; its check value is
// computed again because the flags are part of the digest input.
THeader NoProofHeader(bool encrypt, const std::string& key, std::uint32_t salt, TKeystream& keystream) {
    const TSecret secret = SecretOfKey(key);
    THeader header = BuildHeader(encrypt, secret, salt).Header;
    // Clearing the flag changes the digest input, so the check value copied below must come from
    // this altered header.
    header[FlagsOffset] = static_cast<std::uint8_t>(header[FlagsOffset] & ~FlagProof);
    const THeaderDigests digests = HeaderDigests(secret, header);
    // Only the first CheckSize bytes of H2 go into the check field.
    std::copy_n(digests.H2.begin(), CheckSize, header.begin() + CheckOffset);
    // The data keystream comes from H1 only when the header announces enciphered data; otherwise
    // it stays empty and XorKeystream is not reached for plain data.
    keystream = encrypt ? SeedKeystream(digests.H1) : TKeystream{};
    return header;
}

// One link from accept to close.
class TLink {
public:
    // Out and In are sized to one block here and never resized, so every send, recv and Fill is
    // bounded by BlockSize.
    TLink(TFileDescriptor socket, const TProxySettings& settings, TCipherObject& cipher,
          const TStopSignal& stop, std::uint64_t number)
        : Socket(std::move(socket)),
          Settings(settings),
          Faults(settings.Faults),
          Cipher(cipher),
          Stop(stop),
          Number(number),
          Out(BlockSize),
          In(BlockSize) {}

    // Serves the link to its end and returns its line; stopped tells that the stop signal ended it.
    std::string Run(bool& stopped) {
        // Only std::runtime_error becomes the status; a std::logic_error from the cipher leaves
        // Run and ends the responder.
        try {
            Start();
            Serve();
        } catch (const std::runtime_error& e) {
            // A file that cannot be read or written ends the link, not the program.
            if (Status.empty()) Status = e.what();
        }
        stopped = Stopped;
        // The socket closes before the line is built; Hex ends both digests, which is fine because
        // each TLink runs once.
        Socket.Reset();
        char line[128];
        // The fixed prefix fits in 128 bytes; the hashes and status are appended as strings.
        std::snprintf(line, sizeof line, "link %llu: sent %llu, received %llu, sha256 ",
                      static_cast<unsigned long long>(Number), static_cast<unsigned long long>(Sent),
                      static_cast<unsigned long long>(Received));
        return line + SentHash.Hex() + " " + ReceivedHash.Hex() + ", " + Status;
    }

private:
    enum class TMode { Plain, Cipher, NoProof, Silent };

    void Log(const std::string& text) const {
        if (Settings.Verbose) std::cerr << "link " << Number << ": " << text << std::endl;
    }

    // Precedence: Silent beats everything, and an empty key gives Plain even when NoProof or
    // WrongKey is set. Only Cipher mode touches the shared cipher object, reconfiguring and
    // resetting it for each link. TProxySend::None leaves Source empty.
    void Start() {
        if (Faults.Silent) {
            Mode = TMode::Silent;
        } else if (Settings.Key.empty()) {
            Mode = TMode::Plain;
        } else if (Faults.NoProof) {
            Mode = TMode::NoProof;
        } else {
            Mode = TMode::Cipher;
            Cipher.Responder = true;
            Cipher.ProofRequired = true;
            Cipher.StrictProof = true;
            Cipher.EncryptWanted = !Settings.PlainData;
            Cipher.Key = Faults.WrongKey ? OtherKey(Settings.Key) : Settings.Key;
            Cipher.Reset();
        }
        if (Settings.Send == TProxySend::Stream)
            Source = std::make_unique<TStreamSource>(Settings.StreamBytes);
        if (Settings.Send == TProxySend::Files) Source = std::make_unique<TFilesSource>(Settings.Dir);
        if (Settings.Take == TProxyTake::File) TakeFile.emplace(Settings.TakePath);
        if (Settings.Take == TProxyTake::Echo) Echo.reserve(EchoCapacity);
    }

    // Our header and proof are out: data may follow.
    bool SendsData() const {
        switch (Mode) {
            case TMode::Plain:
                return true;
            case TMode::Cipher:
                return Cipher.SendsData();
            case TMode::NoProof:
                return NoProofHeaderSent;
            case TMode::Silent:
                return false;
        }
        return false;
    }
    bool HandshakeReceived() const {
        // NoProof never counts as received, because that mode never reads.
        return Mode == TMode::Plain || (Mode == TMode::Cipher && Cipher.DataFlowing());
    }
    // Modes that take nothing from the socket learn of the collector's end from poll alone.
    bool NeverReads() const {
        return Mode == TMode::Silent || Mode == TMode::NoProof || (Faults.StopReading && HandshakeReceived());
    }
    // Example in echo mode: with 3.5 blocks pending, only half a block of room is left, so input
    // waits until Refill has sent enough back.
    bool WantsToRead() const {
        if (CollectorEnded || NeverReads()) return false;
        if (!HandshakeReceived()) return true;
        return Settings.Take != TProxyTake::Echo || EchoCapacity - EchoPending() >= BlockSize;
    }
    std::size_t EchoPending() const { return Echo.size() - EchoBegin; }

    void Serve() {
        for (;;) {
            // Refill runs only once Out is empty, so a block is never replaced before it has been
            // fully sent.
            if (Status.empty() && OutBegin == OutEnd) Refill();
            if (Status.empty()) CheckEnd();
            if (!Status.empty()) return;

            short events = 0;
            int timeout = -1;
            if (OutBegin < OutEnd) {
                const auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(NextHandshakeByte - Clock::now());
                // A handshake byte that is not yet due turns into a poll timeout instead of
                // POLLOUT, so the loop wakes exactly when the next byte may go.
                if (OutIsHandshake && Faults.Bytewise && wait.count() > 0) {
                    timeout = static_cast<int>(wait.count());
                } else {
                    events |= POLLOUT;
                }
            }
            if (WantsToRead()) events |= POLLIN;
            // POLLRDHUP lets the modes that never call recv notice that the collector closed its
            // side.
            if (NeverReads() && !CollectorEnded) events |= POLLRDHUP;
            pollfd p[2]{{Socket.Get(), events, 0}, {Stop.Handle(), POLLIN, 0}};
            if (::poll(p, 2, timeout) < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
            }
            // Stop is checked before the socket's events, so a raised stop wins even when data is
            // ready.
            if (p[1].revents != 0) return EndForStop();
            if ((p[0].revents & POLLERR) != 0) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(Socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
                // SO_ERROR can read 0 after POLLERR; a reset is then assumed.
                return Lost(error != 0 ? error : ECONNRESET);
            }
            if ((p[0].revents & POLLIN) != 0) Read();
            // A status set by Read (a lost connection or a failed handshake) skips the write.
            if (Status.empty() && (p[0].revents & POLLOUT) != 0) Write();
            // While POLLIN is requested, Read learns of the end from recv returning 0; hang-ups
            // count here only for sockets that are not read.
            if ((p[0].revents & (POLLRDHUP | POLLHUP)) != 0 && (events & POLLIN) == 0) CollectorEnded = true;
        }
    }

    // Plain, Cipher and NoProof links end as "ok" only when both sides are done: all sent and the
    // collector ended. A Silent link ends as soon as the collector leaves.
    void CheckEnd() {
        if (!CollectorEnded) return;
        if (Mode == TMode::Silent) {
            Status = "silent";
        } else if (SendingDone) {
            Status = "ok";
        }
    }

    // Puts the next bytes to send into Out: a header, a proof or a block of data.
    void Refill() {
        OutBegin = OutEnd = 0;
        OutIsHandshake = false;
        if (Mode == TMode::Silent || SendingDone) return;
        // Encode may yield nothing yet; Out then stays empty and the next round calls Refill
        // again.
        if (Mode == TMode::Cipher && !Cipher.SendsData()) {
            OutEnd = Cipher.Encode(Out.data(), HandshakeOutRoom);
            OutIsHandshake = OutEnd > 0;
            return;
        }
        if (Mode == TMode::NoProof && !NoProofHeaderQueued) {
            // The link number, cut to 32 bits, is the salt, so each link's header differs.
            const THeader header = NoProofHeader(!Settings.PlainData, Settings.Key,
                                                 static_cast<std::uint32_t>(Number), NoProofKeystream);
            std::copy(header.begin(), header.end(), Out.begin());
            OutEnd = HeaderSize;
            OutIsHandshake = true;
            NoProofHeaderQueued = true;
            return;
        }

        // CloseAfter wins when both are set. An engaged 0 is still a limit, so the link breaks
        // right after the handshake. Example: CloseAfter 300000 with Sent 262144 gives room 37856;
        // on the next Refill Sent is 300000 and BreakLink runs.
        const std::optional<std::uint64_t> limit = Faults.CloseAfter ? Faults.CloseAfter : Faults.ResetAfter;
        if (limit && Sent >= *limit) return BreakLink();
        std::size_t room = BlockSize;
        if (limit) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *limit - Sent));
        std::size_t n = 0;
        // Echoed bytes go out before the source's, and the source is asked only when nothing is
        // pending.
        if (EchoPending() > 0) {
            n = std::min(room, EchoPending());
            std::memcpy(Out.data(), Echo.data() + EchoBegin, n);
            EchoBegin += n;
            // Once everything is sent back, the buffer restarts at 0 instead of growing.
            if (EchoBegin == Echo.size()) Echo.clear(), EchoBegin = 0;
        } else if (Source) {
            n = Source->Fill(Out.data(), room);
            if (n == 0) Source.reset();
        }
        if (n > 0) {
            // The hash and count cover the plain bytes, taken before Encipher changes them in
            // place.
            SentHash.Add(Out.data(), n);
            Encipher(Out.data(), n);
            Sent += n;
            OutEnd = n;
            return;
        }
        // Echo goes on for as long as the collector may still send.
        if (Source || (Settings.Take == TProxyTake::Echo && !CollectorEnded)) return;
        // Set once and never cleared; from here Refill returns at once and CheckEnd may report
        // "ok".
        SendingDone = true;
        // The half-close sends FIN but keeps reading, so the collector's data is still taken until
        // it ends.
        if (!Settings.Linger) {
            ::shutdown(Socket.Get(), SHUT_WR);
            Log("sending done: half-closed");
        } else {
            Log("sending done: lingering");
        }
    }

    // Counts and hashes are of the data handed to the connection: each block as it is queued.
    void Encipher(std::uint8_t* data, std::size_t n) {
        if (Mode == TMode::Cipher) {
            if (!Cipher.EncodeInPlace(data, n))
                throw std::logic_error("the cipher refused data while sending");
        } else if (Mode == TMode::NoProof) {
            XorKeystream(NoProofKeystream, data, n);
        }
    }

    void Write() {
        std::size_t n = OutEnd - OutBegin;
        // In Bytewise mode each handshake byte is a separate send, spaced by BytewiseGap.
        if (OutIsHandshake && Faults.Bytewise) {
            if (Clock::now() < NextHandshakeByte) return;
            n = 1;
        }
        // MSG_NOSIGNAL turns a closed peer into EPIPE for Lost instead of a SIGPIPE.
        const ssize_t w = ::send(Socket.Get(), Out.data() + OutBegin, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
            return Lost(errno);
        }
        OutBegin += static_cast<std::size_t>(w);
        if (OutIsHandshake && Faults.Bytewise) NextHandshakeByte = Clock::now() + BytewiseGap;
        if (OutBegin == OutEnd && OutIsHandshake) {
            // The header is HeaderSize bytes, so any other completed handshake block is logged as
            // the proof.
            Log(OutEnd == HeaderSize ? "header sent" : "proof sent");
            if (Mode == TMode::NoProof) NoProofHeaderSent = true;
        }
    }

    void Read() {
        if (!HandshakeReceived()) return ReadHandshake();
        const ssize_t got = ::recv(Socket.Get(), In.data(), In.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
            return Lost(errno);
        }
        if (got == 0) {
            CollectorEnded = true;
            Log("the collector's side ended");
            return;
        }
        const auto n = static_cast<std::size_t>(got);
        // Data is deciphered before Take, so the received hash and count are of plain bytes.
        if (Mode == TMode::Cipher && !Cipher.DecodeInPlace(In.data(), n))
            throw std::logic_error("the cipher refused data while receiving");
        Take(In.data(), n);
    }

    // The collector's header and proof, and not a byte more: what follows is data for Read.
    void ReadHandshake() {
        // Reads only up to the end of the collector's proof; data that follows waits in the kernel
        // for Read.
        const ssize_t got = ::recv(Socket.Get(), In.data(), HandshakeInSize - HandshakeGot, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
            return Lost(errno);
        }
        if (got == 0) {
            CollectorEnded = true;
            Status = "closed by collector during handshake";
            return;
        }
        // True when the header was already complete before this chunk, so "verified" is logged
        // only once: by the chunk that completes the header.
        const bool headerBefore = Cipher.RecvState() != TCipherObject::rsHeader;
        HandshakeGot += static_cast<std::size_t>(got);
        Cipher.Decode(In.data(), static_cast<std::size_t>(got));
        if (Cipher.Status() == csWrongSecret) {
            Status =
                Cipher.LastError() == ErrSecretVerification ? "wrong proof" : "bad header from collector";
        } else if (Cipher.ReceiveOnly()) {
            Status = "the collector's header takes no part in the proof exchange";
        } else {
            if (!headerBefore && Cipher.RecvState() != TCipherObject::rsHeader) {
                Log(Cipher.ReceivedHeader()[FlagsOffset] & FlagEnciphered
                        ? "collector's header verified (enciphered)"
                        : "collector's header verified (plain)");
            }
            if (Cipher.DataFlowing()) Log("collector's proof verified: link up");
        }
    }

    void Take(const std::uint8_t* data, std::size_t n) {
        // Counted and hashed before being echoed or written, whatever the take mode.
        ReceivedHash.Add(data, n);
        Received += n;
        if (Settings.Take == TProxyTake::Echo) {
            // Compaction moves the pending bytes to the front only when appending would pass the
            // capacity and some sent bytes sit in front of them.
            if (EchoBegin > 0 && Echo.size() + n > EchoCapacity) {
                Echo.erase(Echo.begin(), Echo.begin() + static_cast<std::ptrdiff_t>(EchoBegin));
                EchoBegin = 0;
            }
            Echo.insert(Echo.end(), data, data + n);
        } else if (TakeFile) {
            TakeFile->Write(data, n);
        }
    }

    // The connection failed under us; the words depend on how far the link had come.
    void Lost(int error) {
        // EPIPE and ECONNRESET both mean the collector went away; before our handshake is out, any
        // failure is reported as a handshake failure, except in Silent mode.
        const bool gone = error == ECONNRESET || error == EPIPE;
        if (!SendsData() && Mode != TMode::Silent) {
            Status = error == EPIPE ? "closed by collector during handshake"
                     : gone         ? "reset by collector during handshake"
                            : std::string("connection failed during handshake: ") + std::strerror(error);
        } else if (gone) {
            Status = CollectorEnded ? "closed by collector before all was sent" : "reset by collector";
        } else {
            Status = std::string("connection failed: ") + std::strerror(error);
        }
    }

    void EndForStop() {
        Status = "stopped";
        Stopped = true;
    }

    // The fault switches that end a link part-way.
    void BreakLink() {
        const int fd = Socket.Get();
        if (Faults.CloseAfter) {
            // Unread input would turn the close into a reset: take what has come, then FIN.
            ::shutdown(fd, SHUT_WR);
            // Drains until recv reports end, nothing ready, or an error, so no unread input is
            // left to turn the close into a reset.
            while (::recv(fd, In.data(), In.size(), MSG_DONTWAIT) > 0) {
            }
            Socket.Reset();
            Status = "closed after " + std::to_string(Sent) + " bytes";
            return;
        }
        // Nothing tells by an event that the peer has acknowledged all: ask the kernel now and then.
        const auto deadline = Clock::now() + ResetDrainBound;
        int queued = 0;
        // SIOCOUTQ gives the bytes still in the send queue; the wait ends when it is empty, when
        // the ioctl fails, or when the deadline passes.
        while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline) {
            if (Stop.WaitFor(ResetDrainPoll)) return EndForStop();
        }
        // Linger on with a zero timeout makes the close that follows send RST and drop anything
        // still queued.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Socket.Reset();
        Status = "reset after " + std::to_string(Sent) + " bytes";
    }

    TFileDescriptor Socket;
    const TProxySettings& Settings;
    const TProxyFaults& Faults;
    TCipherObject& Cipher;
    const TStopSignal& Stop;
    const std::uint64_t Number;
    TMode Mode = TMode::Plain;

    // Set in Start, and reset by Refill when Fill returns 0.
    std::unique_ptr<TPayloadSource> Source;  // gone once used up
    std::optional<TTakeFile> TakeFile;
    std::vector<std::uint8_t> Echo;  // received, not yet sent back: from EchoBegin on
    std::size_t EchoBegin = 0;

    std::vector<std::uint8_t> Out;  // to send, from OutBegin to OutEnd, already enciphered
    std::size_t OutBegin = 0, OutEnd = 0;
    bool OutIsHandshake = false;
    // Starts at the clock's epoch, so the first handshake byte is due at once.
    Clock::time_point NextHandshakeByte{};
    std::vector<std::uint8_t> In;
    // Bytes of the collector's header and proof received so far; bounds every recv in
    // ReadHandshake.
    std::size_t HandshakeGot = 0;

    // Queued is set when the header is put in Out, Sent once its last byte has gone; SendsData
    // reads only Sent.
    bool NoProofHeaderQueued = false, NoProofHeaderSent = false;
    TKeystream NoProofKeystream;

    bool SendingDone = false;
    bool CollectorEnded = false;
    std::uint64_t Sent = 0, Received = 0;
    TSha256 SentHash, ReceivedHash;
    std::string Status;  // empty while the link runs
    bool Stopped = false;
};

}  // namespace

TProxyResponder::TProxyResponder(TProxySettings settings, const TStopSignal& stop)
    : Settings(std::move(settings)), Stop(stop) {}

void TProxyResponder::Listen() {
    // 16 is the backlog handed to ListenOn.
    ListenFd = ListenOn(Settings.Address, Settings.Port, 16, Bound);
}

std::string TProxyResponder::BoundAddress() const {
    return DottedIPv4(Bound.sin_addr);
}

int TProxyResponder::BoundPort() const {
    // The port is held in network byte order.
    return ntohs(Bound.sin_port);
}

void TProxyResponder::Run() {
    // With Links 0 the loop runs until stopped. number grows only after a served link, so failed
    // accepts use up no link number.
    for (std::uint64_t number = 1; Settings.Links == 0 || number <= Settings.Links;) {
        pollfd p[2]{{ListenFd.Get(), POLLIN, 0}, {Stop.Handle(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (p[1].revents != 0) return;
        // Non-blocking, to match the poll loop in TLink; further connections wait in the listen
        // queue while a link is served.
        TFileDescriptor client(::accept4(ListenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            // Out of descriptors: pause rather than spin.
            if (errno == EMFILE || errno == ENFILE) Stop.WaitFor(std::chrono::milliseconds(100));
            continue;
        }
        // Header and proof are small writes that must not wait for a delayed ACK.
        const int noDelay = 1;
        ::setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        bool stopped = false;
        // The link runs to its end before the next accept, so links never overlap on the shared
        // Cipher.
        const std::string line = TLink(std::move(client), Settings, Cipher, Stop, number).Run(stopped);
        std::printf("%s\n", line.c_str());
        // Flushed per link so that a reader of stdout sees each line as soon as the link ends.
        std::fflush(stdout);
        if (stopped) return;
        ++number;
    }
}

}  // namespace qx::buffer
