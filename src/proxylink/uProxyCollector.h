#pragma once
// The proxy collector: one thread per proxy site for as long as the site exists. It listens on the
// site's local port for one client at a time, dials the buffer when the site is reached by modem,
// connects to the buffer and relays the client's bytes through the link cipher, the client seeing
// plain data. When a relay ends it hangs up and listens again.

#include <chrono>
#include <cstdint>
#include <string>

#include "collection/uCollectors.h"
#include "platform/FileDescriptor.h"
#include "proxylink/uCipherObject.h"
#include "proxylink/uTCPsocket.h"

namespace qx {

class TProxyThread : public TCollectorModemThread {
public:
    // Created suspended; registers itself in CollectorThreads.
    explicit TProxyThread(const std::string& siteName);
    ~TProxyThread() override;

    // Also wakes the thread from its wait on the sockets.
    void Terminate() override;

    // Limits; set before Resume.
    int HandshakeTimeoutMs = 30000;  // from opening the link until the handshake is settled
    int DrainTimeoutMs = 10000;      // after one side's end, the longest time without progress
    int ConnectTimeoutMs = 30000;
    int ListenRetryMs = 5000;  // a local port that could not be bound is tried again after this
    int ProbeWaitMs = 50;      // before dialling for a client that has sent nothing yet

protected:
    void Execute() override;

private:
    enum TPhase { phNoClient = 0, phClient = 1, phLinking = 2, phRelaying = 3 };
    enum class TEnd { None, Client, Buffer };
    using TClock = std::chrono::steady_clock;

    void Configure();
    void OnSocketError(TTCPSocket* socket, int code);
    void OnRemoteState(TTCPSocket* socket, int state);

    // The four pumps, in their order; each true when it moved or did something.
    bool PumpCipherToBuffer();
    bool PumpClientToCipher();
    bool PumpCipherToClient();
    bool PumpBufferToCipher();
    // A failed handshake ends the relay; true when it did.
    bool CheckCipher();

    // moved: the pumps moved something in this pass.
    void StepRelay(bool moved);
    // The relay ended and the local socket has no client: hang up and listen again.
    void EndRelay();
    // Half-closes and the drain bound; true when the relay is over.
    bool SettleEnds(bool moved);
    void CloseBoth();
    bool ClientGone(int waitMs = 0);
    void ResetCipher();
    void WaitForSockets(int timeoutMs);
    // The status line, and the same as a log line.
    void Report(bool error, const std::string& text, std::int64_t size = 0);
    std::string BufferAddress() const;

    TTCPSocket Local;
    TTCPSocket Remote;
    TCipherObject Cipher;
    bool ReconfigureRequest = true;
    TFileDescriptor WakeFd;

    TPhase Phase = phNoClient;
    std::string ConfigProblem;  // set: the site cannot listen
    int ListenFailure = 0;      // errno of the last failed listen, reported once
    TClock::time_point ListenRetryAt{};

    // The relay in progress.
    TClock::time_point LinkDeadline{};
    TClock::time_point DrainDeadline{};
    TEnd FirstEnd = TEnd::None;
    bool CipherFinished = false;
    bool ReceiveOnlyReported = false;
    bool RelayFailed = false;  // an error was reported: what follows the failure is no news
    std::uint64_t BytesToClient = 0;
};

}  // namespace qx
