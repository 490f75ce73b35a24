/*
 * Drives TMainController against real sockets, threads and files in a temporary directory, with
 * each test calling Timer1Timer by hand instead of waiting for a timer. Each test first queues
 * sites with AddSite, then calls Create, which saves them to the site file before FormCreate reads
 * them back. Afterwards it edits live entries through Change under the list's write lock, reads
 * them back through Copy, and inspects the global CollectorThreads registry and the
 * RecordingView's status lines. SilentServer gives FTP collectors a port that never greets, so
 * they stay registered, and ParkedCollector fills thread slots without network traffic.
 */
#include "app/MainController.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collection/uCollectors.h"
#include "collection/uSMTPThread.h"
#include "collection/uFTPThread.h"
#include "platform/DateTime.h"
#include "proxylink/uProxyCollector.h"
#include "queue/uQueue.h"
#include "support/FreePort.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace qx {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Accepts FTP connections and never greets, so a collector stays busy until the server goes.
class SilentServer {
public:
    // The zeroed address leaves the port at 0, so bind takes a free loopback port that getsockname
    // then reads back; the listener never accepts, and the backlog of 64 lets many collectors
    // connect at once.
    SilentServer() {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(Listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(Listener, 64);
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&address), &length);
        Port = ntohs(address.sin_port);
    }
    ~SilentServer() { Close(); }
    // Peers then see the connection end and fail at once.
    void Close() {
        // Setting Listener to -1 makes a second call do nothing, as happens when the fixture
        // closes the server and the destructor closes it again.
        if (Listener >= 0) ::shutdown(Listener, SHUT_RDWR), ::close(Listener);
        Listener = -1;
    }
    int Port = 0;

private:
    int Listener = -1;
};

// A registered collector that only waits to be stopped.
class ParkedCollector : public TCollectorThread {
public:
    // Register puts the thread in CollectorThreads under the given site name, so FindBySite and
    // Count see it like a real collector.
    explicit ParkedCollector(const std::string& site) : TCollectorThread(site) { Register(); }
    // Stopping in the destructor lets a test keep one on the stack, as the selection test does,
    // without the thread outliving its object.
    ~ParkedCollector() override { TerminateAndWait(); }

protected:
    // Polls every 2 ms, so stopping it takes at most about that long.
    void Execute() override {
        while (!Terminated()) std::this_thread::sleep_for(2ms);
        Finished = true;
    }
};

// Records every status line in order and counts selection refreshes; Selected is what the
// controller is told is selected.
class RecordingView : public TControllerView {
public:
    void ShowStatus(const std::string& statusText) override { Statuses.push_back(statusText); }
    std::string SelectedSiteName() override { return Selected; }
    void SelectedSiteChanged() override { ++SelectionRefreshes; }

    std::vector<std::string> Statuses;
    std::string Selected;
    int SelectionRefreshes = 0;
};

class MainControllerTest : public ::testing::Test {
protected:
    MainControllerTest() {
        // The e-mail listener on a port of its own: tests run side by side, and port 25 needs root.
        WriteFile(Files.OptionsFileName, "[General]\nQueuePath=" + Dir.File("queue") + "\nArchivePath=" +
                                             Dir.File("archive") + "\n[Email]\nPort=" +
                                             std::to_string(SmtpPort) + "\n");
    }
    // The server closes first so collectors still waiting on it fail at once and do not hold up
    // FormDestroy. ModemBusy is reset here because it persists from one test to the next.
    ~MainControllerTest() override {
        Server.Close();
        if (Created) Controller.FormDestroy();
        ModemBusy = false;
    }

