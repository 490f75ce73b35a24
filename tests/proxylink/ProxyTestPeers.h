#pragma once
// The two ends of a proxy link for tests: a buffer that answers the collector's link in the responder
// role (or as a plain device), one connection after another, and a local client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/FileDescriptor.h"
#include "proxylink/uCipherObject.h"
#include "proxylink/uQXCipher.h"

namespace qx::test {

struct TBufferScript {
    std::string Key;           // empty: a plain device that sends no header
    bool Encipher = true;      // the header says enciphered
    bool WrongProof = false;   // our proof for the collector's header is wrong
    bool NoProofFlag = false;  // a header that takes no part in the proof exchange
    bool Silent = false;       // accepts and says nothing
    std::string Greeting;      // sent as soon as data may flow
    bool Echo = true;          // what comes goes back
    bool CloseAfterGreeting = false;  // ends its stream once the greeting is out
};

class TTestBuffer {
public:
    explicit TTestBuffer(TBufferScript script) : Script(std::move(script)) {
        Listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(Listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(Listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
        ::listen(Listener.Get(), 4);
        Runner = std::thread([this] { Serve(); });
    }
    ~TTestBuffer() {
        Stop = true;
        Runner.join();
    }

    int Port = 0;
    std::atomic<int> Links{0};
    std::string Received() {
        std::lock_guard<std::mutex> lock(Lock);
        return FReceived;
    }

private:
    void Serve() {
        while (!Stop) {
            pollfd entry{Listener.Get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            TFileDescriptor link(::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!link) continue;
            ++Links;
            Talk(link.Get());
        }
    }

    bool SendAll(int fd, const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // A header without the proof flag, built by hand: the cipher object always sets it.
    THeader HeaderWithoutProof() {
        THeader header = BuildHeader(false, SecretOfKey(Script.Key), 7).Header;
        header[FlagsOffset] = FlagHeader;
        const THeaderDigests digests = HeaderDigests(SecretOfKey(Script.Key), header);
        std::memcpy(header.data() + CheckOffset, digests.H2.data(), CheckSize);
        return header;
    }

    void Talk(int fd) {
        TCipherObject cipher;
        cipher.Responder = true;
        cipher.StrictProof = true;
        cipher.EncryptWanted = Script.Encipher;
        cipher.Reset();
        cipher.Key = Script.Key;
        const bool plainDevice = Script.Key.empty();
        bool greeted = false;
        bool ended = false;
        std::string unsent;
        if (Script.NoProofFlag) {
            const THeader header = HeaderWithoutProof();
            SendAll(fd, header.data(), header.size());
            SendAll(fd, reinterpret_cast<const std::uint8_t*>(Script.Greeting.data()), Script.Greeting.size());
            greeted = true;
        }
        std::uint8_t block[65536];
        while (!Stop) {
            if (!Script.Silent && !Script.NoProofFlag) {
                const bool flowing = plainDevice || cipher.Status() == csLinkPlain ||
                                     cipher.Status() == csLinkEnciphered;
                if (flowing && !greeted) {
                    greeted = true;
                    if (plainDevice) {
                        SendAll(fd, reinterpret_cast<const std::uint8_t*>(Script.Greeting.data()),
                                Script.Greeting.size());
                    } else {
                        unsent = Script.Greeting;
                    }
                }
                // The cipher takes what its FIFO has room for; the rest follows as it drains.
                unsent.erase(0, cipher.WritePlain(unsent.data(), unsent.size()));
                if (!plainDevice) {
                    for (;;) {
                        const bool proofDue = cipher.SendState() == TCipherObject::ssProof;
                        const std::size_t n = cipher.Encode(block, sizeof block);
                        if (n == 0) break;
                        if (proofDue && n == ProofSize && Script.WrongProof) block[0] ^= 0xFF;
                        if (!SendAll(fd, block, n)) return;
                    }
                }
                if (greeted && unsent.empty() && cipher.OutPending() == 0 && Script.CloseAfterGreeting && !ended) {
                    ended = true;
                    ::shutdown(fd, SHUT_WR);
                }
            }
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(fd, block, sizeof block, 0);
            if (got <= 0) return;  // the collector ended the link
            if (Script.Silent || Script.NoProofFlag) {
                std::lock_guard<std::mutex> lock(Lock);
                FReceived.append(reinterpret_cast<char*>(block), static_cast<std::size_t>(got));
                continue;
            }
            std::string plain;
            if (plainDevice) {
                plain.assign(reinterpret_cast<char*>(block), static_cast<std::size_t>(got));
            } else {
                for (std::size_t fed = 0; fed < static_cast<std::size_t>(got);) {
                    const std::size_t took = cipher.Decode(block + fed, static_cast<std::size_t>(got) - fed);
                    char out[32768];
                    while (const std::size_t n = cipher.ReadPlain(out, sizeof out)) plain.append(out, n);
                    if (took == 0) break;
                    fed += took;
                }
            }
            {
                std::lock_guard<std::mutex> lock(Lock);
                FReceived += plain;
            }
            if (Script.Echo && !plain.empty()) {
                if (plainDevice) {
                    SendAll(fd, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
                } else {
                    // The proxy keeps reading while we answer, so the cipher's FIFO drains as we go.
                    for (std::size_t at = 0; at < plain.size();) {
                        at += cipher.WritePlain(plain.data() + at, plain.size() - at);
                        const std::size_t n = cipher.Encode(block, sizeof block);
                        if (n > 0 && !SendAll(fd, block, n)) return;
                    }
                }
            }
        }
    }

    TBufferScript Script;
    TFileDescriptor Listener;
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::string FReceived;
    std::thread Runner;
};

// A local client of the proxy port, from a chosen loopback address; reads give up after 20 s.
inline TFileDescriptor ConnectClient(int port, const char* from = "127.0.0.1") {
    TFileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) fd.Reset();
    timeval limit{20, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Reads until n bytes came or the stream ended.
inline std::string ReadUpTo(int fd, std::size_t n) {
    std::string all;
    char block[65536];
    while (all.size() < n) {
        const ssize_t got = ::recv(fd, block, std::min(sizeof block, n - all.size()), 0);
        if (got <= 0) break;
        all.append(block, static_cast<std::size_t>(got));
    }
    return all;
}

inline std::string ReadToEnd(int fd) {
    return ReadUpTo(fd, static_cast<std::size_t>(-1));
}

inline bool SendText(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

}  // namespace qx::test
