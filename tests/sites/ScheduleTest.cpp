/*
 * Tests the collection schedule: whether TSiteList::UpdatePending marks a site pending at a given
 * time, and whether MayStartCollection lets a pending site start. Each schedule case builds a
 * one-site list, gives it a day mask, zone A bounds, two intervals and a last-collection time,
 * calls UpdatePending at a fixed moment, and checks Pending. Further tests show that e-mail and
 * proxy sites are left alone and that an already pending site stays pending. The last test shows
 * which of mode, active state, deferral, dial-up device, modem use and collector count can block a
 * start.
 */
#include <gtest/gtest.h>

#include "sites/uSiteLists.h"

namespace qx {
namespace {

// Schedule fields are in seconds of the day.
constexpr int Hour = 3600, Minute = 60;
// The five low bits are set. The cases treat Saturday as outside this mask.
constexpr std::uint8_t MondayToFriday = 0x1F;

// 4 March 2024 was a Monday.
TDateTime At(int day, int hour, int minute, int second = 0) {
    return EncodeDateTime(2024, 3, 4 + day, hour, minute, second, 0);
}
// Day offsets added to the base date in At.
enum { Mon = 0, Tue = 1, Sat = 5 };

struct ScheduleCase {
    const char* what;
    std::uint8_t days;
    int startA, endA, intervalA, intervalB;
    TDateTime now;
    // 0 means the site has never been collected.
    TDateTime lastCollection;
    bool pending;
};

TEST(Schedule, MarksSitesWhoseLatestDueTimeHasPassed) {
    // Zone A runs 09:00–18:00 with a point every 30 minutes, and zone B has a point every 4 hours.
    // At 10:10 the latest point is 10:00, so a collection at 10:00:30 covers it. At 10:30 the next
    // point has passed, so the site is pending again.
    const int S = 9 * Hour, E = 18 * Hour, IA = 30 * Minute, IB = 4 * Hour;
    const ScheduleCase cases[] = {
        {"zone A, collected after the 10:00 point", MondayToFriday, S, E, IA, IB, At(Mon, 10, 10), At(Mon, 10, 0, 30), false},
        {"zone A, next point reached", MondayToFriday, S, E, IA, IB, At(Mon, 10, 30), At(Mon, 10, 0, 30), true},
        {"zone A, one second before the point", MondayToFriday, S, E, IA, IB, At(Mon, 10, 29, 59), At(Mon, 10, 0, 30), false},
        {"end of zone A starts zone B's grid", MondayToFriday, S, E, IA, IB, At(Mon, 18, 0), At(Mon, 17, 45), true},
        {"zone B before midnight grid, due the previous day", MondayToFriday, S, E, IA, IB, At(Tue, 1, 0), At(Mon, 22, 0, 1), false},
        {"zone B, previous day's point not yet collected", MondayToFriday, S, E, IA, IB, At(Tue, 1, 0), At(Mon, 21, 59, 59), true},
        {"unflagged day is zone B all day", MondayToFriday, S, E, IA, IB, At(Sat, 12, 0), At(Sat, 9, 59), true},
        {"unflagged day, 10:00 point collected", MondayToFriday, S, E, IA, IB, At(Sat, 12, 0), At(Sat, 10, 0, 1), false},
        {"before zone A on a flagged day", MondayToFriday, S, E, IA, IB, At(Mon, 8, 0), At(Mon, 6, 0, 1), false},
        {"before zone A, 06:00 point missed", MondayToFriday, S, E, IA, IB, At(Mon, 8, 0), At(Mon, 5, 59), true},
        {"zone B never", MondayToFriday, S, E, IA, 0, At(Mon, 20, 0), 0, false},
        {"zone B never, zone A still applies", MondayToFriday, S, E, IA, 0, At(Mon, 9, 0), 0, true},
        {"once daily after the start", MondayToFriday, 7 * Hour, 0, -1, 0, At(Mon, 7, 0), At(Mon, 6, 59), true},
        {"once daily, also after the zone's end", MondayToFriday, 7 * Hour, 8 * Hour, -1, 0, At(Mon, 23, 0), At(Mon, 6, 59), true},
        {"once daily, already collected today", MondayToFriday, 7 * Hour, 0, -1, 0, At(Mon, 12, 0), At(Mon, 7, 0, 1), false},
        {"once daily, before the start", MondayToFriday, 7 * Hour, 0, -1, 0, At(Mon, 6, 59), 0, false},
        {"once daily, day without the flag", MondayToFriday, 7 * Hour, 0, -1, 0, At(Sat, 12, 0), 0, false},
        {"start after end: zone A never applies", MondayToFriday, E, S, IA, 0, At(Mon, 19, 0), 0, false},
        {"start after end: zone B schedules", MondayToFriday, E, S, IA, IB, At(Mon, 19, 0), At(Mon, 16, 59), true},
        {"interval A zero: zone A never applies", MondayToFriday, S, E, 0, 0, At(Mon, 10, 0), 0, false},
        {"never collected, due time exists", MondayToFriday, S, E, IA, IB, At(Mon, 9, 0), 0, true},
        {"junk negative interval B", MondayToFriday, S, E, IA, -7, At(Sat, 12, 0), 0, false},
        {"extreme zone bounds do not overflow", 0x7F, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX, At(Mon, 12, 0), 0, true},
    };
    for (const ScheduleCase& c : cases) {
        TSiteList sites;
        auto* site = new TSiteEntry;
        // Fields in header order: name, key, destination, mode, device, port, user, password, day
        // flags, start A, end A, interval A, interval B, local port, local address and local
        // subnet.
        site->Config = {"site", "", "", smFTP, "host", 21, "", "", c.days, c.startA, c.endA, c.intervalA, c.intervalB, 0, "", ""};
        site->LastCollection = c.lastCollection;
        sites.Add(site);
        sites.UpdatePending(c.now);
        EXPECT_EQ(site->Pending, c.pending) << c.what;
    }
}

TEST(Schedule, LeavesEmailAndProxySitesAndNeverClearsPending) {
    TSiteList sites;
    for (const TSiteMode mode : {smFTP, smEmail, smProxy}) {
        auto* site = new TSiteEntry;
        // Naming each site after its mode text lets FindSite pick them out below.
        site->Config.Name = SiteModeText(mode);
        site->Config.Mode = mode;
        site->Config.DayFlagsA = 0x7F;
        // -1 means once a day at StartA, and with all seven day flags set, noon on Monday is past
        // it.
        site->Config.IntervalA = -1;
        sites.Add(site);
    }
    auto* waiting = new TSiteEntry;
    waiting->Config.Name = "waiting";
    waiting->Pending = true;  // not due by its schedule (interval 0), stays pending
    sites.Add(waiting);

    // Only the FTP site becomes pending. The e-mail and proxy sites are skipped, and the waiting
    // site keeps its flag because UpdatePending only sets Pending and never clears it.
    sites.UpdatePending(At(Mon, 12, 0));
    EXPECT_TRUE(sites.FindSite("FTP")->Pending);
    EXPECT_FALSE(sites.FindSite("Email")->Pending);
    EXPECT_FALSE(sites.FindSite("Proxy")->Pending);
    EXPECT_TRUE(sites.FindSite("waiting")->Pending);
}

TEST(Schedule, StartsOnlySitesThatMayRunNow) {
    // Deferrals are day fractions: 1/1440 is one minute ahead and 1/86400 is one second past.
    const TDateTime now = At(Mon, 12, 0);
    const struct {
        const char* what;
        TSiteMode mode;
        bool active, pending;
        TDateTime deferredUntil;
        const char* device;
        bool modemBusy;
        int threads;
        bool expected;
    } cases[] = {
        {"pending network site", smFTP, false, true, 0, "host", false, 0, true},
        {"not pending", smFTP, false, false, 0, "host", false, 0, false},
        {"already active", smFTP, true, true, 0, "host", false, 0, false},
        {"e-mail site", smEmail, false, true, 0, "host", false, 0, false},
        {"proxy site", smProxy, false, true, 0, "host", false, 0, false},
        {"deferral in the future", smFTP, false, true, now + 1.0 / 1440, "host", false, 0, false},
        {"deferral passed", smFTP, false, true, now - 1.0 / 86400, "host", false, 0, true},
        {"dial-up while the modem is busy", smFTP, false, true, 0, "$123$$", true, 0, false},
        {"dial-up with the modem free", smFTP, false, true, 0, "$123$$", false, 0, true},
        {"network site while the modem is busy", smFTP, false, true, 0, "host", true, 0, true},
        {"39 collectors running", smFTP, false, true, 0, "host", false, 39, true},
        {"40 collectors running", smFTP, false, true, 0, "host", false, 40, false},
    };
    for (const auto& c : cases) {
        TSiteEntry site;
        site.Config.Mode = c.mode;
        site.Active = c.active;
        site.Pending = c.pending;
        site.CollectDeferredUntil = c.deferredUntil;
        site.Config.Device = c.device;
        EXPECT_EQ(MayStartCollection(site, now, c.modemBusy, c.threads), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace qx
