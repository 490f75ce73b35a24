/*
 * Tests dial-up collection: TCollectorModemThread turning a '$'-separated device text and a
 * phonebook entry into dial parameters, dialling through a scripted service installed with
 * InstallDialUpService, the status lines produced from dial states, and the hang-up that gives
 * back the shared modem token and DialingThread. TDialCollector runs Dial, optional work and
 * HangUp inside Execute, and the fixture's Run resumes it with an OnStatus that records each
 * delivery and whether it arrived on the main thread. SetUp installs a fresh scripted service and
 * selects its entry; TearDown removes it and resets the modem, DialingThread and entry name. The
 * last test drives a TFTPThread over the scripted link to a local FTP server process.
 */
#include "collection/RasManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection/uCollectors.h"
#include "collection/uFTPThread.h"
#include "platform/MainThread.h"
#include "support/ScriptedDialUp.h"
#include "queue/QueueGlobal.h"
#include "sites/SiteListGlobal.h"
#include "sites/TMRWSync.h"
#include "support/ServerProcess.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"


namespace qx {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// The site under test and the phonebook entry the scripted service lists, with the stored values
// that empty or '*' device fields fall back to.
const std::string SiteName = "North";
const std::string Entry = "Tarrowin";
const std::string StoredPhone = "5550000";
const std::string StoredUser = "stored";
const std::string StoredPassword = "storedpw";

// A dial-up collector the way the real ones are built, whose work between Dial and HangUp is given by
// the test.
class TDialCollector : public TCollectorModemThread {
public:
    // ParseDevice runs at construction, so UseModem, Host and DialParams can be checked without
    // ever resuming the thread.
    TDialCollector(const std::string& site, const std::string& device) : TCollectorModemThread(site) {
        LoadSite(site);
        Register();
        ParseDevice(device);
    }
    ~TDialCollector() override { TerminateAndWait(); }

    std::function<void(TDialCollector&)> WhileConnected;
    // DialResult is atomic. The other two results are plain fields, written by the worker and read
    // only after WaitFor.
    std::atomic<bool> DialResult{false};
    std::string HostAfterDial;  // read once the thread has ended
    bool ActiveAfterDial = false;

protected:
    // HangUp runs after a failed dial too, which is why every expected status list ends with
    // HangUpStatuses. WhileConnected runs only after a successful Dial. The FindSite result is
    // dereferenced directly, so SiteName must name a listed site.
    void Execute() override {
        if (!Terminated()) {
            DialResult = Dial();
            HostAfterDial = Host;
            {
                TReadLock lock(SiteList->Sync);
                ActiveAfterDial = SiteList->FindSite(SiteName())->Active;
            }
            if (DialResult && WhileConnected) WhileConnected(*this);
            HangUp();
        }
        Finished = true;
    }
};

class DialUpTest : public ::testing::Test {
protected:
    // SetUp adds the site and installs it as SiteList before the service, so collectors built in a
    // test can load it.
    void SetUp() override {
        SetMainThread();
        OpenMainThreadCalls();
        AddSite(SiteName);
        SiteList = &Sites;
        InstallScriptedService();
    }
    // A fresh scripted service with the entry the sites use, and the texts of the errors it scripts.
    void InstallScriptedService() {
        Service = std::make_shared<TScriptedDialUp>();
        Service->Entries = {{"Other", "111", "other", "otherpw"},
                            {Entry, StoredPhone, StoredUser, StoredPassword}};
        Service->ErrorTexts = {
            {633, "The port is already in use"}, {678, "There is no answer"}, {731, "No IP projection"}};
        InstallDialUpService(Service);
        SetDialUpEntry(Entry);
    }
    // The entry name is reset because several cases change it with SetDialUpEntry.
    void TearDown() override {
        CollectorThreads.TerminateAll();
        EXPECT_EQ(CollectorThreads.Count(), 0);
        InstallDialUpService(nullptr);
        Service.reset();
        SiteList = nullptr;
        ReleaseModem();
        DialingThread = nullptr;
        SetDialUpEntry(Entry);
    }

