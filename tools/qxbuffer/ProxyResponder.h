#pragma once
// The buffer's side of the collector's proxy link: it listens on the site's port and serves one link
// at a time. With a site key each link begins with the buffer's header and the proof exchange, the
// buffer in the responder role of the link cipher; without one the link is plain data both ways.
// Once the link is up the buffer sends a stream or its data files and takes what the collector sends;
// each link ends with one line on stdout that counts and hashes both directions. Fault switches break
// the handshake or the link so that the collector's failure paths can be driven.

#include <netinet/in.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/FileDescriptor.h"
#include "proxylink/uCipherObject.h"
#include "qxbuffer/StopSignal.h"

namespace qx::buffer {

enum class TProxySend { None, Stream, Files };
enum class TProxyTake { Sink, Echo, File };

struct TProxyFaults {
    bool WrongKey = false;                    // the header is keyed by another secret
    bool NoProof = false;                     // the header lacks the proof flag: send-only link
    bool Bytewise = false;                    // header and proof one byte at a time
    bool Silent = false;                      // nothing sent, nothing read
    bool StopReading = false;                 // nothing read after the handshake
    std::optional<std::uint64_t> CloseAfter;  // data bytes, then FIN
    std::optional<std::uint64_t> ResetAfter;  // data bytes, then RST
};

struct TProxySettings {
    std::string Address = "127.0.0.1";  // IPv4 address or host name to listen on
    int Port = 0;                       // 0: the system picks one
    std::string Key;                    // site key; empty: plain link without header
    bool PlainData = false;             // our header says our data is not enciphered
    TProxySend Send = TProxySend::None;
    std::uint64_t StreamBytes = 0;
    std::filesystem::path Dir;  // the files of TProxySend::Files
    TProxyTake Take = TProxyTake::Sink;
    std::filesystem::path TakePath;
    bool Linger = false;      // no half-close when the sending is done
    std::uint64_t Links = 0;  // 0: until stopped
    TProxyFaults Faults;
    bool Verbose = false;  // handshake steps to stderr
};

class TProxyResponder {
public:
    TProxyResponder(TProxySettings settings, const TStopSignal& stop);

    // Binds and listens; raises std::runtime_error when that fails.
    void Listen();
    std::string BoundAddress() const;  // dotted IPv4
    int BoundPort() const;

    // Serves links one after another until Links have been served or the stop signal is raised.
    void Run();

private:
    TProxySettings Settings;
    const TStopSignal& Stop;
    TFileDescriptor ListenFd;
    sockaddr_in Bound{};
    // One for all links, as the collector keeps one: the salt of our header moves on per link.
    TCipherObject Cipher;
};

}  // namespace qx::buffer
