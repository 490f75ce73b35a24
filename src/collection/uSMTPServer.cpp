/*
 * Runs a listener thread that accepts SMTP clients and starts one thread per session, recording
 * each in Sessions under SessionsLock. StopEvent, one eventfd, is shared by the listener and every
 * session. StopLocked writes to it once, every poll on it then returns, and the listener and all
 * sessions are joined. Start, Stop and SetPort are serialised on ControlLock, while Running and
 * both ports are atomics readable without a lock. Sessions that have ended are joined only when
 * the next client is accepted, or at stop.
 */
#include "collection/uSMTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/SafeLog.h"
#include "platform/Exceptions.h"

namespace qx {
namespace {

constexpr int ListenBacklog = 64;

}  // namespace

TSMTPServerDecoder::TSMTPServerDecoder() {
    // The buffer is zeroed and gethostname gets one byte less, so the name is terminated even when
    // cut. On failure or an empty name, Settings.HostName keeps its default.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') Settings.HostName = host;
}

// No thread may outlive the object it captured as this, so destruction stops and joins them all.
TSMTPServerDecoder::~TSMTPServerDecoder() {
    Stop();
}

bool TSMTPServerDecoder::Listening() const {
    return Running.load();
}

int TSMTPServerDecoder::SessionCount() const {
    std::lock_guard<std::mutex> lock(SessionsLock);
    int open = 0;
    // Ended sessions stay in the list until reaped; Done keeps them out of the count.
    for (const auto& session : Sessions) open += session->Done.load() ? 0 : 1;
    return open;
}

void TSMTPServerDecoder::Start() {
    std::lock_guard<std::mutex> lock(ControlLock);
    StartLocked();
}

void TSMTPServerDecoder::Stop() {
    std::lock_guard<std::mutex> lock(ControlLock);
    StopLocked();
}

void TSMTPServerDecoder::SetPort(std::uint16_t port) {
    std::lock_guard<std::mutex> lock(ControlLock);
    // Example: on a stopped server only the port is recorded. On a running one the listener is
    // stopped and started again on the new port.
    const bool listening = Running.load();
    StopLocked();
    FPort = port;
    if (listening) StartLocked();
}

void TSMTPServerDecoder::StartLocked() {
    if (Running.load()) return;
    // A fresh eventfd on each start: the previous one was written and then closed in StopLocked,
    // so a new run never sees an old stop.
    StopEvent.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!StopEvent)
        throw Exception("Cannot create the SMTP stop event: " + std::string(std::strerror(errno)));
    // Running is set before binding, so a server whose port cannot be bound still counts as
    // listening while the listener retries.
    Running = true;
    // The first try here, so that a free port is taken (and known) when Start returns.
    TFileDescriptor listener = Bind();
    // errno is saved right after Bind and restored in the thread, so Listen's retry message
    // reports why this first attempt failed.
    const int error = errno;
    Listener = std::thread([this, error, socket = listener.Release()] {
        errno = error;
        Listen(TFileDescriptor(socket));
    });
}

void TSMTPServerDecoder::StopLocked() {
    if (!Running.load()) return;
    // The event stays readable: every wait on it, the listener's and each session's, ends now.
    const std::uint64_t one = 1;
    if (::write(StopEvent.Get(), &one, sizeof one) < 0) ReportFailure("SMTP stop", std::strerror(errno));
    if (Listener.joinable()) Listener.join();
    // The listener has been joined, so no new session can be added. The rest are joined outside
    // the lock, so SessionCount does not block behind a slow session.
    std::list<std::unique_ptr<TSessionThread>> sessions;
    {
        std::lock_guard<std::mutex> lock(SessionsLock);
        sessions.swap(Sessions);
    }
    for (auto& session : sessions) {
        if (session->Thread.joinable()) session->Thread.join();
    }
    // Closed only after every thread that polls it has been joined.
    StopEvent.Reset();
    FBoundPort = 0;
    Running = false;
}

TFileDescriptor TSMTPServerDecoder::Bind() {
    // One IPv6 socket takes IPv4 too; without IPv6 an IPv4 socket does.
    TFileDescriptor socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    const int off = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (socket) {
        ::setsockopt(socket.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = htons(FPort.load());
        length = sizeof *v6;
    } else {
        socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket) return socket;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(FPort.load());
        length = sizeof *v4;
    }
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket.Get(), ListenBacklog) != 0) {
        // Closing the descriptor may change errno, and callers read errno as the bind or listen
        // error.
        const int error = errno;
        socket.Reset();
        errno = error;
        return socket;
    }
    length = sizeof address;
    // With port 0 the kernel chose the port, and getsockname reads it back into FBoundPort.
    if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        FBoundPort =
            ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    return socket;
}

void TSMTPServerDecoder::Listen(TFileDescriptor listener) {
    // Each round waits BindRetryMs on the stop event. Any wake that is not a timeout ends the
    // thread without listening, whether a stop or a poll failure other than EINTR.
    while (!listener) {
        const std::string message = "SMTP port " + std::to_string(FPort.load()) +
                                    " cannot be bound: " + std::strerror(errno) + "; retrying";
        std::fprintf(stderr, "QXCollector: %s\n", message.c_str());
        LogEventSafely("SMTP", true, 'E', "", -1, message);
        pollfd stop{StopEvent.Get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&stop, 1, BindRetryMs);
        } while (ready < 0 && errno == EINTR);
        if (ready != 0) return;
        listener = Bind();
    }
    pollfd fds[2] = {{listener.Get(), POLLIN, 0}, {StopEvent.Get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ReportFailure("SMTP listener", std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0) Accept(listener.Get());
    }
}

void TSMTPServerDecoder::Accept(int listener) {
    // The listener is non-blocking, so an accept that finds no client just returns. Only
    // SOCK_CLOEXEC is asked for here, and TSMTPConnection makes the client socket non-blocking
    // itself.
    TFileDescriptor client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::lock_guard<std::mutex> lock(SessionsLock);
    ReapFinished();
    // Ended sessions are reaped first so that they do not count towards the limit. A refused
    // client's socket is closed when client leaves scope.
    if (static_cast<int>(Sessions.size()) >= MaxSessions) {
        static constexpr char Refusal[] = "554 Connection limit exceeded\r\n";
        // A best effort: the client may be gone already, and the listener must not wait for it.
        ::send(client.Get(), Refusal, sizeof Refusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
    }
    auto session = std::make_unique<TSessionThread>();
    TSessionThread* state = session.get();
    // Captured by value, so no session reads the StopEvent member, which StopLocked resets after
    // the joins.
    const int stopEvent = StopEvent.Get();
    try {
        // The thread gets only the raw descriptor. client keeps ownership until the thread exists,
        // so a failed std::thread still closes the socket.
        state->Thread = std::thread([this, state, stopEvent, socket = client.Get()] {
            try {
                TSMTPSession(TFileDescriptor(socket), stopEvent, Settings, Handlers).Run();
            } catch (...) {
                ReportFailure("SMTP session", DescribeCurrentException());
            }
            // Done is set last, after an exception too, so ReapFinished joins only threads that
            // are leaving.
            state->Done = true;
        });
    } catch (...) {
        ReportFailure("SMTP session thread", DescribeCurrentException());
        return;
    }
    // The session's thread owns the socket now.
    client.Release();
    Sessions.push_back(std::move(session));
}

// The caller holds SessionsLock. Joining a Done thread waits only for its lambda to return.
void TSMTPServerDecoder::ReapFinished() {
    for (auto it = Sessions.begin(); it != Sessions.end();) {
        if ((*it)->Done.load()) {
            (*it)->Thread.join();
            it = Sessions.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qx
