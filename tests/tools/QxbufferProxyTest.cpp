// The simulated buffer's proxy responder, driven as the collector drives it: the real program on a free
// port, and the collector's own cipher object in the initiator role over a real socket. What each link
// carried is checked against the line the buffer prints for it, its hashes against sha256sum's.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileDescriptor.h"
#include "platform/ProcessStart.h"
#include "proxylink/uCipherObject.h"
#include "qxbuffer/DataFileMaker.h"
#include "support/ProgramRun.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

using test::ReadFile;
using test::TempDir;
using test::Watchdog;
using test::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr const char* Key = "00112233445566778899AABBCCDDEEFF00";
// Bound of every wait: a failure when exceeded, never a measure of speed.
constexpr std::chrono::seconds Bound(30);

// Bytes that look like nothing in particular, the same for the same seed.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// sha256sum's digest of data: a peer that shares no code with the buffer.
std::string Sha256(const std::string& data) {
    TempDir dir;
    WriteFile(dir.File("data"), data);
    const test::TRun run = test::RunProgram({"sha256sum", dir.File("data")}, 4 * Bound, true);
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    return run.Out.substr(0, 64);
}

// The line the buffer prints after a link.
struct TLinkLine {
    unsigned long long Number = 0, Sent = 0, Received = 0;
    std::string SentHash, ReceivedHash, Status;
};

std::optional<TLinkLine> ParseLinkLine(const std::string& line) {
    TLinkLine link;
    char sent[65] = {}, received[65] = {};
    int statusAt = -1;
    if (std::sscanf(line.c_str(), "link %llu: sent %llu, received %llu, sha256 %64[0-9a-f] %64[0-9a-f], %n",
                    &link.Number, &link.Sent, &link.Received, sent, received, &statusAt) != 5 ||
        statusAt < 0 || std::strlen(sent) != 64 || std::strlen(received) != 64 ||
        static_cast<std::size_t>(statusAt) >= line.size()) {
        return std::nullopt;
    }
    link.SentHash = sent;
    link.ReceivedHash = received;
    link.Status = line.substr(static_cast<std::size_t>(statusAt));
    return link;
}

// qxbuffer --proxy on a free port; its standard output read line by line.
class TProxyBuffer {
public:
    explicit TProxyBuffer(const std::vector<std::string>& extra) {
        TProcessSetup setup;
        setup.Arguments = {QXBUFFER_PATH, "--proxy", "127.0.0.1:0"};
        setup.Arguments.insert(setup.Arguments.end(), extra.begin(), extra.end());
        setup.Output = TChildStream::NewPipe();
        setup.Error = TChildStream::DevNull();
        TStartedProcess started;
        if (StartProcess(setup, started) != 0) throw std::runtime_error("cannot start qxbuffer");
        Pid = started.Pid;
        Out = std::move(started.Output);
        const std::string first = NextLine();
        unsigned port = 0;
        char end = 0;
        if (std::sscanf(first.c_str(), "listening 127.0.0.1:%u%c", &port, &end) != 1 || port == 0) {
            throw std::runtime_error("qxbuffer did not report its port: '" + first + "'");
        }
        Port = static_cast<int>(port);
    }
    ~TProxyBuffer() {
        if (Pid > 0) Stop();
    }
    TProxyBuffer(const TProxyBuffer&) = delete;
    TProxyBuffer& operator=(const TProxyBuffer&) = delete;

