// The local client of bench_proxy.py: fast enough that the relay, not the client, sets the pace.
//   proxy_peer stream PORT BYTES   sends BYTES while it reads to the end of the other stream; prints
//                                  "sent S received R seconds T"
//   proxy_peer rtt PORT COUNT GREETING
//                                  reads the GREETING bytes the buffer sends first, then COUNT round
//                                  trips of 64 bytes, one at a time; prints "rtt median_us M"
// Both connect to 127.0.0.1:PORT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
    return fd;
}

int Stream(int port, unsigned long long bytes) {
    const int fd = Connect(port);
    const auto start = TClock::now();
    unsigned long long sent = 0;
    std::thread sender([&] {
        std::vector<char> block(4u << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 12));
        while (sent < bytes) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<unsigned long long>(block.size(), bytes - sent));
            const ssize_t n = ::send(fd, block.data(), piece, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<unsigned long long>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::vector<char> into(4u << 20);
    unsigned long long received = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n <= 0) break;
        received += static_cast<unsigned long long>(n);
    }
    sender.join();
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    ::close(fd);
    std::printf("sent %llu received %llu seconds %.6f\n", sent, received, seconds);
    return 0;
}

void ReadExactly(int fd, char* into, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, into + got, count - got, 0);
        if (n <= 0) Fail("recv");
        got += static_cast<std::size_t>(n);
    }
}

int RoundTrips(int port, int count, std::size_t greeting) {
    const int fd = Connect(port);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A link is made only once the buffer has spoken.
    std::vector<char> hello(greeting);
    ReadExactly(fd, hello.data(), hello.size());
    char message[64];
    std::memset(message, 'r', sizeof message);
    std::vector<double> micros;
    // The first trips carry the link's handshake and warm the path; they are not counted.
    const int warmUp = 20;
    for (int trip = 0; trip < count + warmUp; ++trip) {
        const auto start = TClock::now();
        if (::send(fd, message, sizeof message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message))
            Fail("send");
        char back[64];
        ReadExactly(fd, back, sizeof back);
        if (trip >= warmUp)
            micros.push_back(std::chrono::duration<double, std::micro>(TClock::now() - start).count());
    }
    ::close(fd);
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    std::printf("rtt median_us %.2f\n", micros[micros.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "stream")
        return Stream(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10));
    if (argc == 5 && std::string(argv[1]) == "rtt" && std::atoi(argv[3]) > 0)
        return RoundTrips(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
    std::fprintf(stderr, "usage: proxy_peer stream PORT BYTES | proxy_peer rtt PORT COUNT GREETING\n");
    return 2;
}