    // The user and password match those the FTP test's server is started with; the port is
    // replaced there by the server's own.
    void AddSite(const std::string& name, int port = 21) {
        TWriteLock lock(Sites.Sync);
        auto* entry = new TSiteEntry;
        entry->Config.Name = name;
        entry->Config.Port = static_cast<std::uint16_t>(port);
        entry->Config.User = "buffer";
        entry->Config.Password = "s3cret";
        entry->Pending = true;
        Sites.Add(entry);
    }
    // The site's status lines in the order they were set: the error mark ('*' or ' ') and the text.
    std::vector<std::string> Statuses() {
        TReadLock lock(Sites.Sync);
        std::vector<std::string> statuses;
        if (const TSiteEntry* entry = Sites.FindSite(SiteName)) {
            for (auto line = entry->Messages.rbegin(); line != entry->Messages.rend(); ++line) {
                const std::size_t mark = line->find('>');
                statuses.push_back(mark == std::string::npos ? "?" + *line : line->substr(mark + 1));
            }
        }
        return statuses;
    }
    // Dereferences without a check; SetUp always adds the site.
    bool Active() {
        TReadLock lock(Sites.Sync);
        return Sites.FindSite(SiteName)->Active;
    }

    // Runs the collector to its end as the controller would, the statuses reaching the main thread.
    void Run(TDialCollector& collector, const std::function<void()>& whileRunning = {}) {
        collector.OnStatus = [this](TCollectorThread*, bool error, const std::string& text) {
            Delivered.push_back((error ? "*" : " ") + text);
            OnMainThread = OnMainThread && IsMainThread();
        };
        collector.Resume();
        if (whileRunning) whileRunning();
        collector.WaitFor();
        EXPECT_TRUE(collector.Finished);
        EXPECT_EQ(collector.FatalException(), "");
    }

    // What every call leaves behind, whatever its outcome.
    void ExpectAllGivenBack() {
        EXPECT_FALSE(ModemBusy.load());
        EXPECT_EQ(DialingThread.load(), nullptr);
        EXPECT_FALSE(Active());
        EXPECT_FALSE(Service->CallOpen()) << "the call was not hung up";
    }

    test::Watchdog Guard;
    TSiteList Sites;
    std::shared_ptr<TScriptedDialUp> Service;
    std::vector<std::string> Delivered;  // main thread only
    bool OnMainThread = true;
};

// `a` is taken by value, so the caller's vector is not modified.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two statuses HangUp files at the end of every run in these tests.
const std::vector<std::string> HangUpStatuses = {" Hanging up", " Closed modem"};

// ---------------------------------------------------------------------------------------------
// The device text

TEST_F(DialUpTest, DeviceTextFieldsOverrideOrKeepTheEntrysValues) {
    // Longer than the caps, which cut the phone to 128 bytes and the user and password to 256.
    const std::string longPhone(200, '9');
    const std::string longUser(300, 'u');
    const std::string longPassword(300, 'p');
    // 127 bytes and a two-byte character: the cut leaves the character out rather than half of it.
    const std::string splitPhone = std::string(127, '1') + "\xc3\xa9";
    struct Case {
        std::string Device;
        std::string Phone;
        std::string User;
        std::string Password;
        std::string Host;
    };
    // After the leading '$' come phone, user, password and host; the host takes the rest, '$'
    // included, so "$5551234$ann$pw1$a$b" gives host "a$b". An empty or single '*' field keeps the
    // stored value, "**" is taken as it is, and spaces are kept.
    const std::vector<Case> cases = {
        {"$$$", StoredPhone, StoredUser, StoredPassword, ""},
        {"$", StoredPhone, StoredUser, StoredPassword, ""},
        {"$5551234", "5551234", StoredUser, StoredPassword, ""},
        {"$5551234$*$", "5551234", StoredUser, StoredPassword, ""},
        {"$*$*$*", StoredPhone, StoredUser, StoredPassword, ""},
        {"$5551234$ann$pw1", "5551234", "ann", "pw1", ""},
        {"$$ann$", StoredPhone, "ann", StoredPassword, ""},
        {"$$$pw1", StoredPhone, StoredUser, "pw1", ""},
        {"$5551234$ann$pw1$10.1.2.3", "5551234", "ann", "pw1", "10.1.2.3"},
        {"$5551234$ann$pw1$a$b", "5551234", "ann", "pw1", "a$b"},
        {"$$$$host", StoredPhone, StoredUser, StoredPassword, "host"},
        {"$ 5$ a $ p ", " 5", " a ", " p ", ""},
        {"$**$**$**", "**", "**", "**", ""},
        {"$" + longPhone + "$" + longUser + "$" + longPassword, longPhone.substr(0, 128),
         longUser.substr(0, 256), longPassword.substr(0, 256), ""},
        {"$" + splitPhone, splitPhone.substr(0, 127), StoredUser, StoredPassword, ""},
    };
    // The collectors are only constructed, so RasConn stays 0, and Size is set because the entry
    // exists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Device);
        TDialCollector collector(SiteName, c.Device);
        EXPECT_TRUE(collector.UseModem);
        EXPECT_EQ(collector.Host, c.Host);
        EXPECT_EQ(collector.RasConn, 0u);
        EXPECT_EQ(collector.DialParams.Size, RasDialParamsSize);
        EXPECT_EQ(collector.DialParams.EntryName, Entry);
        EXPECT_EQ(collector.DialParams.PhoneNumber, c.Phone);
        EXPECT_EQ(collector.DialParams.UserName, c.User);
        EXPECT_EQ(collector.DialParams.Password, c.Password);
    }