    // Sites saved to the site file before the controller starts.
    void AddSite(const std::string& name, TSiteMode mode, const std::string& device) {
        // Every site points at the silent server's port, so an FTP collector started for it
        // connects and then stays busy.
        auto* site = new TSiteEntry;
        site->Config.Name = name;
        site->Config.Mode = mode;
        site->Config.Device = device;
        site->Config.Port = static_cast<std::uint16_t>(Server.Port);
        site->Config.Destination = Dir.File("out/" + name + ".dat");
        Initial.Add(site);
    }
    // Sites reach the controller only through this file, so every AddSite must come before Create.
    void Create() {
        Initial.SaveToFile(Files.SitesFileName);
        Controller.FormCreate();
        Created = true;
    }
    // FindSite is valid only while Sync is held, so the write lock spans the whole change; a
    // missing name fails the test and returns before change runs.
    void Change(const std::string& name, const std::function<void(TSiteEntry&)>& change) {
        TWriteLock lock(Controller.Sites().Sync);
        TSiteEntry* site = Controller.Sites().FindSite(name);
        ASSERT_NE(site, nullptr) << name;
        change(*site);
    }
    // CopySite's result is ignored, so an unknown name yields a default-constructed entry.
    TSiteEntry Copy(const std::string& name) {
        TSiteEntry copy;
        Controller.Sites().CopySite(name, &copy);
        return copy;
    }
    // Sites with an FTP collection running (a proxy site's permanent link is no collection).
    std::vector<std::string> CollectingSites() {
        // Only these seven names are checked, and the cast skips proxy threads and
        // ParkedCollector, so the result lists just FTP collections in alphabetical order.
        std::vector<std::string> names;
        for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"}) {
            if (dynamic_cast<TFTPThread*>(CollectorThreads.FindBySite(name)) != nullptr) names.push_back(name);
        }
        return names;
    }

    // Connects to the e-mail listener once it listens on port, and reads its greeting; -1 on failure.
    int ConnectToListener(int port) {
        // Waits up to 500 × 10 ms = 5 s for a listener bound to this port, which also covers the
        // replacement listener after ApplyOptions; it connects even if the wait runs out.
        for (int attempt = 0; attempt < 500; ++attempt) {
            if (Controller.SmtpListener() != nullptr && Controller.SmtpListener()->BoundPort() == port) break;
            std::this_thread::sleep_for(10ms);
        }
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        char greeting[64] = {};
        // Success needs a connection plus a greeting that starts with "220 ", so a listener that
        // accepts but never greets also yields -1.
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::recv(s, greeting, sizeof greeting - 1, 0) <= 0 || std::string(greeting).rfind("220 ", 0) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

    test::Watchdog Guard;
    TempDir Dir;
    const int SmtpPort = test::FreeTcpPort();
    TControllerFiles Files{Dir.File("sites.csv"), Dir.File("qxcollector.ini")};
    SilentServer Server;
    TSiteList Initial;
    RecordingView View;
    // Declared after View and Files, which it is given, so both exist when it is built and are
    // destroyed only after it.
    TMainController Controller{View, false, Files};
    bool Created = false;
};

// Of the six sites only Alpha qualifies: Bravo is not pending, Charlie is e-mail, Delta is proxy,
// Echo is deferred for an hour (1/24 of a day), and Foxtrot is already active.
TEST_F(MainControllerTest, TimerStartsOnlyPendingFtpSitesThatAreIdleAndNotDeferred) {
    AddSite("Alpha", smFTP, "127.0.0.1");
    AddSite("Bravo", smFTP, "127.0.0.1");
    AddSite("Charlie", smEmail, "127.0.0.1");
    AddSite("Delta", smProxy, "127.0.0.1");
    AddSite("Echo", smFTP, "127.0.0.1");
    AddSite("Foxtrot", smFTP, "127.0.0.1");
    Create();
    for (const char* name : {"Alpha", "Charlie", "Delta", "Echo", "Foxtrot"}) {
        Change(name, [](TSiteEntry& s) { s.Pending = true; });
    }
    Change("Echo", [](TSiteEntry& s) { s.CollectDeferredUntil = Now() + 1.0 / 24; });
    Change("Foxtrot", [](TSiteEntry& s) { s.Active = true; });

    Controller.Timer1Timer();
    EXPECT_EQ(CollectingSites(), std::vector<std::string>({"Alpha"}));

    // A site whose collector is still starting gets no second one.
    Controller.Timer1Timer();
    // Alpha's collector is still waiting on the silent server, so the second tick leaves exactly
    // one non-proxy thread.
    EXPECT_EQ(CollectorThreads.Count() - CollectorThreads.CountOf<TProxyThread>(), 1);

    // Collect Now lifts the deferral; on other modes it changes nothing.
    Controller.CollectNow("Echo");
    Controller.CollectNow("Charlie");
    EXPECT_EQ(Copy("Echo").CollectDeferredUntil, 0);
    Controller.Timer1Timer();
    EXPECT_EQ(CollectingSites(), std::vector<std::string>({"Alpha", "Echo"}));
    // Bravo was never made pending, and the ticks leave it that way.
    EXPECT_EQ(Copy("Bravo").Pending, false);
}

