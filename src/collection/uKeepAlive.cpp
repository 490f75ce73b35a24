#include "collection/uKeepAlive.h"

#include <algorithm>
#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qx {
namespace {

// The kernel refuses larger values outright; the nearest value it takes is closer to what was asked.
constexpr std::int64_t MaxKeepAliveSeconds = 32767;

int WholeSeconds(int ms) {
    const std::int64_t seconds = (static_cast<std::int64_t>(ms) + 999) / 1000;
    return static_cast<int>(std::clamp<std::int64_t>(seconds, 1, MaxKeepAliveSeconds));
}

}  // namespace

void SetKeepAlive(int socket, int idleMs, int intervalMs) {
    if (idleMs > 0) {
        const int on = 1;
        const int idle = WholeSeconds(idleMs);
        const int interval = WholeSeconds(intervalMs);
        ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    } else {
        const int off = 0;
        ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
    }
}

}  // namespace qx