    // The next line without its LF; empty when none came within the bound.
    std::string NextLine() {
        const auto deadline = Clock::now() + Bound;
        for (;;) {
            if (const std::size_t end = Buffered.find('\n'); end != std::string::npos) {
                std::string line = Buffered.substr(0, end);
                Buffered.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{Out.Get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "no line from qxbuffer";
                return "";
            }
            char block[512];
            const ssize_t n = ::read(Out.Get(), block, sizeof block);
            if (n <= 0) return "";
            Buffered.append(block, static_cast<std::size_t>(n));
        }
    }

    TLinkLine NextLink() {
        const std::string line = NextLine();
        const std::optional<TLinkLine> parsed = ParseLinkLine(line);
        if (!parsed) ADD_FAILURE() << "not a link line: '" << line << "'";
        return parsed.value_or(TLinkLine{});
    }

    // The exit code once the program has ended by itself.
    int WaitExit() { return Reap(); }
    int Stop(int signal = SIGTERM) {
        ::kill(Pid, signal);
        return Reap();
    }

    int Port = 0;

private:
    int Reap() {
        int status = 0;
        const auto deadline = Clock::now() + Bound;
        while (::waitpid(Pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "qxbuffer did not end";
                ::kill(Pid, SIGKILL);
                ::waitpid(Pid, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 10);
        }
        Pid = -1;
        return test::ExitCodeOf(status);
    }

    pid_t Pid = -1;
    TFileDescriptor Out;
    std::string Buffered;
};

TFileDescriptor Connect(int port) {
    TFileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!s || ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to qxbuffer");
    ::fcntl(s.Get(), F_SETFL, O_NONBLOCK);
    return s;
}

// What the collector's side saw of one link.
struct TSeen {
    int Status = -1;  // the cipher's, when the link ended
    bool ReceiveOnly = false;
    std::string Received;
    bool BufferClosed = false;       // FIN from the buffer
    bool BufferReset = false;        // ECONNRESET
    std::size_t HandshakeReads = 0;  // reads before the buffer's header was whole
};

// The collector's end of a link: a cipher object in the initiator role fed from a real socket, as the
// proxy thread feeds it. Once the link is up it sends toSend, then half-closes (unless keepOpen); it
// reads until the buffer closes, resets, or the cipher fails.
class TInitiator {
public:
    explicit TInitiator(int port, const std::string& key) : Socket(Connect(port)) {
        Cipher.Responder = false;
        Cipher.PlainAllowed = true;
        Cipher.StrictProof = true;
        Cipher.Reset();
        Cipher.Key = key;
    }

    // enough: stop once this much has arrived and all was sent (0: read to the end).
    TSeen Run(const std::string& toSend = "", bool keepOpen = false, std::size_t enough = 0) {
        TSeen seen;
        std::size_t given = 0;  // of toSend, to the cipher
        std::vector<std::uint8_t> out(4096), in(65536);
        std::size_t outBegin = 0, outEnd = 0;
        bool halfClosed = false;
        const auto deadline = Clock::now() + Bound;
        for (;;) {
            const int status = Cipher.Status();
            if (status == csWrongSecret || status == csConfigError || status == csPlainRefused) break;
            const bool up = status == csPlainLink || status == csLinkPlain || status == csLinkEnciphered;
            if (up && given < toSend.size())
                given += Cipher.WritePlain(toSend.data() + given, toSend.size() - given);
            if (outBegin == outEnd) {
                outBegin = 0;
                outEnd = Cipher.Encode(out.data(), out.size());
            }
            if (up && !keepOpen && !halfClosed && given == toSend.size() && outBegin == outEnd &&
                Cipher.OutPending() == 0) {
                ::shutdown(Socket.Get(), SHUT_WR);
                halfClosed = true;
            }
            if (seen.BufferClosed && (halfClosed || keepOpen || Cipher.ReceiveOnly())) break;
            if (enough > 0 && seen.Received.size() >= enough && given == toSend.size() &&
                outBegin == outEnd && Cipher.OutPending() == 0)
                break;

            pollfd p{Socket.Get(),
                     static_cast<short>((seen.BufferClosed ? 0 : POLLIN) | (outBegin < outEnd ? POLLOUT : 0)),
                     0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "the link stalled: status " << status << ", received "
                              << seen.Received.size();
                break;
            }
            if ((p.revents & POLLOUT) != 0) {
                const ssize_t w =
                    ::send(Socket.Get(), out.data() + outBegin, outEnd - outBegin, MSG_NOSIGNAL);
                if (w > 0) outBegin += static_cast<std::size_t>(w);
            }
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !seen.BufferClosed) {
                const ssize_t n = ::recv(Socket.Get(), in.data(), in.size(), 0);
                if (n < 0 && errno == ECONNRESET) {
                    seen.BufferReset = true;
                    break;
                }
                if (n == 0) {
                    seen.BufferClosed = true;
                    Cipher.Finish();
                } else if (n > 0) {
                    if (Cipher.RecvState() == TCipherObject::rsHeader) ++seen.HandshakeReads;
                    Feed(in.data(), static_cast<std::size_t>(n), seen.Received);
                }
            }
        }
        seen.Status = Cipher.Status();
        seen.ReceiveOnly = Cipher.ReceiveOnly();
        Drain(seen.Received);
        return seen;
    }

    // Closes with a reset, as a collector that vanishes.
    void Reset() {
        const linger abort{1, 0};
        ::setsockopt(Socket.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Socket.Reset();
    }
    void Close() { Socket.Reset(); }
    int Fd() const { return Socket.Get(); }

private:
    void Feed(std::uint8_t* data, std::size_t n, std::string& received) {
        while (n > 0) {
            const std::size_t took = Cipher.Decode(data, n);
            Drain(received);
            if (took == 0 && Cipher.InCount() == 0 && Cipher.Status() != csHandshake &&
                Cipher.Status() != csLinkPlain && Cipher.Status() != csLinkEnciphered &&
                Cipher.Status() != csPlainLink)
                return;  // failed: the cipher takes nothing more
            data += took;
            n -= took;
        }
    }
    void Drain(std::string& received) {
        char block[4096];
        for (std::size_t n; (n = Cipher.ReadPlain(block, sizeof block)) > 0;) received.append(block, n);
    }

    TFileDescriptor Socket;
    TCipherObject Cipher;
};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// ---------------------------------------------------------------------------------------------

// Links that come up and carry data both ways: what arrives is what the buffer hashed, and what the
// buffer took is what was sent.
TEST(QxbufferProxy, LinksCarryDataBothWays) {
    Watchdog watchdog;
    TempDir dir;
    const std::vector<std::string> keyed{"--key", Key};
    enum TTaken { Echoed, Filed };
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::string Key;     // the collector's
        int Status;          // the collector's cipher once the link is up
        std::size_t Stream;  // bytes of --proxy-send stream (0: none)
        std::size_t Upload;  // bytes the collector sends
        TTaken Taken;
    };
    const TCase cases[] = {
        {"keyed echo", keyed, Key, csLinkEnciphered, 0, 300'000, Echoed},
        {"keyed plain-data echo", With(keyed, {"--proxy-plain"}), Key, csLinkPlain, 0, 300'000, Echoed},
        {"keyed stream and upload", With(keyed, {"--proxy-send", "stream:1M"}), Key, csLinkEnciphered,
         1 << 20, 200'000, Filed},
        {"keyed plain-data stream", With(keyed, {"--proxy-plain", "--proxy-send", "stream:100000"}), Key,
         csLinkPlain, 100'000, 50'000, Filed},
        {"no key: plain both ways",
         {"--proxy-send", "stream:200K"},
         "",
         csPlainLink,
         200 << 10,
         70'000,
         Filed},
        {"bytewise header", With(keyed, {"--proxy-bytewise", "--proxy-send", "stream:10000"}), Key,
         csLinkEnciphered, 10'000, 1'000, Filed},
        {"lingering", With(keyed, {"--proxy-linger", "--proxy-send", "stream:5000"}), Key, csLinkEnciphered,
         5'000, 3'000, Filed},
    };
    int index = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string takePath = dir.File("taken" + std::to_string(++index));
        std::vector<std::string> args = With(c.Args, {"--links", "1"});
        if (c.Taken == Filed) args = With(args, {"--proxy-take", "file:" + takePath});
        if (c.Taken == Echoed) args = With(args, {"--proxy-take", "echo"});
        TProxyBuffer buffer(args);
        const std::string upload = Pattern(c.Upload, index);

        TInitiator collector(buffer.Port, c.Key);
        // Lingering, the buffer waits for the collector's close, so the collector ends the link.
        const bool lingering = std::find(args.begin(), args.end(), "--proxy-linger") != args.end();
        TSeen seen;
        if (lingering) {
            seen = collector.Run(upload, true, c.Stream);
            EXPECT_FALSE(seen.BufferClosed);
        } else {
            seen = collector.Run(upload);
            EXPECT_TRUE(seen.BufferClosed);
        }
        EXPECT_EQ(seen.Status, c.Status);
        collector.Close();
        const TLinkLine line = buffer.NextLink();
        EXPECT_EQ(line.Status, "ok");
        EXPECT_EQ(line.Number, 1u);
        EXPECT_EQ(line.Received, upload.size());
        EXPECT_EQ(line.ReceivedHash, Sha256(upload));
        if (c.Taken == Echoed) {
            EXPECT_TRUE(seen.Received == upload) << "the echo differs from what was sent";
            EXPECT_EQ(line.Sent, upload.size());
            EXPECT_EQ(line.SentHash, line.ReceivedHash);
        } else {
            EXPECT_EQ(seen.Received.size(), c.Stream);
            EXPECT_EQ(line.Sent, c.Stream);
            EXPECT_EQ(line.SentHash, Sha256(seen.Received));
            EXPECT_TRUE(ReadFile(takePath) == upload) << "the take file differs from what was sent";
        }
        // One byte at a time, the header cannot have come in one read.
        if (std::find(args.begin(), args.end(), "--proxy-bytewise") != args.end()) {
            EXPECT_GT(seen.HandshakeReads, 1u);
        }
        EXPECT_EQ(buffer.WaitExit(), 0);
    }
}

// "files" sends the folder's data files whole, in listing order, and keeps them; the stream is the
// same on every link, and the buffer serves links one after another.
TEST(QxbufferProxy, SendsFilesAndServesLinksInTurn) {
    Watchdog watchdog;
    TempDir dir;
    const std::string folder = dir.File("buffer");
    TProxyBuffer files(
        {"--dir", folder, "--make", "3", "--key", Key, "--proxy-send", "files", "--links", "1"});
    std::string expected;
    const std::vector<std::string> names = buffer::ListFolder(folder);
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names) expected += ReadFile(folder + "/" + name);
    TInitiator collector(files.Port, Key);
    const TSeen seen = collector.Run();
    EXPECT_TRUE(seen.Received == expected) << "got " << seen.Received.size() << " of " << expected.size();
    EXPECT_EQ(files.NextLink().Status, "ok");
    EXPECT_EQ(files.WaitExit(), 0);
    EXPECT_EQ(buffer::ListFolder(folder), names);

    TProxyBuffer twice({"--key", Key, "--proxy-send", "stream:64K", "--links", "2"});
    // The second collector connects while the first link runs: it waits in the backlog.
    TInitiator first(twice.Port, Key);
    TInitiator second(twice.Port, Key);
    const TSeen one = first.Run();
    const TLinkLine firstLine = twice.NextLink();
    const TSeen two = second.Run();
    const TLinkLine secondLine = twice.NextLink();
    EXPECT_EQ(firstLine.Number, 1u);
    EXPECT_EQ(secondLine.Number, 2u);
    EXPECT_EQ(one.Received.size(), 65536u);
    EXPECT_TRUE(one.Received == two.Received) << "the stream differs between links";
    EXPECT_EQ(secondLine.Status, "ok");
    EXPECT_EQ(twice.WaitExit(), 0);
}

// A collector that vanishes, at any point of the link, ends that link only: its line is printed and
// the next link is served.
TEST(QxbufferProxy, CollectorThatVanishesEndsOnlyItsLink) {
    Watchdog watchdog;
    TProxyBuffer buffer({"--key", Key, "--proxy-send", "stream:64M", "--links", "3"});
    {
        TInitiator collector(buffer.Port, Key);
        const TSeen seen = collector.Run("", true, 65536);
        ASSERT_GE(seen.Received.size(), 65536u);
        collector.Reset();
    }
    const TLinkLine reset = buffer.NextLink();
    EXPECT_EQ(reset.Status, "reset by collector");
    EXPECT_LT(reset.Sent, 64u << 20);
    {
        // Its FIN, not a close that may find the buffer's header unread and reset.
        const TFileDescriptor quitter = Connect(buffer.Port);
        ::shutdown(quitter.Get(), SHUT_WR);
        EXPECT_EQ(buffer.NextLink().Status, "closed by collector during handshake");
    }
    TInitiator last(buffer.Port, Key);
    EXPECT_EQ(last.Run().Received.size(), 64u << 20);
    const TLinkLine ok = buffer.NextLink();
    EXPECT_EQ(ok.Number, 3u);
    EXPECT_EQ(ok.Status, "ok");
    EXPECT_EQ(buffer.WaitExit(), 0);
}

// The buffer ends the link part-way: all it sent up to that point arrives, then a FIN or a reset.
TEST(QxbufferProxy, BreaksTheLinkAfterSomeBytes) {
    Watchdog watchdog;
    struct TCase {
        const char* Name;
        std::vector<std::string> Args;
        std::string Key;
        std::size_t Expected;
        bool Reset;
        const char* Status;
    };
    const TCase cases[] = {
        {"close",
         {"--key", Key, "--proxy-close-after", "100000"},
         Key,
         100'000,
         false,
         "closed after 100000 bytes"},
        {"reset",
         {"--key", Key, "--proxy-reset-after", "100000"},
         Key,
         100'000,
         true,
         "reset after 100000 bytes"},
        {"plain close at once", {"--proxy-close-after", "0"}, "", 0, false, "closed after 0 bytes"},
        {"reset past a block",
         {"--key", Key, "--proxy-reset-after", "300K"},
         Key,
         300 << 10,
         true,
         "reset after 307200 bytes"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TProxyBuffer buffer(With(c.Args, {"--proxy-send", "stream:1M", "--links", "1"}));
        TInitiator collector(buffer.Port, c.Key);
        const TSeen seen = collector.Run("", true);
        EXPECT_EQ(seen.Received.size(), c.Expected);
        EXPECT_EQ(seen.BufferReset, c.Reset);
        EXPECT_EQ(seen.BufferClosed, !c.Reset);
        const TLinkLine line = buffer.NextLink();
        EXPECT_EQ(line.Status, c.Status);
        EXPECT_EQ(line.Sent, c.Expected);
        EXPECT_EQ(line.SentHash, Sha256(seen.Received));
        EXPECT_EQ(buffer.WaitExit(), 0);
    }
}

// Handshakes that do not give a two-way link.
TEST(QxbufferProxy, FailedAndOneWayHandshakes) {
    Watchdog watchdog;
    {
        SCOPED_TRACE("wrong key");
        TProxyBuffer buffer(
            {"--key", Key, "--proxy-wrong-key", "--proxy-send", "stream:1000", "--links", "1"});
        TInitiator collector(buffer.Port, Key);
        const TSeen seen = collector.Run();
        EXPECT_EQ(seen.Status, csWrongSecret);
        EXPECT_TRUE(seen.Received.empty());
        collector.Close();
        const TLinkLine line = buffer.NextLink();
        EXPECT_EQ(line.Status, "closed by collector during handshake");
        EXPECT_EQ(line.Sent, 0u);
    }
    {
        SCOPED_TRACE("no proof exchange");
        TProxyBuffer buffer(
            {"--key", Key, "--proxy-no-proof", "--proxy-send", "stream:70000", "--links", "1"});
        TInitiator collector(buffer.Port, Key);
        const TSeen seen = collector.Run("never sent", true);
        EXPECT_TRUE(seen.ReceiveOnly);
        EXPECT_EQ(seen.Received.size(), 70'000u);
        collector.Close();
        const TLinkLine line = buffer.NextLink();
        EXPECT_EQ(line.Status, "ok");
        EXPECT_EQ(line.SentHash, Sha256(seen.Received));
    }
    {
        SCOPED_TRACE("reading stopped");
        TProxyBuffer buffer(
            {"--key", Key, "--proxy-stop-reading", "--proxy-send", "stream:10000", "--links", "1"});
        TInitiator collector(buffer.Port, Key);
        const TSeen seen = collector.Run(Pattern(16384, 7));
        EXPECT_EQ(seen.Received.size(), 10'000u);
        collector.Close();
        const TLinkLine line = buffer.NextLink();
        EXPECT_EQ(line.Status, "ok");
        EXPECT_EQ(line.Received, 0u);
    }
}

// A silent buffer sends nothing until the collector closes; SIGTERM ends a link and the program
// with 0.
TEST(QxbufferProxy, SilentLinkAndStop) {
    Watchdog watchdog;
    TProxyBuffer buffer({"--key", Key, "--proxy-silent"});
    {
        TFileDescriptor collector = Connect(buffer.Port);
        ::shutdown(collector.Get(), SHUT_WR);
        pollfd p{collector.Get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(Bound).count())), 1);
        char byte = 0;
        EXPECT_EQ(::recv(collector.Get(), &byte, 1, 0), 0) << "the silent buffer sent something";
    }
    const TLinkLine silent = buffer.NextLink();
    EXPECT_EQ(silent.Status, "silent");
    EXPECT_EQ(silent.Sent + silent.Received, 0u);

    // A link in its handshake (the header has come) when the signal arrives.
    TProxyBuffer waiting({"--key", Key});
    TFileDescriptor open = Connect(waiting.Port);
    pollfd p{open.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(Bound).count())), 1);
    EXPECT_EQ(waiting.Stop(), 0);
    EXPECT_EQ(waiting.NextLink().Status, "stopped");
}

TEST(QxbufferProxy, BadOptionsExitWithTwo) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--proxy", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--dir", dir.Path},
        {"--proxy", "127.0.0.1:0", "--smtp", "127.0.0.1:25", "--dir", dir.Path},
        {"--proxy", "127.0.0.1:70000"},
        {"--proxy", "127.0.0.1:0", "--proxy-wrong-key"},
        {"--proxy", "127.0.0.1:0", "--proxy-plain"},
        {"--proxy", "127.0.0.1:0", "--proxy-send", "everything"},
        {"--proxy", "127.0.0.1:0", "--proxy-send", "stream:"},
        {"--proxy", "127.0.0.1:0", "--proxy-send", "stream:12Q"},
        {"--proxy", "127.0.0.1:0", "--proxy-send", "files"},
        {"--proxy", "127.0.0.1:0", "--proxy-take", "file:"},
        {"--proxy", "127.0.0.1:0", "--proxy-take", "pipe"},
        {"--proxy", "127.0.0.1:0", "--links", "0"},
        {"--proxy", "127.0.0.1:0", "--proxy-close-after", "5", "--proxy-reset-after", "5"},
        {"--proxy", "127.0.0.1:0", "--proxy-silent", "--proxy-send", "stream:5"},
        {"--proxy", "127.0.0.1:0", "--key", Key, "--proxy-no-proof", "--proxy-take", "echo"},
        {"--proxy-linger", "--dir", dir.Path, "--make", "1"},
    };
    for (std::vector<std::string> args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        args.insert(args.begin(), QXBUFFER_PATH);
        const test::TRun run = test::RunProgram(args, 4 * Bound);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_NE(run.Err.find("qxbuffer: "), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
    }
}

}  // namespace
}  // namespace qx
