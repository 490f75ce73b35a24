// The polled TCP endpoint over real loopback sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileDescriptor.h"
#include "proxylink/uTCPsocket.h"
#include "proxylink/ProxyTestPeers.h"
#include "support/FreePort.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// One row of the all-or-nothing append table: Step, Maximum and Initial go to the buffer's
// constructor, Results holds the expected return of each append in turn, and Capacity is the
// capacity expected once every append is done.
struct ElasticCase {
    const char* Name;
    std::size_t Step, Maximum, Initial;
    std::vector<std::size_t> Appends;  // sizes appended in turn
    std::vector<std::size_t> Results;
    std::size_t Capacity;
};

class ElasticBufferTest : public ::testing::TestWithParam<ElasticCase> {};

// In GrowsUpToMaximum, 150 into 100 grows the buffer by one step to 200; the next 100 would need
// 250 bytes, and a further step would give 300, over the maximum of 250, so it is refused whole;
// then 1 byte fits in the 200.
TEST_P(ElasticBufferTest, AppendsAllOrNothing) {
    const ElasticCase& c = GetParam();
    TElasticBuffer buffer(c.Step, c.Maximum, c.Initial);
    std::vector<std::uint8_t> expected;
    std::uint8_t next = 0;
    for (std::size_t i = 0; i < c.Appends.size(); ++i) {
        std::vector<std::uint8_t> piece(c.Appends[i]);
        // Bytes are numbered across all pieces, wrapping at 256, so a piece stored twice, dropped
        // or out of order shows up in the final comparison.
        for (auto& b : piece) b = next++;
        EXPECT_EQ(buffer.Append(piece.data(), piece.size()), c.Results[i]) << "append " << i;
        // A zero result means nothing of that piece was kept, so only accepted pieces join the
        // expected stream.
        if (c.Results[i] != 0) expected.insert(expected.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(buffer.Capacity(), c.Capacity);
    EXPECT_EQ(buffer.Count(), expected.size());
    // Ten bytes of spare room let a Take that returned more than Count be caught by the comparison
    // after the resize.
    std::vector<std::uint8_t> out(expected.size() + 10);
    out.resize(buffer.Take(out.data(), out.size()));
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Growth, ElasticBufferTest,
    ::testing::Values(ElasticCase{"Fixed", 32768, 32768, 32768, {32768, 1}, {32768, 0}, 32768},
                      ElasticCase{"ExactFit", 32768, 32768, 32768, {1000, 31768, 1}, {1000, 31768, 0}, 32768},
                      ElasticCase{"TooLargeTakesNothing", 32768, 32768, 32768, {32769, 10}, {0, 10}, 32768},
                      ElasticCase{"GrowsByStep", 100, 0, 100, {150, 100}, {150, 100}, 300},
                      ElasticCase{"GrowsUpToMaximum", 100, 250, 100, {150, 100, 1}, {150, 0, 1}, 200},
                      ElasticCase{"NeverGrows", 0, 0, 64, {60, 5, 4}, {60, 0, 4}, 64}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST(ElasticBuffer, TakesFromTheFrontAndKeepsTheRestInOrder) {
    // Step 0 and maximum 0 with an initial 8 give a fixed capacity of 8, so the second append fits
    // only if the four bytes taken from the front are reused.
    TElasticBuffer buffer(0, 0, 8);
    ASSERT_EQ(buffer.Append("abcdef", 6), 6u);
    char out[4] = {};
    EXPECT_EQ(buffer.Take(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // The room freed at the front is usable: 2 left + 6 new = 8.
    EXPECT_EQ(buffer.Append("ghijkl", 6), 6u);
    char rest[8] = {};
    EXPECT_EQ(buffer.Take(rest, 8), 8u);
    EXPECT_EQ(std::string(rest, 8), "efghijkl");
    // An emptied buffer yields zero bytes rather than stale data.
    EXPECT_EQ(buffer.Take(rest, 8), 0u);
}

// Polls the socket as its owner would, until done() or a generous bound.
bool PollUntil(TTCPSocket& socket, const std::function<bool()>& done) {
    // Connects and listens on loopback finish far sooner than this bound; a false return turns a
    // hang into a failed assertion.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Only when Poll returns false does the loop wait on the handle for the events the socket
        // asks for, at most 20 ms, and hand whatever arrived to Ready.
        if (!socket.Poll()) {
            pollfd entry{socket.Handle(), socket.WantedEvents(), 0};
            // A negative descriptor makes poll ignore the entry, so with no wanted events the call
            // just sleeps for its timeout.
            if (entry.events == 0) entry.fd = -1;
            ::poll(&entry, 1, 20);
            socket.Ready(entry.revents);
        }
    }
    return true;
}

bool CloseOnExec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

struct MaskCase {
    const char* Name;
    const char* Address;
    const char* Mask;
    const char* Client;  // the client's own address
    bool Accepted;
};

class TCPSocketMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(TCPSocketMaskTest, TakesOnlyClientsInTheRange) {
    const MaskCase& c = GetParam();
    const int port = test::FreeTcpPort();
    TTCPSocket listener;
    listener.ListenMode = true;
    listener.SetPort(std::to_string(port));
    listener.SetAddress(c.Address);
    listener.SetSubnet(c.Mask);
    std::vector<int> states;
    listener.OnState = [&states](TTCPSocket*, int state) { states.push_back(state); };
    listener.Open();
    ASSERT_TRUE(PollUntil(listener, [&] { return listener.State() == TTCPSocket::tsListening; }));
    // Checked both on the listening handle and, later, on the handle after a client is taken.
    EXPECT_TRUE(CloseOnExec(listener.Handle()));

    TFileDescriptor client = test::ConnectClient(port, c.Client);
    ASSERT_TRUE(client.Valid());
    if (c.Accepted) {
        ASSERT_TRUE(PollUntil(listener, [&] { return listener.Connected(); }));
        EXPECT_EQ(listener.State(), TTCPSocket::tsConnected);
        EXPECT_EQ(listener.PeerAddressText(), c.Client);
        EXPECT_TRUE(CloseOnExec(listener.Handle()));
        return;
    }
    // Refused: the client is closed at once and the socket listens on.
    ASSERT_TRUE(PollUntil(listener, [&] { return states.size() >= 5; }));  // 1, 2, 3, then 4, 3
    EXPECT_EQ(test::ReadToEnd(client.Get()), "");
    EXPECT_EQ(listener.State(), TTCPSocket::tsListening);
    EXPECT_FALSE(listener.Connected());
    // The next client, once it is in range, is taken.
    listener.SetAddress(c.Client);
    listener.SetSubnet("255.255.255.255");
    TFileDescriptor next = test::ConnectClient(port, c.Client);
    ASSERT_TRUE(PollUntil(listener, [&] { return listener.Connected(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, TCPSocketMaskTest,
    ::testing::Values(MaskCase{"Everyone", "0.0.0.0", "0.0.0.0", "127.0.0.1", true},
                      MaskCase{"TheAddressItself", "127.0.0.5", "255.255.255.255", "127.0.0.5", true},
                      MaskCase{"AnotherAddress", "127.0.0.5", "255.255.255.255", "127.0.0.1", false},
                      MaskCase{"InTheSubnet", "127.0.3.0", "255.255.255.0", "127.0.3.77", true},
                      MaskCase{"OutsideTheSubnet", "127.0.3.0", "255.255.255.0", "127.0.4.77", false}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST(TCPSocket, ExchangesDataAndSeesThePeerEnd) {
    const int port = test::FreeTcpPort();
    // A plain kernel listener, so the TTCPSocket under test is the connecting side only.
    TFileDescriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server.Get(), 1), 0);

    TTCPSocket socket;
    socket.SetAddress("localhost");
    socket.SetPort(std::to_string(port));
    socket.SetPort("not a port");  // leaves the port in force
    EXPECT_EQ(socket.Port(), port);
    socket.Open();
    ASSERT_TRUE(PollUntil(socket, [&] { return socket.Connected(); }));
    EXPECT_TRUE(CloseOnExec(socket.Handle()));
    // Accepted only after Connected, by which time the connection already waits in the backlog.
    TFileDescriptor peer(::accept(server.Get(), nullptr, nullptr));

    // A block larger than the free room is refused whole; one exactly as large is taken.
    std::vector<std::uint8_t> block(socket.SendFree() + 1, 'x');
    EXPECT_EQ(socket.Send(block.data(), block.size()), 0u);
    block.pop_back();
    EXPECT_EQ(socket.Send(block.data(), block.size()), block.size());
    EXPECT_EQ(socket.SendFree(), 0u);
    std::string got;
    // Nothing sends the buffered block unless Poll runs, so each pass pushes more out and the peer
    // drains without blocking.
    while (got.size() < block.size()) {
        char piece[8192];
        socket.Poll();
        const ssize_t n = ::recv(peer.Get(), piece, sizeof piece, MSG_DONTWAIT);
        if (n > 0) got.append(piece, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, std::string(block.size(), 'x'));

    ASSERT_EQ(::send(peer.Get(), "reply", 5, 0), 5);
    // The reply sent before the close must still be readable after ReadEnded reports the end of
    // the stream.
    peer.Reset();  // the peer ends its stream
    ASSERT_TRUE(PollUntil(socket, [&] { return socket.ReadEnded(); }));
    char reply[16] = {};
    EXPECT_EQ(socket.Receive(reply, sizeof reply), 5u);
    EXPECT_EQ(std::string(reply), "reply");
    socket.Close();
    // The Poll after Close lets the socket finish closing before its state and handle are checked.
    socket.Poll();
    EXPECT_EQ(socket.State(), TTCPSocket::tsClosed);
    EXPECT_EQ(socket.Handle(), -1);
    EXPECT_FALSE(socket.Connected());
}

TEST(TCPSocket, ListensAgainAtOnceAfterAClient) {
    const int port = test::FreeTcpPort();
    TTCPSocket listener;
    listener.ListenMode = true;
    listener.SetPort(std::to_string(port));
    listener.SetAddress("0.0.0.0");
    listener.SetSubnet("0.0.0.0");
    int errors = 0;
    listener.OnError = [&errors](TTCPSocket*, int) { ++errors; };
    for (int round = 0; round < 3; ++round) {
        listener.Open();
        ASSERT_TRUE(PollUntil(listener, [&] { return listener.State() == TTCPSocket::tsListening; }));
        TFileDescriptor client = test::ConnectClient(port);
        ASSERT_TRUE(PollUntil(listener, [&] { return listener.Connected(); }));
        ASSERT_EQ(listener.Send("bye", 3), 3u);
        // Closing before the send buffer drains could cut off "bye" on the client side.
        ASSERT_TRUE(PollUntil(listener, [&] { return listener.SendDrained(); }));
        // Our side closes first, so the port's old connection lingers in TIME_WAIT.
        listener.Close();
        listener.Poll();
        EXPECT_EQ(test::ReadToEnd(client.Get()), "bye");
    }
    // Three rounds on one port with no error show that reopening succeeds despite the connections
    // left lingering by earlier rounds.
    EXPECT_EQ(errors, 0);
}

struct ConnectFailureCase {
    const char* Name;
    const char* Address;
    bool FreePort;  // nobody listens
    int Code;
};

class TCPSocketConnectFailureTest : public ::testing::TestWithParam<ConnectFailureCase> {};

TEST_P(TCPSocketConnectFailureTest, ReportsAndCloses) {
    const ConnectFailureCase& c = GetParam();
    TTCPSocket socket;
    socket.SetAddress(c.Address);
    socket.SetPort(std::to_string(test::FreeTcpPort()));
    std::vector<int> codes;
    socket.OnError = [&codes](TTCPSocket*, int code) { codes.push_back(code); };
    socket.Open();
    // Both are awaited because the error is reported and the socket closes as separate steps; the
    // state alone could be tsClosed before the error arrives.
    ASSERT_TRUE(PollUntil(socket, [&] { return !codes.empty() && socket.State() == TTCPSocket::tsClosed; }));
    // Exactly one error is expected, so one failure reported twice is caught too.
    EXPECT_EQ(codes, std::vector<int>{c.Code});
    EXPECT_EQ(socket.LastError(), c.Code);
    EXPECT_EQ(socket.Handle(), -1);
}

INSTANTIATE_TEST_SUITE_P(Failures, TCPSocketConnectFailureTest,
                         ::testing::Values(ConnectFailureCase{"Refused", "127.0.0.1", true, ECONNREFUSED},
                                           ConnectFailureCase{"Unresolvable", "no-such-host.invalid", true,
                                                              TTCPSocket::ErrHostNotFound}),
                         [](const auto& p) { return std::string(p.param.Name); });

TEST(TCPSocket, APortInUseIsReported) {
    const int port = test::FreeTcpPort();
    TFileDescriptor holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The address left zero binds every local address, so the listener's bind to the same port
    // collides.
    ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.Get(), 1), 0);
    TTCPSocket listener;
    listener.ListenMode = true;
    listener.SetPort(std::to_string(port));
    int code = 0;
    listener.OnError = [&code](TTCPSocket*, int error) { code = error; };
    listener.Open();
    ASSERT_TRUE(PollUntil(listener, [&] { return code != 0 && listener.State() == TTCPSocket::tsClosed; }));
    // The collision arrives through OnError, and the wait above also requires the listener to have
    // closed.
    EXPECT_EQ(code, EADDRINUSE);
}

}  // namespace
}  // namespace qx