// Forty parked threads reach MaxCollectorThreads, so nothing starts. After one is stopped, 39
// remain, and all three pending sites start in the same tick because the count is taken once at
// its start: 39 + 3 = 42.
TEST_F(MainControllerTest, FortyRunningCollectorsStopNewStartsThirtyNineDoNot) {
    AddSite("Alpha", smFTP, "127.0.0.1");
    AddSite("Bravo", smFTP, "127.0.0.1");
    AddSite("Charlie", smFTP, "127.0.0.1");
    Create();
    for (int i = 0; i < 40; ++i) (new ParkedCollector("Parked" + std::to_string(i)))->Resume();
    for (const char* name : {"Alpha", "Bravo", "Charlie"}) Change(name, [](TSiteEntry& s) { s.Pending = true; });

    Controller.Timer1Timer();
    EXPECT_TRUE(CollectingSites().empty());
    EXPECT_EQ(View.Statuses.back(), "Threads: 0 SMTP / 40 Other");

    Controller.StopSiteThread("Parked0");
    Controller.Timer1Timer();
    EXPECT_EQ(CollectingSites(), std::vector<std::string>({"Alpha", "Bravo", "Charlie"}));
    EXPECT_EQ(CollectorThreads.Count(), 42);
}

// All forty proxy sites get a thread at startup and show in the "Other" count, yet Alpha still
// starts because proxy threads are kept out of the limit.
TEST_F(MainControllerTest, ProxyLinksDoNotCountTowardTheFortyCollectors) {
    for (int i = 0; i < 40; ++i) AddSite("Link" + std::to_string(i), smProxy, "127.0.0.1");
    AddSite("Alpha", smFTP, "127.0.0.1");
    Create();
    ASSERT_EQ(CollectorThreads.Count(), 40);
    Change("Alpha", [](TSiteEntry& s) { s.Pending = true; });
    Controller.Timer1Timer();
    EXPECT_EQ(CollectingSites(), std::vector<std::string>({"Alpha"}));
    EXPECT_EQ(View.Statuses.back(), "Threads: 0 SMTP / 40 Other");  // every collector still counts
}

// A proxy thread exists right after Create, with no timer tick needed.
TEST_F(MainControllerTest, AProxySiteHasItsThreadFromStartToDeletion) {
    AddSite("Delta", smProxy, "127.0.0.1");
    Create();
    auto* first = dynamic_cast<TProxyThread*>(CollectorThreads.FindBySite("Delta"));
    ASSERT_NE(first, nullptr);

    TSiteEntry edited = Copy("Delta");
    edited.Config.Port = 4242;
    ASSERT_TRUE(Controller.EditSite("Delta", edited));
    auto* second = dynamic_cast<TProxyThread*>(CollectorThreads.FindBySite("Delta"));
    ASSERT_NE(second, nullptr);
    // A count of 1 after the edit means the edit replaced the old thread rather than adding a
    // second one.
    EXPECT_EQ(CollectorThreads.Count(), 1);

    // A client being relayed keeps the site active; deleting it ends the relay with the thread.
    Change("Delta", [](TSiteEntry& s) { s.Active = true; });
    // Unlike an FTP site, an active proxy site can be deleted; its thread goes with it.
    EXPECT_TRUE(Controller.DeleteSite("Delta"));
    EXPECT_EQ(CollectorThreads.Count(), 0);
    EXPECT_LT(Controller.Sites().IndexOfName("Delta"), 0);
}

