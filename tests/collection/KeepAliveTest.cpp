/*
 * Checks SetKeepAlive against a real connected loopback socket by reading the options back with
 * getsockopt. A positive idle time turns SO_KEEPALIVE on and sets TCP_KEEPIDLE and TCP_KEEPINTVL
 * in whole seconds. An idle time of zero or less turns keep-alive off. The fixture opens a
 * listener and a client for each test and closes both afterwards.
 */
#include "collection/uKeepAlive.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx {
namespace {

// Returns the option's integer value, or -1 when getsockopt fails. Every expected value is 0 or
// more, so a failed read always shows up as a mismatch.
int GetOption(int socket, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, level, name, &value, &length) != 0) return -1;
    return value;
}

// A connected loopback TCP socket: the kind the collectors set keep-alive on.
class KeepAliveTest : public ::testing::Test {
protected:
    void SetUp() override {
        Listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(Listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zero-initialised address leaves the port at 0, so the kernel picks a free one;
        // getsockname below reads it back for connect.
        ASSERT_EQ(::bind(Listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The connection is never accepted; it completes in the listen queue, so a backlog of one
        // is enough.
        ASSERT_EQ(::listen(Listener, 1), 0);
        socklen_t length = sizeof address;
        ASSERT_EQ(::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        Client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(Client, 0);
        ASSERT_EQ(::connect(Client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    void TearDown() override {
        // A descriptor stays -1 when an ASSERT in SetUp returns early, so only sockets that were
        // opened are closed.
        if (Client >= 0) ::close(Client);
        if (Listener >= 0) ::close(Listener);
    }

    int Listener = -1;
    int Client = -1;
};

TEST_F(KeepAliveTest, SetsWholeSecondsRoundedUp) {
    struct Case {
        int IdleMs, IntervalMs;
        int Idle, Interval;
    };
    // The cases show rounding up: 1500 ms gives 2 s, 999 ms gives 1 s, an interval of zero or
    // below becomes 1 s, and 100000000 ms is capped at 32767 s.
    const Case cases[] = {
        {60000, 5000, 60, 5},  // the collectors' values
        {1500, 1001, 2, 2},
        {1, 1, 1, 1},
        {999, 0, 1, 1},
        {2000, -5000, 2, 1},
        {100000000, 1000, 32767, 1},  // beyond what the kernel takes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.IdleMs << " ms / " << c.IntervalMs << " ms");
        SetKeepAlive(Client, c.IdleMs, c.IntervalMs);
        EXPECT_EQ(GetOption(Client, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(GetOption(Client, IPPROTO_TCP, TCP_KEEPIDLE), c.Idle);
        EXPECT_EQ(GetOption(Client, IPPROTO_TCP, TCP_KEEPINTVL), c.Interval);
    }
}

TEST_F(KeepAliveTest, NoIdleTimeSwitchesItOff) {
    // Each round first switches keep-alive on, so reading back 0 proves that the non-positive idle
    // time turned it off rather than just leaving it unset.
    for (const int idle : {0, -1}) {
        SetKeepAlive(Client, 60000, 5000);
        ASSERT_EQ(GetOption(Client, SOL_SOCKET, SO_KEEPALIVE), 1);
        SetKeepAlive(Client, idle, 5000);
        EXPECT_EQ(GetOption(Client, SOL_SOCKET, SO_KEEPALIVE), 0) << idle;
    }
}

}  // namespace
}  // namespace qx
