/*
 * Resolves host names to IPv4 addresses, finds the machine's own address from its interface list,
 * and sends UDP datagrams. LookupIPv4 first tries the text as a dotted address and only then asks
 * the resolver; ResolveIPv4 formats its result. TUdpSender keeps one socket for its whole life,
 * and its Send takes an address that was already looked up.
 */
#include "platform/Network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx {
namespace {

std::string DottedText(const in_addr& address) {
    // The buffer is zeroed, so if inet_ntop fails the result is an empty string rather than stack
    // garbage.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

std::optional<in_addr> LookupIPv4(const std::string& host) {
    if (host.empty()) return std::nullopt;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    // The hints allow only AF_INET, so ai_addr is a sockaddr_in. Only the first result is taken,
    // and it is copied out before the list is freed.
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

std::string ResolveIPv4(const std::string& host) {
    const std::optional<in_addr> address = LookupIPv4(host);
    return address ? DottedText(*address) : std::string();
}

std::string LocalIPv4Address() {
    ifaddrs* interfaces = nullptr;
    // This fallback is returned when getifaddrs fails or when no interface qualifies.
    std::string result = "127.0.0.1";
    if (getifaddrs(&interfaces) != 0) return result;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        // Interfaces are checked in the order getifaddrs lists them; the first IPv4 one that is up
        // and not loopback wins.
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        result = DottedText(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
        break;
    }
    freeifaddrs(interfaces);
    return result;
}

TUdpSender::TUdpSender() {
    Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) throw ESocketError(std::string("Cannot create UDP socket: ") + std::strerror(errno), errno);
}

TUdpSender::~TUdpSender() {
    if (Socket >= 0) ::close(Socket);
}

int TUdpSender::Send(const in_addr& address, int port, const std::string& datagram) noexcept {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr = address;
    const ssize_t sent = ::sendto(Socket, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target);
    // errno is read right after sendto, before any other call can change it.
    return sent < 0 ? errno : 0;
}

}  // namespace qx