// The device "$5551234$$" starts with "$", so Alpha counts as dial-up and waits while ModemBusy is
// set; Bravo starts, and the status line gains "/ Modem".
TEST_F(MainControllerTest, DialUpSiteWaitsForTheModemWhileANetworkSiteStarts) {
    AddSite("Alpha", smFTP, "$5551234$$");
    AddSite("Bravo", smFTP, "127.0.0.1");
    Create();
    Change("Alpha", [](TSiteEntry& s) { s.Pending = true; });
    Change("Bravo", [](TSiteEntry& s) { s.Pending = true; });
    ModemBusy = true;
    Controller.Timer1Timer();
    EXPECT_EQ(CollectingSites(), std::vector<std::string>({"Bravo"}));
    EXPECT_EQ(View.Statuses.back(), "Threads: 0 SMTP / 0 Other / Modem");
}

// The arguments are the SMTP count, the other count, the modem flag and the queue flag; the queue
// suffix is appended as "/ NO QUEUE!" with no space before it, while " / Modem" keeps its spaces.
TEST_F(MainControllerTest, StatusTextNamesEveryCondition) {
    EXPECT_EQ(TMainController::FormatStatusText(1, 2, true, false), "Threads: 1 SMTP / 2 Other / Modem/ NO QUEUE!");
    EXPECT_EQ(TMainController::FormatStatusText(0, 7, false, false), "Threads: 0 SMTP / 7 Other/ NO QUEUE!");
    EXPECT_EQ(TMainController::FormatStatusText(0, 0, false, true), "Threads: 0 SMTP / 0 Other");
}

// The first tick saves QueueID 1. After SetQueueID(500), hex 1F4, ticks 2 to 61 leave the file
// alone and tick 62 writes the new value, so saves come 61 ticks apart.
TEST_F(MainControllerTest, CountersAreSavedOnTheFirstTickAndThenEverySixtyFirst) {
    Create();
    Controller.Timer1Timer();
    EXPECT_NE(ReadFile(Files.OptionsFileName).find("QueueID_dec=$0000000000000001"), std::string::npos);

    Controller.DataQueue().SetQueueID(500);
    for (int tick = 2; tick <= 61; ++tick) Controller.Timer1Timer();
    EXPECT_EQ(ReadFile(Files.OptionsFileName).find("$00000000000001F4"), std::string::npos);
    Controller.Timer1Timer();
    EXPECT_NE(ReadFile(Files.OptionsFileName).find("QueueID_dec=$00000000000001F4"), std::string::npos);
}

// The edit supplies the name "Renamed", another destination and delivery status 3. The entry keeps
// its name "Alpha" and its last collection time, takes the new destination and status, ends up not
// pending, loses its collector, and refreshes the selection once.
TEST_F(MainControllerTest, EditKeepsTheCollectionStateAndStopsTheCollector) {
    AddSite("Alpha", smFTP, "127.0.0.1");
    Create();
    const TDateTime collected = EncodeDateTime(2026, 12, 1, 8, 0, 0, 0);
    Change("Alpha", [&](TSiteEntry& s) {
        s.Pending = true;
        s.LastCollection = collected;
    });
    Controller.Timer1Timer();
    ASSERT_NE(CollectorThreads.FindBySite("Alpha"), nullptr);

    TSiteEntry edited;
    edited.Config.Name = "Renamed";
    edited.Config.Mode = smFTP;
    edited.Config.Destination = Dir.File("elsewhere.dat");
    edited.DeliveryStatus = 3;
    ASSERT_TRUE(Controller.EditSite("Alpha", edited));

    EXPECT_EQ(CollectorThreads.FindBySite("Alpha"), nullptr);
    const TSiteEntry site = Copy("Alpha");
    EXPECT_EQ(site.Config.Name, "Alpha");  // the list stays sorted by its names
    EXPECT_EQ(site.Config.Destination, Dir.File("elsewhere.dat"));
    EXPECT_EQ(site.DeliveryStatus, 3);
    EXPECT_EQ(site.LastCollection, collected);
    EXPECT_FALSE(site.Pending);
    EXPECT_EQ(View.SelectionRefreshes, 1);
}

