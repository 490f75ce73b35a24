/*
 * Tests TInstanceSocket, the single-instance guard built on a Unix socket in Linux's abstract
 * namespace. The first Acquire of a name wins and later ones fail; HandOver reports whether a
 * holder answers and its uid, and delivers a message. The fixture drives the holding socket as an
 * event loop would, polling its descriptor and calling AcceptMessages once per wake-up, with
 * messages collected in Messages. Plain client sockets act as other local processes: silent,
 * partial, oversized, too many, or owned by another user.
 */
#include "platform/InstanceSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Unprivileged.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::UnprivilegedScope;

// The value-initialised address leaves sun_path[0] zero, which marks an abstract name. The length
// counts exactly that zero byte plus the name, with no terminator, because any extra byte would
// become part of the name. A 10-byte name gives offsetof(sun_path) + 11.
sockaddr_un AbstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// A plain blocking client, as any local process could open one.
TFileDescriptor Connect(const std::string& name) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process.
    TFileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = AbstractAddress(name, length);
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0)
        << std::strerror(errno);
    return fd;
}

void SendText(const TFileDescriptor& fd, const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE and
    // ending the test run.
    ASSERT_EQ(::send(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Whether the instance has closed its end.
bool ClosedByInstance(const TFileDescriptor& fd) {
    char byte;
    const ssize_t got = ::recv(fd.Get(), &byte, 1, MSG_DONTWAIT);
    // MSG_DONTWAIT makes an open, quiet connection fail with EAGAIN or EWOULDBLOCK, which counts
    // as open. A return of 0 is an orderly close, any other error also counts as closed, and a
    // received byte counts as open.
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class InstanceSocketTest : public ::testing::Test {
protected:
    // Each test has a name of its own, apart from a collector that may run on the machine.
    const std::string Name = "QXTest_Instance_" + std::to_string(::getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();

    // Runs the instance as the event loop would until done: a wait for it to become readable, then
    // one turn. A loop that is never woken fails.
    void Serve(TInstanceSocket& instance, const std::function<bool()>& done) {
        // At most 1000 turns, each waiting up to 20 seconds. done is checked before each turn, so
        // a condition that already holds needs no wake-up.
        for (int turn = 0; turn < 1000 && !done(); ++turn) {
            pollfd p{instance.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) {
                ADD_FAILURE() << "the instance did not wake the loop";
                return;
            }
            instance.AcceptMessages([this](const std::string& message) { Messages.push_back(message); });
        }
        EXPECT_TRUE(done());
    }

    std::vector<std::string> Messages;
};

TEST_F(InstanceSocketTest, AMessageIsHandedOverWhileSilentPeersWait) {
    // The one-hour timeout keeps the silent peers from being dropped while the test runs.
    TInstanceSocket instance(Name, 1h);
    ASSERT_TRUE(instance.Acquire());
    TInstanceSocket second(Name);
    // While the first instance holds the name, a second one fails to acquire it.
    EXPECT_FALSE(second.Acquire());

    std::vector<TFileDescriptor> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(Connect(Name));
    // HandOver connects just as the silent peers did. Answers means something accepted the
    // connection, Uid is the holder's user, and Delivered means the message was taken.
    const TInstanceHolder holder = TInstanceSocket::HandOver(Name, "_show_");
    EXPECT_TRUE(holder.Answers);
    EXPECT_EQ(holder.Uid, ::geteuid());
    EXPECT_TRUE(holder.Delivered);

    Serve(instance, [&] { return !Messages.empty(); });
    EXPECT_EQ(Messages, std::vector<std::string>{"_show_"});
    // The message did not wait for the silent ones to be given up.
    for (const TFileDescriptor& peer : silent) EXPECT_FALSE(ClosedByInstance(peer));
}

TEST_F(InstanceSocketTest, SilentPartialAndOversizedPeersAreDroppedUnheard) {
    // The 50 ms timeout lets the silent and partial peers expire quickly.
    TInstanceSocket instance(Name, 50ms);
    ASSERT_TRUE(instance.Acquire());
    std::vector<TFileDescriptor> peers;
    peers.push_back(Connect(Name));
    peers.push_back(Connect(Name));
    SendText(peers.back(), "_QXColl");  // and then nothing
    peers.push_back(Connect(Name));
    // One byte over MaxMessageLength must be refused, not cut short and delivered.
    SendText(peers.back(), std::string(TInstanceSocket::MaxMessageLength + 1, 'x'));

    Serve(instance, [&] {
        for (const TFileDescriptor& peer : peers) {
            if (!ClosedByInstance(peer)) return false;
        }
        return true;
    });
    // Even "_QXColl", a piece of a message, was never delivered.
    EXPECT_TRUE(Messages.empty());
}

TEST_F(InstanceSocketTest, TheOldestWaitingPeerMakesRoomForANewOne) {
    TInstanceSocket instance(Name, 1h);
    ASSERT_TRUE(instance.Acquire());
    std::vector<TFileDescriptor> peers;
    // One more peer than MaxPendingPeers: only the first, the oldest, is closed to make room, and
    // the rest keep waiting.
    for (std::size_t i = 0; i <= TInstanceSocket::MaxPendingPeers; ++i) peers.push_back(Connect(Name));

    Serve(instance, [&] { return ClosedByInstance(peers.front()); });
    for (std::size_t i = 1; i < peers.size(); ++i) EXPECT_FALSE(ClosedByInstance(peers[i])) << i;
}

TEST_F(InstanceSocketTest, PeersOfAnotherUserAreClosedUnheard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as another user";
    TInstanceSocket instance(Name, 1h);
    ASSERT_TRUE(instance.Acquire());
    TFileDescriptor stranger;
    {
        UnprivilegedScope nobody;
        stranger = Connect(Name);
        // After SHUT_WR the instance sees end of input, so the stranger's message is complete; it
        // is still refused.
        SendText(stranger, "_show_");
        ::shutdown(stranger.Get(), SHUT_WR);
        // The other side: our instance runs as root, which takes no requests from this user.
        const TInstanceHolder holder = TInstanceSocket::HandOver(Name, "_show_");
        EXPECT_TRUE(holder.Answers);
        EXPECT_EQ(holder.Uid, 0u);
        EXPECT_FALSE(holder.Delivered);
    }
    // The instance checks whose process the peer is and closes it without taking the message.
    Serve(instance, [&] { return ClosedByInstance(stranger); });
    EXPECT_TRUE(Messages.empty());

    // A hand-over from the instance's own user is still delivered afterwards, so the refused
    // stranger left the instance working.
    EXPECT_TRUE(TInstanceSocket::HandOver(Name, "_show_").Delivered);
    Serve(instance, [&] { return !Messages.empty(); });
    EXPECT_EQ(Messages, std::vector<std::string>{"_show_"});
}

TEST_F(InstanceSocketTest, AHolderOfAnotherUserIsNamedAndGetsNoMessage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold the name as another user";
    TInstanceSocket holderInstance(Name, 1h);
    {
        UnprivilegedScope nobody;
        // The name is acquired inside the unprivileged scope, so the socket belongs to that user
        // while the hand-over below runs as root.
        ASSERT_TRUE(holderInstance.Acquire());
    }
    const TInstanceHolder holder = TInstanceSocket::HandOver(Name, "_show_");
    EXPECT_TRUE(holder.Answers);
    EXPECT_EQ(holder.Uid, 65534u);
    // The holder is found and its uid reported, but nothing is delivered across users.
    EXPECT_FALSE(holder.Delivered);
}

// A socket bound to the name without listen takes the name away, so Acquire fails, yet a
// connection to it is refused, so HandOver reports no answer.
TEST_F(InstanceSocketTest, ANameBoundWithoutListeningDoesNotAnswer) {
    TFileDescriptor squatter(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const sockaddr_un address = AbstractAddress(Name, length);
    ASSERT_EQ(::bind(squatter.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    TInstanceSocket instance(Name);
    EXPECT_FALSE(instance.Acquire());
    const TInstanceHolder holder = TInstanceSocket::HandOver(Name, "_show_");
    EXPECT_FALSE(holder.Answers);
    EXPECT_FALSE(holder.Delivered);
}

}  // namespace
}  // namespace qx
