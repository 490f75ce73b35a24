/*
 * Tests the date-time and program-path helpers. Dates are serial day numbers counted from
 * 1899-12-30 as day 0, with the time of day as the fraction. The tests check decoding back into
 * parts with millisecond rounding, validation that throws EConvertError, fixed-pattern and
 * C-locale formatting, conversion to and from Unix time through local time, and file names derived
 * from the running executable. Each test stands alone, and the table-driven ones trace the failing
 * case.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "platform/ProgramPath.h"

namespace qx {
namespace {

// The table pins the epoch. 1900-03-01 is 61, so 1900 has no February 29 and the count is plain
// Gregorian. Year 1 gives a negative serial, so decoding must handle values below zero. Weekdays
// run 1 for Monday to 7 for Sunday: 2024-03-04 is 1 and 2024-03-10 is 7.
TEST(DateTime, EncodesAndDecodesKnownDays) {
    struct Case {
        int year, month, day;
        double serial;
        int dayOfWeek;
    } cases[] = {
        {1899, 12, 30, 0, 6},     {1899, 12, 31, 1, 7},     {1900, 1, 1, 2, 1},      {1900, 3, 1, 61, 4},
        {2000, 1, 1, 36526, 6},   {2000, 2, 29, 36585, 2},  {2024, 3, 4, 45355, 1},  {2024, 3, 10, 45361, 7},
        {1, 1, 1, -693593, 1},    {9999, 12, 31, 2958465, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.serial);
        const DateTimeParts p = DecodeDateTime(c.serial);
        EXPECT_EQ(p.Year, c.year);
        EXPECT_EQ(p.Month, c.month);
        EXPECT_EQ(p.Day, c.day);
        // The time is 18:00, a fraction of 0.75. The weekday must come from the whole day and not
        // from a rounded serial, which would roll over into the next day.
        EXPECT_EQ(DayOfTheWeek(EncodeDateTime(c.year, c.month, c.day, 18, 0, 0, 0)), c.dayOfWeek);
    }
}

TEST(DateTime, TimeOfDayRoundsToTheMillisecondAndCarriesIntoTheNextDay) {
    const TDateTime t = EncodeDateTime(2024, 3, 5, 7, 8, 9, 500);
    const DateTimeParts p = DecodeDateTime(t);
    EXPECT_EQ(p.Hour, 7);
    EXPECT_EQ(p.Minute, 8);
    EXPECT_EQ(p.Second, 9);
    EXPECT_EQ(p.MSec, 500);
    // A hair before midnight is midnight of the next day, not 23:59:60.
    const DateTimeParts next = DecodeDateTime(EncodeDate(2024, 3, 5) + 0.9999999999);
    EXPECT_EQ(next.Day, 6);
    EXPECT_EQ(next.Hour, 0);
    // DateOf drops the fraction, so 07:08:09.500 maps back to that day's midnight serial.
    EXPECT_EQ(DateOf(t), EncodeDate(2024, 3, 5));
}

TEST(DateTime, RejectsImpossibleValues) {
    // Each row is year, month, day, hour, minute, second. 2023 has no leap day, year 0 is below
    // the accepted range, and hour 24, minute 60 and second 60 are each one past the limit.
    const int bad[][6] = {{2023, 2, 29, 0, 0, 0}, {2024, 0, 1, 0, 0, 0}, {2024, 13, 1, 0, 0, 0},
                          {2024, 4, 31, 0, 0, 0}, {0, 1, 1, 0, 0, 0},    {2024, 1, 1, 24, 0, 0},
                          {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60}};
    for (const auto& b : bad) {
        EXPECT_THROW(EncodeDateTime(b[0], b[1], b[2], b[3], b[4], b[5], 0), EConvertError)
            << b[0] << "-" << b[1] << "-" << b[2] << " " << b[3] << ":" << b[4] << ":" << b[5];
    }
}

TEST(DateTime, FormatsTheFixedForms) {
    const TDateTime t = EncodeDateTime(2024, 3, 5, 7, 8, 9, 999);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", t), "2024-03-05 07:08:09");
    // zzz prints three-digit milliseconds. 999 stays 999 and is not rounded up into the next
    // second.
    EXPECT_EQ(FormatDateTime("yyyymmdd_hhnnss.zzz", t), "20240305_070809.999");
    // Single letters print without zero padding, and yy keeps the last two digits of the year.
    EXPECT_EQ(FormatDateTime("yy/m/d h:n:s", t), "24/3/5 7:8:9");
}

TEST(DateTime, LocaleFormLeavesOutTheTimeAtMidnight) {
    // The C locale's short date is mm/dd/yy and its long time hh:mm:ss.
    EXPECT_EQ(DateTimeToStr(EncodeDateTime(2024, 3, 5, 7, 8, 9, 0)), "03/05/24 07:08:09");
    // A value of exactly midnight prints the date alone.
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 3, 5)), "03/05/24");
}

TEST(DateTime, UnixTimeRoundTripsThroughLocalTime) {
    const std::time_t seconds = 1709622489;  // a March 2024 instant
    // Converting to a TDateTime through local time and back must give the same second count.
    EXPECT_EQ(UnixFromDateTime(DateTimeFromUnix(seconds)), seconds);
    const TDateTime now = Now();
    // Both calls read the current time. The 2-second margin covers the gap between the calls and
    // any truncation to whole seconds.
    EXPECT_NEAR(static_cast<double>(UnixFromDateTime(now)), static_cast<double>(std::time(nullptr)), 2.0);
}

TEST(ProgramPath, ChangesOrAddsTheExtension) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/opt/qx/qxcollector", "/opt/qx/qxcollector.ini"},
        {"/opt/qx/qxcollector.bin", "/opt/qx/qxcollector.ini"},
        {"/opt/q.x/qxcollector", "/opt/q.x/qxcollector.ini"},
        {"/opt/qx/a.b.c", "/opt/qx/a.b.ini"},
        {"/opt/qx/.hidden", "/opt/qx/.hidden.ini"},
    };
    // Only a dot in the last path component starts an extension, and only the last dot counts. A
    // dot in a directory name, or the leading dot of a hidden file, gets ".ini" appended instead.
    for (const auto& c : cases) EXPECT_EQ(ChangeFileExt(c.path, ".ini"), c.expected) << c.path;
}

TEST(ProgramPath, NamesTheRunningTestProgram) {
    const std::string path = ProgramPath();
    EXPECT_NE(path.find("qxcore_tests"), std::string::npos) << path;
    // ProgramDir keeps the trailing slash, so a file name can be appended to it directly.
    EXPECT_EQ(ProgramDir(), path.substr(0, path.rfind('/') + 1));
    // The test binary has no extension, so ".RIP" is appended to the full name.
    EXPECT_EQ(ProgramPathWithExt(".RIP"), ProgramDir() + "qxcore_tests.RIP");
}

}  // namespace
}  // namespace qx