// An active FTP site cannot be deleted. Bravo's parked collector is stopped and unregistered
// before Bravo is removed, the operator's view drops to one entry, and an unknown name returns
// false.
TEST_F(MainControllerTest, DeleteIsRefusedWhileActiveAndOtherwiseStopsTheCollectorFirst) {
    AddSite("Alpha", smFTP, "127.0.0.1");
    AddSite("Bravo", smFTP, "127.0.0.1");
    Create();
    Change("Alpha", [](TSiteEntry& s) { s.Active = true; });
    EXPECT_FALSE(Controller.DeleteSite("Alpha"));
    EXPECT_GE(Controller.Sites().IndexOfName("Alpha"), 0);

    (new ParkedCollector("Bravo"))->Resume();
    EXPECT_TRUE(Controller.DeleteSite("Bravo"));
    EXPECT_EQ(CollectorThreads.FindBySite("Bravo"), nullptr);
    EXPECT_LT(Controller.Sites().IndexOfName("Bravo"), 0);
    EXPECT_EQ(Controller.ShadowSites().Count(), 1);
    EXPECT_FALSE(Controller.DeleteSite("Nobody"));
}

// "alpha" is refused because names compare without regard to case. An accepted new site keeps its
// Pending flag and appears in the operator's view at once.
TEST_F(MainControllerTest, NewSiteRefusesADuplicateNameAndDeliverNowSkipsProxySites) {
    AddSite("Alpha", smFTP, "127.0.0.1");
    AddSite("Delta", smProxy, "127.0.0.1");
    Create();
    TSiteEntry site;
    site.Config.Name = "alpha";
    EXPECT_FALSE(Controller.NewSite(site));
    site.Config.Name = "Bravo";
    site.Pending = true;
    EXPECT_TRUE(Controller.NewSite(site));
    EXPECT_TRUE(Copy("Bravo").Pending);
    EXPECT_EQ(Controller.ShadowSites().Count(), 3);

    // One day ahead; DeliverNow clears the deferral for the FTP site and leaves the proxy site's
    // untouched.
    const TDateTime later = Now() + 1;
    Change("Alpha", [&](TSiteEntry& s) { s.DeliveryDeferredUntil = later; });
    Change("Delta", [&](TSiteEntry& s) { s.DeliveryDeferredUntil = later; });
    Controller.DeliverNow("Alpha");
    Controller.DeliverNow("Delta");
    EXPECT_EQ(Copy("Alpha").DeliveryDeferredUntil, 0);
    EXPECT_EQ(Copy("Delta").DeliveryDeferredUntil, later);
}

// Of the three selections only "Alpha" matches the thread's site exactly, so "ALPHA" and the empty
// selection cause no refresh.
TEST_F(MainControllerTest, StatusOfTheSelectedSiteRefreshesItsPanesOnlyOnAnExactNameMatch) {
    Create();
    ParkedCollector thread("Alpha");
    View.Selected = "Alpha";
    Controller.ThreadStatusChanged(&thread, false, "Connecting");
    View.Selected = "ALPHA";
    Controller.ThreadStatusChanged(&thread, false, "Connecting");
    View.Selected = "";
    Controller.ThreadStatusChanged(&thread, false, "Connecting");
    EXPECT_EQ(View.SelectionRefreshes, 1);
}