    // A network device: the whole text is the host, and the dial-up service is not asked.
    for (const std::string device : {"buffer.example", "10.0.0.7", "", "host$with$dollars"}) {
        SCOPED_TRACE(device);
        const int calls = Service->Calls();
        TDialCollector collector(SiteName, device);
        EXPECT_FALSE(collector.UseModem);
        EXPECT_EQ(collector.Host, device);
        EXPECT_EQ(collector.DialParams.Size, 0u);
        EXPECT_EQ(Service->Calls(), calls);
    }
}

// An exact name wins over a match ignoring case, so "tarrowin" gets its own entry although
// "Tarrowin" comes first. Otherwise case is ignored and EntryName takes the listed spelling, as
// "OTHER" gives "Other". A failing entry listing or an unknown name leaves Size 0 and the fields
// empty. The long entry's phone of 140 is cut to 128, and its user of 260 and password of 257 to
// 256.
TEST_F(DialUpTest, TheEntryIsFoundByNameRegardlessOfCaseAndItsValuesCutToFit) {
    Service->Entries.push_back({"Long", std::string(140, '7'), std::string(260, 'u'), std::string(257, 'p')});
    Service->Entries.push_back({"tarrowin", "222", "lower", "lowerpw"});
    struct Case {
        std::string Wanted;
        int EnumResult;
        std::uint32_t Size;
        std::string EntryName;
        std::string Phone;
    };
    const std::vector<Case> cases = {
        {"Tarrowin", 0, RasDialParamsSize, "Tarrowin", StoredPhone},
        {"tarrowin", 0, RasDialParamsSize, "tarrowin", "222"},  // the exact name before another case
        {"OTHER", 0, RasDialParamsSize, "Other", "111"},
        {"Long", 0, RasDialParamsSize, "Long", std::string(128, '7')},
        {"Elsewhere", 0, 0, "", ""},
        {"Tarrowin", 603, 0, "", ""},  // the listing failed: nothing is found
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Wanted + " " + std::to_string(c.EnumResult));
        SetDialUpEntry(c.Wanted);
        Service->EnumResult = c.EnumResult;
        TDialCollector collector(SiteName, "$$$");
        EXPECT_TRUE(collector.UseModem);  // a dial-up site even when its entry is missing
        EXPECT_EQ(collector.DialParams.Size, c.Size);
        EXPECT_EQ(collector.DialParams.EntryName, c.EntryName);
        EXPECT_EQ(collector.DialParams.PhoneNumber, c.Phone);
        if (c.Wanted == "Long") {
            EXPECT_EQ(collector.DialParams.UserName, std::string(256, 'u'));
            EXPECT_EQ(collector.DialParams.Password, std::string(256, 'p'));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dialling and hanging up

TEST_F(DialUpTest, DialsConnectsLearnsTheServerAddressAndHangsUp) {
    // The happy path: phone, user and password from the device reach the service, Host becomes the
    // server address from the connection's projection, and the site is active while connected. The
    // statuses start with "Dialling <phone>", follow the dial states and end with the hang-up's,
    // and the same list reaches the main thread in order.
    Service->ServerIpAddress = "192.0.2.17";
    TDialCollector collector(SiteName, "$5551234$ann$pw1");
    std::atomic<bool> modemHeld{false};
    std::atomic<bool> receivesNotifications{false};
    // Runs on the worker while connected, so it records into atomics.
    collector.WhileConnected = [&](TDialCollector& self) {
        modemHeld = ModemBusy.load() && self.OwnsModem;
        receivesNotifications = DialingThread.load() == &self;
    };
    Run(collector);

    EXPECT_TRUE(collector.DialResult);
    EXPECT_EQ(collector.HostAfterDial, "192.0.2.17");
    EXPECT_TRUE(collector.ActiveAfterDial);
    EXPECT_TRUE(modemHeld);
    EXPECT_TRUE(receivesNotifications);
    const std::vector<std::string> expected =
        Concat({" Dialling 5551234", " Opening port", " Connecting device", " Device connected",
                " Authenticated", " Connected", " Connected"},
               HangUpStatuses);
    EXPECT_EQ(Statuses(), expected);
    EXPECT_EQ(Delivered, expected);
    EXPECT_TRUE(OnMainThread);
    const std::vector<TDialUpParams> dialled = Service->Dialled();
    ASSERT_EQ(dialled.size(), 1u);
    EXPECT_EQ(dialled[0].EntryName, Entry);
    EXPECT_EQ(dialled[0].PhoneNumber, "5551234");
    EXPECT_EQ(dialled[0].UserName, "ann");
    EXPECT_EQ(dialled[0].Password, "pw1");
    EXPECT_EQ(Service->HangUps(), 1);
    EXPECT_EQ(collector.RasConn, 0u);
    EXPECT_FALSE(collector.OwnsModem);
    EXPECT_EQ(collector.LastRasError, "");
    ExpectAllGivenBack();
}

// Dial fails before contacting the service, so there is no "Dialling" status and nothing is
// dialled. The hang-up statuses are still filed, but the other thread's token and DialingThread
// stay as they were.
TEST_F(DialUpTest, WhileAnotherThreadHoldsTheModemNothingIsDialledAndItsHoldStays) {
    ASSERT_TRUE(TryAcquireModem());
    // Never resumed; it serves only as the pointer held in DialingThread.
    TDialCollector other("Elsewhere", "$1$$");
    DialingThread = &other;
    TDialCollector collector(SiteName, "$5551234$ann$pw1");
    Run(collector);

    EXPECT_FALSE(collector.DialResult);
    EXPECT_EQ(Statuses(), HangUpStatuses);  // no "Dialling"
    EXPECT_TRUE(ModemBusy.load());
    EXPECT_EQ(DialingThread.load(), &other);
    EXPECT_FALSE(collector.OwnsModem);
    EXPECT_TRUE(Service->Dialled().empty());
    EXPECT_FALSE(Active());
    DialingThread = nullptr;
}

// Each case reinstalls the service, applies its script and clears the site's messages before
// dialling. Failures before a call exists (no entry, no service, dial refused) file an error
// status and leave nothing to hang up with the service. Failures after the call has started make
// HangUp close it with the service, and every case ends with the modem and site given back.
TEST_F(DialUpTest, FailuresAndOddStatesOnTheWayToAConnection) {
    using Steps = std::vector<TScriptedDialUp::TStep>;
    const std::vector<std::string> dialling = {" Dialling 5551234", " Opening port", " Connecting device"};
    struct Case {
        const char* Name;
        std::function<void(TScriptedDialUp&)> Script;
        bool Connects;
        std::vector<std::string> Statuses;  // before the hang-up's
        std::size_t Dialled;
        int HungUp;
    };
    const std::vector<Case> cases = {
        {"entry missing",
         [](TScriptedDialUp&) { SetDialUpEntry("Elsewhere"); },
         false,
         {"*Could not locate connection"},
         0,
         0},
        {"no dial-up service",
         [](TScriptedDialUp&) { InstallDialUpService(nullptr); },
         false,
         {"*Could not locate connection"},
         0,
         0},
        {"dialling refused",
         [](TScriptedDialUp& s) { s.DialResult = 633; },
         false,
         {" Dialling 5551234", "*Error dialling RAS: The port is already in use"},
         1,
         0},
        {"refused with a code the service has no text for",
         [](TScriptedDialUp& s) { s.DialResult = 999; },
         false,
         {" Dialling 5551234", "*Error dialling RAS: Dial-up error 999"},
         1,
         0},
        {"failure while dialling",
         [](TScriptedDialUp& s) {
             // The third step carries error 678, so its state text is filed before the error text,
             // and "Connecting device" appears twice.
             s.Steps = Steps{{dsOpenPort}, {dsConnectDevice}, {dsConnectDevice, 0ms, 678}};
         },
         false, Concat(dialling, {" Connecting device", "*There is no answer"}), 1, 1},
        {"disconnected while dialling",
         [](TScriptedDialUp& s) {
             s.Steps = Steps{{dsOpenPort}, {dsConnectDevice}, {dsDisconnected}};
         },
         false, Concat(dialling, {" Disconnected"}), 1, 1},
        {"connected without an address",
         [](TScriptedDialUp& s) { s.ProjectionResult = 731; },
         false,
         {" Dialling 5551234", " Opening port", " Connecting device", " Device connected", " Authenticated",
          " Connected", " Connected", "*Could not find remote IP address (731:No IP projection)"},
         1,
         1},
        {"states outside the table",
         [](TScriptedDialUp& s) {
             // 77, 0x1004 and -1 lie outside the state table, so each is reported as "Unknown
             // state", and the call still connects.
             s.Steps = Steps{{dsOpenPort}, {77}, {0x1004}, {-1}, {dsConnected}};
         },
         true,
         {" Dialling 5551234", " Opening port", " Unknown state", " Unknown state", " Unknown state",
          " Connected", " Connected"},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        InstallScriptedService();
        c.Script(*Service);
        {
            TWriteLock lock(Sites.Sync);
            Sites.FindSite(SiteName)->Messages.clear();
        }
        TDialCollector collector(SiteName, "$5551234$ann$pw1");
        Run(collector);

        EXPECT_EQ(collector.DialResult, c.Connects);
        EXPECT_EQ(collector.HostAfterDial, c.Connects ? "127.0.0.1" : "");
        EXPECT_EQ(Statuses(), Concat(c.Statuses, HangUpStatuses));
        EXPECT_EQ(Service->Dialled().size(), c.Dialled);
        EXPECT_EQ(Service->HangUps(), c.HungUp);
        ExpectAllGivenBack();
    }
}

// The second step stalls for a day. Main-thread calls are drained until the first two statuses
// arrive, which shows the dial is under way, and then Terminate alone ends the wait. Dial returns
// false and HangUp still closes the call with the service.
TEST_F(DialUpTest, TerminationWhileDiallingEndsTheWaitAndHangsUpTheCall) {
    // The call stalls after its first state: nothing but termination ends the wait.
    Service->Steps = {{dsOpenPort}, {dsConnectDevice, 24h}};
    TDialCollector collector(SiteName, "$5551234$$");
    Run(collector, [&] {
        RunMainThreadCallsUntil([&] {
            return Delivered.size() >= 2;  // "Dialling" and "Opening port"
        });
        collector.Terminate();
    });

    EXPECT_FALSE(collector.DialResult);
    EXPECT_EQ(Statuses(), Concat({" Dialling 5551234", " Opening port"}, HangUpStatuses));
    EXPECT_EQ(Service->HangUps(), 1);
    ExpectAllGivenBack();
}

// The service never confirms the hang-up, so HangUp waits only HangUpWaitMs (50 ms), files an
// error status, and still releases the modem, DialingThread and the site's Active flag.
TEST_F(DialUpTest, AHangUpTheServiceNeverConfirmsStillGivesTheModemBack) {
    Service->GoesAwayOnHangUp = false;
    TDialCollector collector(SiteName, "$5551234$$");
    collector.HangUpWaitMs = 50;
    Run(collector);

    EXPECT_TRUE(collector.DialResult);
    const std::vector<std::string> statuses = Statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(statuses.end() - 3, statuses.end()),
        (std::vector<std::string>{" Hanging up", "*The dial-up connection did not close", " Closed modem"}));
    EXPECT_FALSE(ModemBusy.load());
    EXPECT_EQ(DialingThread.load(), nullptr);
    EXPECT_FALSE(Active());
    EXPECT_EQ(Service->HangUps(), 1);
}

// ---------------------------------------------------------------------------------------------
// The wrappers, texts and notification

TEST_F(DialUpTest, WithoutAServiceEveryCallAnswersMinusOne) {
    InstallDialUpService(nullptr);
    std::vector<std::string> entries{"left over"};
    TRasDialParams params;
    params.EntryName = Entry;
    TRasConn connection = 0;
    TRasPppIp projection;
    TRasConnStatus status;
    std::string text = "unchanged";
    EXPECT_EQ(RasEnumEntries(entries), -1);
    EXPECT_EQ(RasGetEntryDialParams(params), -1);
    EXPECT_EQ(RasDial(params, RasDialNotify, connection), -1);
    EXPECT_EQ(RasGetProjectionInfo(1, projection), -1);
    EXPECT_EQ(RasHangUp(1), -1);
    EXPECT_EQ(RasGetConnectStatus(1, status), -1);
    EXPECT_EQ(RasGetErrorString(633, text), -1);
    EXPECT_EQ(RasCreatePhonebookEntry(), -1);
    EXPECT_EQ(connection, 0u);
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(RasErrorText(633), "");
}

// Code 0 gets an empty text without asking the service, and an unknown code also gives an empty
// string. Entries are listed in the service's order.
TEST_F(DialUpTest, ErrorTextsComeFromTheService) {
    EXPECT_EQ(RasErrorText(633), "The port is already in use");
    const int calls = Service->Calls();
    EXPECT_EQ(RasErrorText(0), "");
    EXPECT_EQ(Service->Calls(), calls) << "code 0 has no text to ask for";
    EXPECT_EQ(RasErrorText(12345), "");        // the service has none
    EXPECT_EQ(RasCreatePhonebookEntry(), -1);  // no dialog on this platform
    std::vector<std::string> entries;
    EXPECT_EQ(RasEnumEntries(entries), 0);
    EXPECT_EQ(entries, (std::vector<std::string>{"Other", Entry}));
}

// The table covers 0–21, 0x1000–0x1003 and 0x2000–0x2001. The values just beyond each range, along
// with negative and very large values, all give "Unknown state".
TEST(DialUpStateText, EveryStateHasItsTextAndOthersAreUnknown) {
    const std::map<int, std::string> texts = {
        {0, "Opening port"},
        {1, "Port opened"},
        {2, "Connecting device"},
        {3, "Device connected"},
        {4, "All devices connected"},
        {5, "Start authenticating"},
        {6, "Authentication: notify"},
        {7, "Authentication: retry"},
        {8, "Authentication: callback"},
        {9, "Authentication: change password"},
        {10, "Authentication: projecting"},
        {11, "Authentication: link speed"},
        {12, "Authentication: acknowledge"},
        {13, "Authentication: reauthenticate"},
        {14, "Authenticated"},
        {15, "Preparing for callback"},
        {16, "Waiting for modem reset"},
        {17, "Waiting for callback"},
        {18, "Projected"},
        {19, "Start authentication"},
        {20, "Callback complete"},
        {21, "Logging on network"},
        {0x1000, "Interactive"},
        {0x1001, "Retry Authentication"},
        {0x1002, "Callback set by caller"},
        {0x1003, "Password expired"},
        {0x2000, "Connected"},
        {0x2001, "Disconnected"},
    };
    for (const auto& [state, text] : texts) EXPECT_EQ(RasStateText(state), text) << state;
    for (const int state : {-1, 22, 0xFFF, 0x1004, 0x1FFF, 0x2002, 0x7FFFFFFF})
        EXPECT_EQ(RasStateText(state), "Unknown state") << state;
}

// RasDialNotify drops notifications while no thread is dialling. Otherwise it files the state's
// text on DialingThread. It sets RasConnected on the connected state, and RasFailed either on a
// nonzero error (after the state text, plus an error line) or on the disconnected state. The
// collector is never resumed, so the statuses are filed from the test thread.
TEST_F(DialUpTest, NotificationsReachOnlyTheDiallingThread) {
    TDialCollector collector(SiteName, "$5551234$$");
    RasDialNotify(1, DialUpStateMessage, dsConnected, 0, 0);  // nobody dialling: dropped
    EXPECT_FALSE(collector.RasConnected);
    EXPECT_TRUE(Statuses().empty());

    DialingThread = &collector;
    RasDialNotify(1, DialUpStateMessage, dsAuthenticated, 0, 0);
    EXPECT_FALSE(collector.RasConnected);
    EXPECT_FALSE(collector.RasFailed);
    RasDialNotify(1, DialUpStateMessage, dsConnected, 0, 0);
    EXPECT_TRUE(collector.RasConnected);
    EXPECT_FALSE(collector.RasFailed);
    RasDialNotify(1, DialUpStateMessage, dsConnectDevice, 678, 0);
    EXPECT_TRUE(collector.RasFailed);
    EXPECT_EQ(Statuses(), (std::vector<std::string>{" Authenticated", " Connected", " Connecting device",
                                                    "*There is no answer"}));
    collector.RasFailed = false;
    RasDialNotify(1, DialUpStateMessage, dsDisconnected, 0, 0);
    EXPECT_TRUE(collector.RasFailed);
}

// Destroying the collector clears a DialingThread that points to it, so a later notification has
// no target and files nothing.
TEST_F(DialUpTest, AFreedModemThreadNoLongerReceivesNotifications) {
    {
        TDialCollector collector(SiteName, "$5551234$$");
        DialingThread = &collector;
    }
    EXPECT_EQ(DialingThread.load(), nullptr);
    RasDialNotify(1, DialUpStateMessage, dsConnected, 0, 0);
    EXPECT_TRUE(Statuses().empty());
}

// ---------------------------------------------------------------------------------------------
// An FTP collection over a dial-up link

TEST_F(DialUpTest, AnFTPCollectorDialsAndCollectsFromTheLinksServerAddress) {
    TempDir dir;
    std::filesystem::create_directories(dir.File("root"));
    std::filesystem::create_directories(dir.File("queue"));
    // The explicit length keeps the embedded NUL: 12 text bytes, CR LF, NUL and 0xff make 16,
    // matching "Retrieved 16 bytes".
    const std::string content("dialled data\r\n\0\xff", 16);
    test::WriteFile(dir.File("root/data.bin"), content);
    test::ServerProcess server(test::PyFtpServerArgs(dir.File("root"), "buffer", "s3cret"));
    ASSERT_GT(server.Port, 0) << "pyftpdlib did not start";
    {
        TWriteLock lock(Sites.Sync);
        Sites.FindSite(SiteName)->Config.Port = static_cast<std::uint16_t>(server.Port);
    }
    TQueue queue;
    queue.SetQueuePath(dir.File("queue"));
    queue.SetArchivePath(dir.File("archive"));
    Queue = &queue;
    FTPPassive = true;
    Service->ServerIpAddress = "127.0.0.1";

    auto thread = std::make_unique<TFTPThread>(SiteName, "$5551234$$", server.Port);
    EXPECT_TRUE(thread->UseModem);
    thread->Resume();
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished);
    EXPECT_EQ(thread->Host, "127.0.0.1");
    thread.reset();
    Queue = nullptr;
    FTPPassive = false;

    EXPECT_EQ(Statuses(),
              (std::vector<std::string>{" Dialling 5551234", " Opening port", " Connecting device",
                                        " Device connected", " Authenticated", " Connected", " Connected",
                                        " FTP to 127.0.0.1", " Getting directory", " Retrieving data.bin",
                                        " Retrieved 16 bytes", " Deleting data.bin", " Success",
                                        " FTP disconnecting", " Hanging up", " Closed modem"}));
    std::vector<std::string> queued;
    for (const auto& e : std::filesystem::directory_iterator(dir.File("queue")))
        queued.push_back(test::ReadFile(e.path().string()));
    EXPECT_EQ(queued, std::vector<std::string>{content});
    EXPECT_FALSE(std::filesystem::exists(dir.File("root/data.bin")));
    ASSERT_EQ(Service->Dialled().size(), 1u);
    EXPECT_EQ(Service->Dialled()[0].PhoneNumber, "5551234");
    EXPECT_EQ(Service->Dialled()[0].UserName, StoredUser);
    ExpectAllGivenBack();
}

}  // namespace
}  // namespace qx
