#include "proxylink/uProxyCollector.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "logging/SafeLog.h"
#include "platform/TcpSocket.h"

namespace qx {

namespace {

bool LinkUp(int status) {
    return status == csPlainLink || status == csLinkPlain || status == csLinkEnciphered;
}

// The editor's default, for a site written without one: every client may connect.
std::string AddressOrAny(const std::string& text) {
    return text.empty() ? "0.0.0.0" : text;
}

}  // namespace

TProxyThread::TProxyThread(const std::string& siteName) : TCollectorModemThread(siteName) {
    WakeFd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Register();
    Local.ListenMode = true;
    Local.OnError = [this](TTCPSocket* socket, int code) { OnSocketError(socket, code); };
    Remote.OnError = [this](TTCPSocket* socket, int code) { OnSocketError(socket, code); };
    Remote.OnState = [this](TTCPSocket* socket, int state) { OnRemoteState(socket, state); };
    Cipher.Responder = false;
    Cipher.PlainAllowed = true;
    Cipher.ProofRequired = true;
    // A link over a buffer that could not prove the secret is no link.
    Cipher.StrictProof = true;
}

TProxyThread::~TProxyThread() {
    TerminateAndWait();
    Unregister();
}

void TProxyThread::Terminate() {
    TCollectorModemThread::Terminate();
    const std::uint64_t one = 1;
    if (WakeFd) [[maybe_unused]] auto written = ::write(WakeFd.Get(), &one, sizeof one);
}

void TProxyThread::Report(bool error, const std::string& text, std::int64_t size) {
    SetStatus(error, text);
    LogEventSafely(SiteName(), error, 'P', BufferAddress(), size, text);
}

std::string TProxyThread::BufferAddress() const {
    return Host + ":" + Remote.PortText();
}

void TProxyThread::Configure() {
    if (!LoadSite(SiteName())) {
        TCollectorModemThread::Terminate();
        return;
    }
    const TSiteRecord& site = GetSite().Config;
    const std::string address = AddressOrAny(site.LocalAddress);
    const std::string subnet = AddressOrAny(site.LocalSubnet);
    // A text that is not an address must never turn into a wider rule or a random port. (No double
    // quotes in a status: the log's CSV has no way to escape them.)
    ConfigProblem.clear();
    if (site.LocalPort == 0) {
        ConfigProblem = "Config error: no local port";
    } else if (!ParseDottedIPv4(address)) {
        ConfigProblem = "Config error: Local IP '" + site.LocalAddress + "' is not a dotted IPv4 address";
    } else if (!ParseDottedIPv4(subnet)) {
        ConfigProblem = "Config error: Local Subnet '" + site.LocalSubnet + "' is not a dotted IPv4 address";
    }
    Local.SetPort(std::to_string(site.LocalPort));
    Local.SetAddress(address);
    Local.SetSubnet(subnet);
    Remote.SetPort(std::to_string(site.Port));
    Remote.ConnectTimeoutMs = ConnectTimeoutMs;
    ParseDevice(site.Device);
}

void TProxyThread::OnSocketError(TTCPSocket* socket, int code) {
    const bool listening = socket == &Local && Phase == phNoClient;
    if (listening) {
        // A port that cannot be bound is tried again; saying so once is enough.
        ListenRetryAt = TClock::now() + std::chrono::milliseconds(ListenRetryMs);
        if (code == ListenFailure) {
            Local.Close();
            return;
        }
        ListenFailure = code;
    }
    // Once one side has ended, the other going is the end of the relay, not a fault.
    if (!listening && (FirstEnd != TEnd::None || RelayFailed)) {
        CloseBoth();
        return;
    }
    if (!listening) RelayFailed = true;
    if (code == TTCPSocket::ErrHostNotFound) {
        Report(true, "Host not found: " + Host);
    } else {
        Report(true, "Socket error " + std::to_string(code));
    }
    CloseBoth();
}

void TProxyThread::OnRemoteState(TTCPSocket*, int state) {
    if (state == TTCPSocket::tsConnecting) ResetCipher();
}

void TProxyThread::ResetCipher() {
    Cipher.Reset();
    Cipher.Key = GetSite().Config.Key;
}

void TProxyThread::CloseBoth() {
    Local.Close();
    Remote.Close();
}

bool TProxyThread::PumpCipherToBuffer() {
    bool moved = Remote.Poll();
    if (!Remote.Connected()) return moved;
    // Header, proof and data go straight into the socket's send buffer.
    for (;;) {
        const std::span<std::uint8_t> room = Remote.SendBuffer().Space();
        if (room.empty()) break;
        const std::size_t n = Cipher.Encode(room.data(), room.size());
        if (n == 0) break;
        Remote.SendBuffer().Commit(n);
        moved = true;
    }
    return moved;
}

bool TProxyThread::PumpClientToCipher() {
    if (Phase != phRelaying || !Local.Connected() || !Remote.Connected()) return false;
    if (!LinkUp(Cipher.Status())) return false;  // the client's bytes wait for the link
    TElasticBuffer& from = Local.ReceiveBuffer();
    if (from.Count() == 0) return false;
    if (Cipher.ReceiveOnly()) {
        // The buffer takes nothing on this link: the client's bytes stay where they are, and the
        // operator hears of it.
        if (!ReceiveOnlyReported) {
            ReceiveOnlyReported = true;
            Report(true, "Buffer link is receive-only: client data not sent");
        }
        return false;
    }
    if (!Cipher.SendsData()) return false;
    const std::size_t n = std::min(from.Count(), Remote.SendBuffer().Free());
    if (n == 0) return false;
    std::uint8_t* data = from.Data().data();
    if (!Cipher.EncodeInPlace(data, n)) return false;
    Remote.SendBuffer().Append(data, n);
    from.Consume(n);
    return true;
}

bool TProxyThread::PumpCipherToClient() {
    bool moved = Local.Poll();
    if (!Local.Connected() || Cipher.InCount() == 0) return moved;
    const std::span<std::uint8_t> room = Local.SendBuffer().Space();
    const std::size_t n = Cipher.ReadPlain(room.data(), room.size());
    Local.SendBuffer().Commit(n);
    BytesToClient += n;
    return moved || n > 0;
}

bool TProxyThread::PumpBufferToCipher() {
    if (!Remote.Connected() || !Local.Connected()) return false;
    TElasticBuffer& from = Remote.ReceiveBuffer();
    bool moved = false;
    while (from.Count() > 0) {
        std::uint8_t* data = from.Data().data();
        if (Cipher.DataFlowing()) {
            // Deciphered where it lies and handed on: no trip through the cipher's FIFO.
            const std::size_t n = std::min(from.Count(), Local.SendBuffer().Free());
            if (n == 0) break;
            Cipher.DecodeInPlace(data, n);
            Local.SendBuffer().Append(data, n);
            from.Consume(n);
            BytesToClient += n;
        } else {
            const std::size_t n = std::min(from.Count(), Cipher.InFree());
            if (n == 0) break;
            const std::size_t took = Cipher.Decode(data, n);
            if (took == 0) break;  // the stream failed: CheckCipher says so
            from.Consume(took);
        }
        moved = true;
    }
    return CheckCipher() || moved;
}

bool TProxyThread::CheckCipher() {
    const char* failure = nullptr;
    switch (Cipher.Status()) {
        case csWrongSecret:
            failure = "Bad secret";
            break;
        case csConfigError:
            failure = "Config error";
            break;
        case csPlainRefused:
            failure = "Plaintext not allowed";
            break;
        default:
            return false;
    }
    if (RelayFailed || !Remote.Connected()) return false;
    RelayFailed = true;
    Report(true, failure);
    CloseBoth();
    return true;
}

bool TProxyThread::ClientGone(int waitMs) {
    Local.ProbeReadable(waitMs);  // a probe's end shows on a read
    Local.Poll();
    return !Local.Connected() || (Local.ReadEnded() && Local.ReceiveBuffer().Count() == 0);
}

bool TProxyThread::SettleEnds(bool moved) {
    const TClock::time_point now = TClock::now();
    // The buffer's stream is over once all it sent has gone through the cipher to the client.
    if (Remote.ReadEnded() && Remote.ReceiveBuffer().Count() == 0) {
        if (!CipherFinished) {
            CipherFinished = true;
            Cipher.Finish();  // a short plain stream, or a header cut short, is settled now
            if (CheckCipher()) return true;
        }
        if (Cipher.InCount() == 0) {
            Local.ShutdownWrite();
            if (FirstEnd == TEnd::None) {
                FirstEnd = TEnd::Buffer;
                DrainDeadline = now + std::chrono::milliseconds(DrainTimeoutMs);
            }
        }
    }
    if (Local.ReadEnded() && Local.ReceiveBuffer().Count() == 0) {
        Remote.ShutdownWrite();
        if (FirstEnd == TEnd::None) {
            FirstEnd = TEnd::Client;
            DrainDeadline = now + std::chrono::milliseconds(DrainTimeoutMs);
        }
    }
    // A side that has gone while its bytes wait for room that never comes (the other side reads
    // nothing) is an end too: the bound below then frees the port.
    if (FirstEnd == TEnd::None && (Local.HungUp() || Remote.HungUp())) {
        FirstEnd = Local.HungUp() ? TEnd::Client : TEnd::Buffer;
        DrainDeadline = now + std::chrono::milliseconds(DrainTimeoutMs);
    }
    // The bound counts from the last byte that moved: a drain that makes progress is never cut.
    if (FirstEnd != TEnd::None && moved) DrainDeadline = now + std::chrono::milliseconds(DrainTimeoutMs);
    const bool bufferDone = Local.WriteShut() && Local.SendDrained();
    const bool clientDone = Remote.WriteShut() && Remote.SendDrained();
    if ((bufferDone && clientDone) || (FirstEnd != TEnd::None && now >= DrainDeadline)) {
        if (FirstEnd == TEnd::Buffer) Report(false, "Remote port terminated");
        CloseBoth();
        return true;
    }
    return false;
}

void TProxyThread::StepRelay(bool moved) {
    switch (Phase) {
        case phNoClient:
            Phase = phClient;
            FirstEnd = TEnd::None;
            CipherFinished = false;
            ReceiveOnlyReported = false;
            RelayFailed = false;
            BytesToClient = 0;
            if (SiteList != nullptr) SiteList->SetActive(SiteName(), true);
            Report(false, "Local port connected");
            break;
        case phClient:
            // A client that has gone already (a port probe) costs no call and no connection. A
            // call costs more than a moment's wait for a silent client to show whether it stays.
            if (ClientGone(UseModem ? ProbeWaitMs : 0)) {
                Local.Close();
                break;
            }
            if (!Dial()) {
                Report(true, "Could not connect the link");
                Local.Close();
                break;
            }
            Report(false, "Link established");
            if (ClientGone()) {
                Local.Close();
                break;
            }
            Remote.SetAddress(Host);
            Remote.Open();
            LinkDeadline = TClock::now() + std::chrono::milliseconds(HandshakeTimeoutMs);
            Phase = phLinking;
            break;
        case phLinking:
        case phRelaying:
            if (UseModem && RasFailed) {
                Report(true, "Dial-up line dropped");
                CloseBoth();
                break;
            }
            if (Cipher.Status() == csHandshake && TClock::now() >= LinkDeadline) {
                RelayFailed = true;
                Report(true, "Handshake timed out");
                CloseBoth();
                break;
            }
            if (Phase == phLinking) {
                if (Remote.State() == TTCPSocket::tsConnected) {
                    Report(false, "Remote port connected");
                    if (SiteList != nullptr) SiteList->MarkCollected(SiteName());
                    Phase = phRelaying;
                }
                break;
            }
            if (Remote.State() != TTCPSocket::tsConnected) {
                Report(false, "Remote port terminated");
                Local.Close();
                break;
            }
            SettleEnds(moved);
            break;
    }
}

void TProxyThread::EndRelay() {
    Report(false, "Local port closed", static_cast<std::int64_t>(BytesToClient));
    if (SiteList != nullptr) SiteList->SetActive(SiteName(), false);
    Remote.Close();
    Remote.Poll();
    HangUp();
    // Nothing of this relay may reach the next client.
    ResetCipher();
    Local.Open();
}

void TProxyThread::WaitForSockets(int timeoutMs) {
    pollfd entries[3] = {
        {WakeFd.Get(), POLLIN, 0},
        {-1, 0, 0},
        {-1, 0, 0},
    };
    if (const short events = Local.WantedEvents(); events != 0) entries[1] = {Local.Handle(), events, 0};
    if (const short events = Remote.WantedEvents(); events != 0) entries[2] = {Remote.Handle(), events, 0};
    if (Terminated()) return;
    if (::poll(entries, 3, timeoutMs) <= 0) return;
    if (entries[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto drained = ::read(WakeFd.Get(), &count, sizeof count);
    }
    Local.Ready(entries[1].revents);
    Remote.Ready(entries[2].revents);
}

void TProxyThread::Execute() {
    Configure();
    ReconfigureRequest = false;
    if (!Terminated()) {
        if (ConfigProblem.empty()) {
            Local.Open();
        } else {
            Report(true, ConfigProblem);
        }
        Cipher.Key = GetSite().Config.Key;
        Phase = phNoClient;
    }
    while (!Terminated()) {
        bool active = PumpCipherToBuffer();
        active = PumpClientToCipher() || active;
        active = PumpCipherToClient() || active;
        active = PumpBufferToCipher() || active;

        if (Local.State() != TTCPSocket::tsConnected) {
            if (ReconfigureRequest) {
                ReconfigureRequest = false;
                Configure();
            }
            if (Phase != phNoClient) {
                EndRelay();
            } else if (Local.State() == TTCPSocket::tsClosed && ConfigProblem.empty() &&
                       TClock::now() >= ListenRetryAt) {
                Local.Open();
            }
            if (Local.State() == TTCPSocket::tsListening && ListenFailure != 0) {
                ListenFailure = 0;
                Report(false, "Local port listening");
            }
            Phase = phNoClient;
            if (!active) WaitForSockets(250);
            continue;
        }
        StepRelay(active);
        if (!active) WaitForSockets(50);
    }
    Local.OnError = nullptr;
    Remote.OnError = nullptr;
    CloseBoth();
    Local.Poll();
    Remote.Poll();
    if (SiteList != nullptr) SiteList->SetActive(SiteName(), false);
    HangUpSafely();
    Finished = true;
}

}  // namespace qx