// Bravo shows up quoted in the CSV, and 77 is saved as hex 4D. Created is cleared so the fixture's
// destructor does not call FormDestroy a second time.
TEST_F(MainControllerTest, ShutdownSavesSitesAndCounters) {
    AddSite("Alpha", smFTP, "127.0.0.1");
    Create();
    TSiteEntry site;
    site.Config.Name = "Bravo";
    ASSERT_TRUE(Controller.NewSite(site));
    Controller.DataQueue().SetQueueID(77);
    Controller.FormDestroy();
    Created = false;

    const std::string sites = ReadFile(Files.SitesFileName);
    EXPECT_NE(sites.find("\"Bravo\""), std::string::npos) << sites;
    EXPECT_NE(ReadFile(Files.OptionsFileName).find("QueueID_dec=$000000000000004D"), std::string::npos);
}

// The listener starts with the stored counter, its sessions are the status text's SMTP count, a saved
// options dialog replaces it (the new one numbering from the start), and its counter is saved when
// it has stopped.
TEST_F(MainControllerTest, EmailListenerServesCountsAndIsReplacedByNewOptions) {
    // Seeds the stored e-mail counter with hex A0 (160) under [Internal]; the listener has to
    // start with that value.
    WriteFile(Files.OptionsFileName, ReadFile(Files.OptionsFileName) + "[Internal]\nEmailID_dec=$00000000000000A0\n");
    Create();
    ASSERT_NE(Controller.SmtpListener(), nullptr);
    EXPECT_EQ(Controller.SmtpListener()->EmailID(), 0xA0);
    const int session = ConnectToListener(SmtpPort);
    ASSERT_GE(session, 0) << "the listener greets on the options' port";
    // Waits up to 5 s for the session to register, because the status line counts SMTP sessions at
    // tick time.
    for (int i = 0; i < 500 && Controller.SmtpListener()->SessionCount() != 1; ++i) std::this_thread::sleep_for(10ms);
    Controller.Timer1Timer();
    EXPECT_EQ(View.Statuses.back(), "Threads: 1 SMTP / 0 Other");

    TOptionValues values = Controller.Options().CurrentValues();
    values.Email.Port = test::FreeTcpPort();
    values.Email.Username = "other";
    Controller.ApplyOptions(values);
    char rest[128] = {};
    // A non-negative result, end of stream or leftover data, shows the old session was closed
    // rather than failing with an error.
    EXPECT_GE(::recv(session, rest, sizeof rest - 1, 0), 0) << "the old listener's session is ended";
    ::close(session);
    ASSERT_NE(Controller.SmtpListener(), nullptr);
    EXPECT_EQ(Controller.SmtpListener()->Username, "other");
    // The new listener starts numbering again from 0 instead of inheriting 160.
    EXPECT_EQ(Controller.SmtpListener()->EmailID(), 0);
    const int next = ConnectToListener(values.Email.Port);
    EXPECT_GE(next, 0) << "the new listener greets on the new port";
    if (next >= 0) ::close(next);

    // Hex 1F5 (501) has to reach the options file when the listener stops during FormDestroy, and
    // afterwards no listener remains.
    Controller.SmtpListener()->SetEmailID(0x1F5);
    Controller.FormDestroy();
    Created = false;
    EXPECT_EQ(Controller.SmtpListener(), nullptr);
    EXPECT_NE(ReadFile(Files.OptionsFileName).find("EmailID_dec=$00000000000001F5"), std::string::npos);
}

// A directory in place of the site file makes FormCreate throw and leaves SitesLoaded false;
// FormDestroy still runs, and the directory is not replaced by a saved site file.
TEST_F(MainControllerTest, AnUnreadableSiteFileStopsTheStartAndIsNeverOverwritten) {
    std::filesystem::create_directory(Files.SitesFileName);
    EXPECT_THROW(Controller.FormCreate(), std::exception);
    EXPECT_FALSE(Controller.SitesLoaded());
    Controller.FormDestroy();
    EXPECT_TRUE(std::filesystem::is_directory(Files.SitesFileName));
}

}  // namespace
}  // namespace qx
