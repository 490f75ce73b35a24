// The proxy collector relaying real loopback clients to real buffers, with a scripted modem where
// the site dials.

#include "proxylink/uProxyCollector.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collection/uCollectors.h"
#include "logging/uLogHandler.h"
#include "platform/DialUpService.h"
#include "platform/MainThread.h"
#include "platform/TcpSocket.h"
#include "proxylink/ProxyTestPeers.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"
#include "support/FreePort.h"
#include "support/ScriptedDialUp.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

// Buffer scripts name only the fields they change; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::ConnectClient;
using test::ReadToEnd;
using test::ReadUpTo;
using test::SendText;
using test::TBufferScript;
using test::TTestBuffer;

// The one site name used throughout: AddSite gives it to the entry, TProxyThread is built with it,
// and Statuses keeps only log lines whose second field equals it.
const std::string SiteName = "Relay";
// The default key for AddSite and the buffer scripts. Buffer and site must share it for the
// handshake to pass; the WrongKey case gives the buffer a different one.
const std::string Key = "00112233445566778899AABBCCDDEEFF";

// The process's sockets: the log file opens on the first line, so files are left out.
std::size_t OpenSockets() {
    // Only descriptors whose link target begins with "socket:" are counted, so files the process
    // opens along the way do not shift the count between the baseline and the later check.
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code overload does not throw: a descriptor that closes between listing and
        // reading sets error and is simply not counted.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        // rfind from position 0 can only match at index 0, so this is a prefix test.
        if (!error && target.string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

// The buffer closes its end of a link a moment after the collector's end.
bool AwaitSockets(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Exact equality is required, so a count above or below the baseline keeps waiting until the
    // 20 s deadline, then false is returned.
    while (OpenSockets() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Same seed, same bytes: a test can build the text twice and compare. The low byte of each draw
// may be any value, including NUL, CR and LF, so the relay must pass binary data unchanged.
std::string RandomText(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string text(n, '\0');
    for (auto& c : text) c = static_cast<char>(generator());
    return text;
}

class ProxyThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The main thread is marked before main-thread calls are opened; SiteList then points at
        // this fixture's list so the proxy thread finds the site AddSite puts there.
        SetMainThread();
        OpenMainThreadCalls();
        SiteList = &Sites;
        // Logs go into LogDir, the directory Statuses reads back.
        InstallLogHandler(std::make_unique<TLogHandler>(LogDir.Path));
        LocalPort = test::FreeTcpPort();
    }
    void TearDown() override {
        // The proxy thread is destroyed first, then any collector threads still registered are
        // terminated and must number zero before the dial-up service, log handler, site list and
        // modem are released.
        Thread.reset();
        CollectorThreads.TerminateAll();
        EXPECT_EQ(CollectorThreads.Count(), 0);
        InstallDialUpService(nullptr);
        ReleaseLogHandler();
        SiteList = nullptr;
        ReleaseModem();
        DialingThread = nullptr;
    }

    void AddSite(const std::string& device, int bufferPort, const std::string& key = Key,
                 const std::string& address = "0.0.0.0", const std::string& subnet = "0.0.0.0") {
        // The entry is built and added under the list's write lock, so a running thread reading
        // under a read lock never sees it half filled.
        TWriteLock lock(Sites.Sync);
        auto* entry = new TSiteEntry;
        entry->Config.Name = SiteName;
        entry->Config.Mode = smProxy;
        entry->Config.Device = device;
        entry->Config.Port = static_cast<std::uint16_t>(bufferPort);
        entry->Config.Key = key;
        entry->Config.LocalPort = static_cast<std::uint16_t>(LocalPort);
        entry->Config.LocalAddress = address;
        entry->Config.LocalSubnet = subnet;
        Sites.Add(entry);
    }

    void Start(const std::function<void(TProxyThread&)>& configure = {}) {
        Thread = std::make_unique<TProxyThread>(SiteName);
        // A short retry period keeps the port-in-use test fast.
        Thread->ListenRetryMs = 100;
        // configure runs before Resume, so settings such as HandshakeTimeoutMs are in place before
        // the thread starts.
        if (configure) configure(*Thread);
        Thread->Resume();
    }
    void StartListening(const std::function<void(TProxyThread&)>& configure = {}) {
        Start(configure);
        ASSERT_TRUE(AwaitListening());
    }

    // Waits until something listens on the local port, as the kernel's socket table shows it: a
    // probe of our own would race the thread for the port.
    bool AwaitListening() {
        char wanted[16];
        // /proc/net/tcp writes the local end as hex address, a colon, then four uppercase hex port
        // digits; port 8080 gives ":1F90".
        std::snprintf(wanted, sizeof wanted, ":%04X", LocalPort);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream table("/proc/net/tcp");
            std::string line;
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state;
                fields >> slot >> local >> remote >> state;
                // "0A" is the kernel's state code for a listening socket. The size check keeps
                // substr from starting before index 0.
                if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Waits until the statuses hold text (as "*text" for an error, " text" otherwise).
    bool AwaitStatus(const std::string& text, std::chrono::seconds bound = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            // A match must be the whole status, mark included; a text that is only part of a line
            // does not count.
            for (const std::string& status : Statuses())
                if (status == text) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // The site's statuses as its log lines hold them, oldest first: the error mark ('*' or ' ') and
    // the text. The site's own message lines begin anew with each relay; the log keeps them all.
    std::vector<std::string> Statuses() {
        std::vector<std::string> statuses;
        for (const auto& file : std::filesystem::directory_iterator(LogDir.Path)) {
            std::ifstream in(file.path());
            std::string text;
            while (std::getline(in, text)) {
                const std::vector<std::string> fields = LogFields(text);
                // Lines that are not of seven fields, not this site or not "P" in the fourth field
                // are skipped; "*E*" in the third field becomes the '*' mark.
                if (fields.size() == 7 && fields[1] == SiteName && fields[3] == "P")
                    statuses.push_back((fields[2] == "*E*" ? "*" : " ") + fields[6]);
            }
        }
        return statuses;
    }
    // A log line's fields: quoted texts (the format has no quotes inside them) and bare numbers.
    static std::vector<std::string> LogFields(std::string line) {
        // A trailing CR is dropped so lines ending in CRLF compare equal to plain texts.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        // Running while at equals the size yields a final empty field after a trailing comma:
        // "a",1, gives "a", "1" and "".
        for (std::size_t at = 0; at <= line.size();) {
            std::size_t end;
            if (at < line.size() && line[at] == '"') {
                end = line.find('"', at + 1);
                // An unclosed quote yields no fields, which the seven-field check in Statuses then
                // rejects.
                if (end == std::string::npos) return {};
                fields.push_back(line.substr(at + 1, end - at - 1));
                // Steps past the closing quote so that at lands after the comma that follows it.
                ++end;
            } else {
                // min turns npos into the line's end, so the last bare field runs to the end.
                end = std::min(line.find(',', at), line.size());
                fields.push_back(line.substr(at, end - at));
            }
            at = end + 1;
        }
        return fields;
    }
    // Exact whole-line matches are counted, which lets tests require that a line appears once, or
    // once per relay.
    int CountStatus(const std::string& text) {
        const auto all = Statuses();
        return static_cast<int>(std::count(all.begin(), all.end(), text));
    }
    bool Active() {
        TReadLock lock(Sites.Sync);
        const TSiteEntry* entry = Sites.FindSite(SiteName);
        // A missing entry reads as not active.
        return entry != nullptr && entry->Active;
    }
    TDateTime LastCollection() {
        TReadLock lock(Sites.Sync);
        const TSiteEntry* entry = Sites.FindSite(SiteName);
        return entry != nullptr ? entry->LastCollection : 0;
    }
    // The relay is over and the port takes the next client.
    void AwaitRelayEnd(int relays = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The loop stops once enough closes are logged or 20 s pass; the assertion then demands
        // exact equality, so an extra close fails too.
        while (CountStatus(" Local port closed") < relays && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(CountStatus(" Local port closed"), relays) << ::testing::PrintToString(Statuses());

    }

    test::TempDir LogDir;
    TSiteList Sites;
    int LocalPort = 0;
    std::unique_ptr<TProxyThread> Thread;
    test::Watchdog Guard;
};

struct RelayCase {
    const char* Name;
    std::string Key;
    bool Encipher;
};

class ProxyRelayTest : public ProxyThreadTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(ProxyRelayTest, RelaysBothWaysAndListensAgain) {
    const RelayCase& c = GetParam();
    // The 23-byte greeting matches the 23 bytes the client reads for it below.
    TTestBuffer buffer({.Key = c.Key, .Encipher = c.Encipher, .Greeting = "hello from the buffer\r\n"});
    AddSite("127.0.0.1", buffer.Port, c.Key);
    // The baseline is taken before the thread starts, so the final check proves that every socket
    // the thread opened is closed again.
    const std::size_t descriptors = OpenSockets();
    StartListening();
    for (int relay = 1; relay <= 2; ++relay) {
        // Each relay uses its own seed, so the second relay's data differs from the first's.
        const std::string sent = RandomText(300000, relay);
        {
            TFileDescriptor client = ConnectClient(LocalPort);
            ASSERT_TRUE(client.Valid());
            // Sent before the link is up: it waits for the handshake.
            ASSERT_TRUE(SendText(client.Get(), sent.substr(0, 1000)));
            // The client sees the greeting before it sends the remaining 299000 bytes.
            EXPECT_EQ(ReadUpTo(client.Get(), 23), "hello from the buffer\r\n");
            ASSERT_TRUE(SendText(client.Get(), sent.substr(1000)));
            ::shutdown(client.Get(), SHUT_WR);
            // Everything comes back, then the end of the stream: nothing lost at the half-close.
            EXPECT_EQ(ReadToEnd(client.Get()) == sent, true);
        }
        AwaitRelayEnd(relay);
        // Received accumulates over both links: 300000 bytes after the first relay, 600000 after
        // the second.
        EXPECT_EQ(buffer.Received().size(), sent.size() * static_cast<std::size_t>(relay));
    }
    EXPECT_EQ(buffer.Links, 2);
    EXPECT_FALSE(Active());
    EXPECT_GT(LastCollection(), 0);
    const std::vector<std::string> expected{" Local port connected", " Link established", " Remote port connected",
                                            " Local port closed"};
    std::vector<std::string> statuses = Statuses();
    // Cut to four, so only the first relay's opening lines are compared.
    statuses.resize(4);
    EXPECT_EQ(statuses, expected);
    Thread->Terminate();
    Thread->WaitFor();
    Thread.reset();
    // The socket count can only settle once the buffer has closed its own end as well.
    EXPECT_TRUE(AwaitSockets(descriptors));
}

INSTANTIATE_TEST_SUITE_P(ProxyLinks, ProxyRelayTest,
                         ::testing::Values(RelayCase{"Enciphered", Key, true}, RelayCase{"PlainHeader", Key, false},
                                           RelayCase{"PlainDevice", "", false}),
                         [](const auto& p) { return std::string(p.param.Name); });

struct FailureCase {
    const char* Name;
    TBufferScript Script;
    std::string Status;
};

class ProxyFailureTest : public ProxyThreadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProxyFailureTest, EndsTheRelayAndListensAgain) {
    const FailureCase& c = GetParam();
    TTestBuffer buffer(c.Script);
    AddSite("127.0.0.1", buffer.Port);
    // A short handshake limit ends the Silent case in half a second.
    StartListening([](TProxyThread& thread) { thread.HandshakeTimeoutMs = 500; });
    for (int relay = 1; relay <= 2; ++relay) {
        TFileDescriptor client = ConnectClient(LocalPort);
        ASSERT_TRUE(SendText(client.Get(), "for an unproven buffer"));
        EXPECT_EQ(ReadToEnd(client.Get()), "");  // no byte of an unverified link reaches the client
        AwaitRelayEnd(relay);
    }
    // Each failing status is logged once per relay: twice.
    EXPECT_EQ(CountStatus(c.Status), 2) << ::testing::PrintToString(Statuses());
    // The client's bytes never reach a buffer that failed the check.
    EXPECT_EQ(buffer.Received(), "");
    EXPECT_FALSE(Active());
}

INSTANTIATE_TEST_SUITE_P(
    ProxyBuffers, ProxyFailureTest,
    ::testing::Values(FailureCase{"WrongKey", {.Key = "0F1E2D3C", .Greeting = "secret"}, "*Bad secret"},
                      FailureCase{"WrongProof", {.Key = Key, .WrongProof = true, .Greeting = "secret"}, "*Bad secret"},
                      FailureCase{"Silent", {.Key = Key, .Silent = true}, "*Handshake timed out"}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST_F(ProxyThreadTest, APlainDeviceShorterThanAHeaderIsRelayedAtOnce) {
    TTestBuffer buffer({.Greeting = "OK\r\n"});
    AddSite("127.0.0.1", buffer.Port, "");
    // Ten minutes is far beyond the client's 20 s receive limit, so the greeting can only arrive
    // if it is relayed without waiting for a full header.
    StartListening([](TProxyThread& thread) { thread.HandshakeTimeoutMs = 600000; });
    TFileDescriptor client = ConnectClient(LocalPort);
    // The device waits for the client: its four bytes must not wait for 44 more.
    EXPECT_EQ(ReadUpTo(client.Get(), 4), "OK\r\n");
    ASSERT_TRUE(SendText(client.Get(), "ping"));
    EXPECT_EQ(ReadUpTo(client.Get(), 4), "ping");
}

TEST_F(ProxyThreadTest, AReceiveOnlyLinkKeepsTheClientsBytesAndSaysSo) {
    // The buffer sends a header without the proof flag and then its greeting at once, and it keeps
    // whatever it receives.
    TTestBuffer buffer({.Key = Key, .NoProofFlag = true, .Greeting = "readings 1 2 3\r\n"});
    AddSite("127.0.0.1", buffer.Port);
    StartListening();
    TFileDescriptor client = ConnectClient(LocalPort);
    EXPECT_EQ(ReadUpTo(client.Get(), 16), "readings 1 2 3\r\n");
    ASSERT_TRUE(SendText(client.Get(), "a command"));
    // The client's bytes are refused with an error status instead of being sent.
    EXPECT_TRUE(AwaitStatus("*Buffer link is receive-only: client data not sent"));
    EXPECT_EQ(buffer.Received(), "");
}

TEST_F(ProxyThreadTest, TheBuffersEndDeliversItsTailThenEndsTheRelay) {
    // The buffer sends 100000 bytes without echoing, then ends its stream.
    TTestBuffer buffer({.Key = Key, .Greeting = RandomText(100000, 9), .Echo = false, .CloseAfterGreeting = true});
    AddSite("127.0.0.1", buffer.Port);
    StartListening();
    TFileDescriptor client = ConnectClient(LocalPort);
    // The whole greeting has to arrive before the stream ends.
    EXPECT_TRUE(ReadToEnd(client.Get()) == RandomText(100000, 9));
    client.Reset();
    AwaitRelayEnd();
    const std::vector<std::string> statuses = Statuses();
    ASSERT_GE(statuses.size(), 2u);
    // The last line is the local close that AwaitRelayEnd waited for; the buffer's end comes just
    // before it.
    EXPECT_EQ(statuses[statuses.size() - 2], " Remote port terminated");
}

TEST_F(ProxyThreadTest, AClientOutsideTheRangeIsClosedAndNeverLinked) {
    TTestBuffer buffer({.Key = Key, .Greeting = "hi"});
    AddSite("127.0.0.1", buffer.Port, Key, "127.0.0.9", "255.255.255.255");
    StartListening();
    {
        TFileDescriptor outsider = ConnectClient(LocalPort, "127.0.0.1");
        // The outsider gets an immediate end of stream with no data.
        EXPECT_EQ(ReadToEnd(outsider.Get()), "");
    }
    TFileDescriptor insider = ConnectClient(LocalPort, "127.0.0.9");
    EXPECT_EQ(ReadUpTo(insider.Get(), 2), "hi");
    // Only the insider reached the buffer, and only the insider is logged as connected.
    EXPECT_EQ(buffer.Links, 1);
    EXPECT_EQ(CountStatus(" Local port connected"), 1);
}

struct ConfigCase {
    const char* Name;
    std::string Address, Subnet;
    bool NoPort;
    std::string Status;
};

class ProxyConfigTest : public ProxyThreadTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ProxyConfigTest, ABadLocalSettingListensNowhere) {
    const ConfigCase& c = GetParam();
    // With NoPort the site is given local port 0, and there is no port worth probing afterwards.
    if (c.NoPort) LocalPort = 0;
    // Nothing listens on the remote port; the test never gets that far.
    AddSite("127.0.0.1", test::FreeTcpPort(), Key, c.Address, c.Subnet);
    Start();
    EXPECT_TRUE(AwaitStatus(c.Status)) << ::testing::PrintToString(Statuses());
    if (!c.NoPort) {
        EXPECT_FALSE(ConnectClient(LocalPort).Valid());
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProxySettings, ProxyConfigTest,
    ::testing::Values(
        ConfigCase{"NotAnAddress", "localhost", "0.0.0.0", false,
                   "*Config error: Local IP 'localhost' is not a dotted IPv4 address"},
        ConfigCase{"ShortSubnet", "10.0.0.0", "255.255.255", false,
                   "*Config error: Local Subnet '255.255.255' is not a dotted IPv4 address"},
        ConfigCase{"NoLocalPort", "0.0.0.0", "0.0.0.0", true, "*Config error: no local port"}),
    [](const auto& p) { return std::string(p.param.Name); });

TEST_F(ProxyThreadTest, APortInUseIsReportedOnceAndTakenWhenFree) {
    TTestBuffer buffer({.Key = Key, .Greeting = "hi"});
    AddSite("127.0.0.1", buffer.Port);
    TFileDescriptor holder(NewTcpSocket());
    // The port is taken before the thread starts, so its first attempt to listen fails.
    ASSERT_EQ(ListenOnPort(holder.Get(), static_cast<std::uint16_t>(LocalPort), 1), 0);
    Start();
    ASSERT_TRUE(AwaitStatus("*Socket error 98"));
    // Several retries pass meanwhile (100 ms apart) without a new line.
    std::this_thread::sleep_for(500ms);
    // Once the holder is released, a later retry succeeds.
    holder.Reset();
    ASSERT_TRUE(AwaitStatus(" Local port listening"));
    // The failure is logged once, however many retries failed.
    EXPECT_EQ(CountStatus("*Socket error 98"), 1);
    TFileDescriptor client = ConnectClient(LocalPort);
    EXPECT_EQ(ReadUpTo(client.Get(), 2), "hi");
}

TEST_F(ProxyThreadTest, StoppingMidRelayEndsItAndFreesThePort) {
    TTestBuffer buffer({.Key = Key, .Greeting = "hi"});
    AddSite("127.0.0.1", buffer.Port);
    const std::size_t descriptors = OpenSockets();
    StartListening();
    TFileDescriptor client = ConnectClient(LocalPort);
    ASSERT_EQ(ReadUpTo(client.Get(), 2), "hi");
    // The site counts as active while a relay runs.
    EXPECT_TRUE(Active());
    Thread->Terminate();
    Thread->WaitFor();
    Thread.reset();
    EXPECT_FALSE(Active());
    EXPECT_EQ(ReadToEnd(client.Get()), "");
    EXPECT_EQ(CountStatus(" Local port closed"), 0);  // a stop is no relay end
    client.Reset();
    EXPECT_TRUE(AwaitSockets(descriptors));
    // A new thread for the site takes the port again at once.
    StartListening();
    TFileDescriptor next = ConnectClient(LocalPort);
    EXPECT_EQ(ReadUpTo(next.Get(), 2), "hi");
}

class ProxyModemTest : public ProxyThreadTest {
protected:
    void SetUp() override {
        ProxyThreadTest::SetUp();
        Service = std::make_shared<TScriptedDialUp>();
        // A single scripted dial-up entry, selected for use just below.
        Service->Entries = {{"Tarrowin", "000", "", ""}};
        Service->ServerIpAddress = "127.0.0.1";
        InstallDialUpService(Service);
        SetDialUpEntry("Tarrowin");
    }
    std::shared_ptr<TScriptedDialUp> Service;
};

TEST_F(ProxyModemTest, DialsPerClientButNotForAProbe) {
    TTestBuffer buffer({.Key = Key, .Greeting = "hi"});
    AddSite("$5551234$$", buffer.Port);
    StartListening();
    // A port probe: connected and gone before anything is dialled.
    ConnectClient(LocalPort).Reset();
    // The probe still ends a relay, so the loop below counts on from 2.
    AwaitRelayEnd(1);
    EXPECT_TRUE(Service->Dialled().empty());
    EXPECT_EQ(buffer.Links, 0);
    for (int relay = 2; relay <= 3; ++relay) {
        TFileDescriptor client = ConnectClient(LocalPort);
        EXPECT_EQ(ReadUpTo(client.Get(), 2), "hi");
        client.Reset();
        AwaitRelayEnd(relay);
    }
    ASSERT_EQ(Service->Dialled().size(), 2u);
    // The number dialled is the one embedded in the site's device string.
    EXPECT_EQ(Service->Dialled()[0].PhoneNumber, "5551234");
    // Each dial is hung up again and no call stays open.
    EXPECT_EQ(Service->HangUps(), 2);
    EXPECT_FALSE(Service->CallOpen());
    EXPECT_FALSE(ModemBusy.load());
}

TEST_F(ProxyModemTest, AFailedDialAnswersTheClientWithAClose) {
    // A nonzero dial result makes the dial fail.
    Service->DialResult = 633;
    TTestBuffer buffer({.Key = Key, .Greeting = "hi"});
    AddSite("$5551234$$", buffer.Port);
    StartListening();
    TFileDescriptor client = ConnectClient(LocalPort);
    ASSERT_TRUE(SendText(client.Get(), "x"));
    // The client's only answer is the end of its stream.
    EXPECT_EQ(ReadToEnd(client.Get()), "");
    EXPECT_TRUE(AwaitStatus("*Could not connect the link"));
    AwaitRelayEnd();
    // The buffer is never reached.
    EXPECT_EQ(buffer.Links, 0);
    EXPECT_FALSE(ModemBusy.load());
}

TEST_F(ProxyModemTest, ALineThatDropsEndsTheRelay) {
    // The script ends in a disconnect that carries a 400 ms value; the client still reads the
    // greeting before its stream ends.
    Service->Steps = {{dsOpenPort}, {dsConnectDevice}, {dsConnected}, {dsDisconnected, 400ms}};
    TTestBuffer buffer({.Key = Key, .Greeting = "hi"});
    AddSite("$5551234$$", buffer.Port);
    StartListening();
    TFileDescriptor client = ConnectClient(LocalPort);
    EXPECT_EQ(ReadUpTo(client.Get(), 2), "hi");
    EXPECT_EQ(ReadToEnd(client.Get()), "");
    EXPECT_TRUE(AwaitStatus("*Dial-up line dropped"));
    AwaitRelayEnd();
    // The modem is released once the relay has ended.
    EXPECT_FALSE(ModemBusy.load());
}

}  // namespace
}  // namespace qx
