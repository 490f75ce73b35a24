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

bool LookupIPv4(const std::string& host, in_addr& address) {
    if (host.empty()) return false;
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

std::string DottedText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

std::string ResolveIPv4(const std::string& host) {
    in_addr address{};
    return LookupIPv4(host, address) ? DottedText(address) : std::string();
}

std::string LocalIPv4Address() {
    ifaddrs* interfaces = nullptr;
    std::string result = "127.0.0.1";
    if (getifaddrs(&interfaces) != 0) return result;
    for (const ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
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

void TUdpSender::Send(const std::string& host, int port, const std::string& datagram) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!LookupIPv4(host, target.sin_addr)) {
        throw ESocketError("Host not found: \"" + host + "\"", 0);
    }
    const ssize_t sent = ::sendto(Socket, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (sent < 0) {
        throw ESocketError("Cannot send to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno),
                           errno);
    }
}

}  // namespace qx
