/*
 * Converts between the day-count date-time, civil dates and times, Unix seconds and text. Encoding
 * counts days from year 1 and shifts them to the 1899-12-30 origin. Decoding goes the other way:
 * SplitDateTime separates the day from the milliseconds of the day, and the Unix-based civil
 * algorithm turns the day into a date. Before the origin a value is the day minus the time, so the
 * time is kept as an unsigned fraction. Unix seconds are converted through the C library's local
 * time.
 */
#include "platform/DateTime.h"

#include <cmath>
#include <cstdio>
#include <sys/time.h>

#include "platform/Exceptions.h"

namespace qx {
namespace {

// Day number of 1899-12-30 when 0001-01-01 is day 0 (proleptic Gregorian calendar).
constexpr std::int64_t DeltaDays = 693593;

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Month must be 1 to 12, since it indexes the table; TryEncodeDate checks the month before it
// calls this.
int DaysInMonth(int year, int month) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    // The day count is moved so that each year starts in March, putting the leap day at the end of
    // a year; 146097 is the number of days in a 400-year Gregorian cycle.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

constexpr std::int64_t UnixEpochDays = 25569;  // 1970-01-01 as a day number

// Splits into whole days and milliseconds of the day, rounding to the millisecond. Negative values
// keep the date in the integer part and the time, unsigned, in the fraction.
void SplitDateTime(TDateTime value, std::int64_t& days, std::int64_t& msec) {
    if (value >= 0) {
        // Rounding the whole value to milliseconds lets a time just short of midnight carry into
        // the next day: 0.99999999999 gives a total of 86400000, so day 1 at 0 ms. 1.5 gives day 1
        // and 43200000 ms, which is noon.
        const auto total = static_cast<std::int64_t>(std::llround(value * static_cast<double>(MSecsPerDay)));
        days = total / MSecsPerDay;
        msec = total % MSecsPerDay;
    } else {
        // trunc keeps the date in the integer part: -1.25 gives day -1 and 0.25 of a day, 21600000
        // ms, which is 06:00 on the day before the origin.
        days = static_cast<std::int64_t>(std::trunc(value));
        msec = static_cast<std::int64_t>(
            std::llround(std::fabs(value - static_cast<double>(days)) * static_cast<double>(MSecsPerDay)));
        // Here the day is already fixed by trunc, so a fraction that rounds up to a full day is
        // clamped to the last millisecond instead of carrying.
        if (msec >= MSecsPerDay) msec = MSecsPerDay - 1;
    }
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
        return false;
    // Days from 0001-01-01 by the Gregorian leap rule. For 1899-12-30: 1898 * 365 + 474 - 18 + 4 =
    // 693230, plus 334 for January to November, plus 29, gives 693593, which is DeltaDays, so the
    // result is 0.
    const std::int64_t y = year - 1;
    std::int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
    days += day - 1;
    result = static_cast<double>(days - DeltaDays);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 ||
        msec > 999)
        return false;
    // 12:00:00.000 is 43200000 ms, which gives 0.5.
    const std::int64_t total = ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + msec;
    result = static_cast<double>(total) / static_cast<double>(MSecsPerDay);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime result = 0;
    if (!TryEncodeDate(year, month, day, result)) {
        char text[96];
        std::snprintf(text, sizeof text, "Invalid date: %04d-%02d-%02d", year, month, day);
        throw EConvertError(text);
    }
    return result;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    TDateTime result = 0;
    if (!TryEncodeTime(hour, minute, second, msec, result)) {
        char text[96];
        std::snprintf(text, sizeof text, "Invalid time: %02d:%02d:%02d.%03d", hour, minute, second, msec);
        throw EConvertError(text);
    }
    return result;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    const TDateTime date = EncodeDate(year, month, day);
    const TDateTime time = EncodeTime(hour, minute, second, msec);
    // For a negative date the time is subtracted so that it keeps its unsigned meaning: 1899-12-29
    // 06:00 is -1 - 0.25 = -1.25, and SplitDateTime decodes that back to day -1 at 06:00.
    return date >= 0 ? date + time : date - time;
}

DateTimeParts DecodeDateTime(TDateTime value) {
    std::int64_t days = 0, msec = 0;
    SplitDateTime(value, days, msec);
    DateTimeParts parts;
    // Day numbers count from 1899-12-30, so subtracting 25569 gives days since 1970-01-01: day
    // 25569 decodes to 1970-01-01.
    CivilFromDays(days - UnixEpochDays, parts.Year, parts.Month, parts.Day);
    parts.Hour = static_cast<int>(msec / 3600000);
    parts.Minute = static_cast<int>(msec / 60000 % 60);
    parts.Second = static_cast<int>(msec / 1000 % 60);
    parts.MSec = static_cast<int>(msec % 1000);
    return parts;
}

TDateTime DateTimeFromUnix(std::time_t seconds, int msec) {
    std::tm local{};
    localtime_r(&seconds, &local);
    // A leap second reports tm_sec 60, which EncodeTime would reject, so it is clamped to 59.
    return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                          local.tm_sec > 59 ? 59 : local.tm_sec, msec);
}

std::time_t UnixFromDateTime(TDateTime value) {
    const DateTimeParts p = DecodeDateTime(value);
    std::tm local{};
    local.tm_year = p.Year - 1900;
    local.tm_mon = p.Month - 1;
    local.tm_mday = p.Day;
    local.tm_hour = p.Hour;
    local.tm_min = p.Minute;
    local.tm_sec = p.Second;
    // -1 lets mktime decide whether daylight saving time was in effect at that local time.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

TDateTime Now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are truncated to 0 to 999 milliseconds.
    return DateTimeFromUnix(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

TDateTime DateOf(TDateTime value) {
    std::int64_t days = 0, msec = 0;
    SplitDateTime(value, days, msec);
    // Negative values keep their date too: -1.25 gives -1.
    return static_cast<double>(days);
}

int DayOfTheWeek(TDateTime value) {
    std::int64_t days = 0, msec = 0;
    SplitDateTime(value, days, msec);
    // Day 0 (1899-12-30) was a Saturday.
    const std::int64_t fromMonday = ((days + 5) % 7 + 7) % 7;
    // Day 0 gives 5 + 1 = 6, Saturday. Day -6 gives -1 % 7 = -1, then (-1 + 7) % 7 = 6, so 7,
    // Sunday: the added 7 keeps negative days in range.
    return static_cast<int>(fromMonday) + 1;
}

std::string DateTimeToStr(TDateTime value) {
    const DateTimeParts p = DecodeDateTime(value);
    std::tm local{};
    local.tm_year = p.Year - 1900;
    local.tm_mon = p.Month - 1;
    local.tm_mday = p.Day;
    local.tm_hour = p.Hour;
    local.tm_min = p.Minute;
    local.tm_sec = p.Second;
    local.tm_isdst = -1;
    const bool midnight = p.Hour == 0 && p.Minute == 0 && p.Second == 0;
    char text[128];
    // Midnight ignores milliseconds. strftime returns 0 when the text does not fit, and the result
    // is then empty.
    const std::size_t n = std::strftime(text, sizeof text, midnight ? "%x" : "%x %X", &local);
    return std::string(text, n);
}

std::string FormatDateTime(const std::string& format, TDateTime value) {
    const DateTimeParts p = DecodeDateTime(value);
    std::string out;
    out.reserve(format.size() + 8);
    auto put = [&out](int number, int width) {
        char text[16];
        const int n = std::snprintf(text, sizeof text, "%0*d", width, number);
        out.append(text, static_cast<std::size_t>(n));
    };
    auto startsWith = [&format](std::size_t at, const char* token) {
        return format.compare(at, std::char_traits<char>::length(token), token) == 0;
    };
    for (std::size_t i = 0; i < format.size();) {
        // Longer tokens are tried first, so "yyyy" is not read as two "yy" tokens, and "yyy" gives
        // the two-digit year followed by a literal y. "mm" is always the month and "nn" the
        // minute, so 09:05 formats as "09:05" with "hh:nn" and as "9:5" with "h:n". There is no
        // quoting, so a lowercase d, m, h, n, s or c in literal text is always replaced.
        if (startsWith(i, "yyyy")) { put(p.Year, 4); i += 4; }
        else if (startsWith(i, "yy")) { put(p.Year % 100, 2); i += 2; }
        else if (startsWith(i, "mm")) { put(p.Month, 2); i += 2; }
        else if (startsWith(i, "m")) { put(p.Month, 1); i += 1; }
        else if (startsWith(i, "dd")) { put(p.Day, 2); i += 2; }
        else if (startsWith(i, "d")) { put(p.Day, 1); i += 1; }
        else if (startsWith(i, "hh")) { put(p.Hour, 2); i += 2; }
        else if (startsWith(i, "h")) { put(p.Hour, 1); i += 1; }
        else if (startsWith(i, "nn")) { put(p.Minute, 2); i += 2; }
        else if (startsWith(i, "n")) { put(p.Minute, 1); i += 1; }
        else if (startsWith(i, "ss")) { put(p.Second, 2); i += 2; }
        else if (startsWith(i, "s")) { put(p.Second, 1); i += 1; }
        else if (startsWith(i, "zzz")) { put(p.MSec, 3); i += 3; }
        else if (startsWith(i, "c")) { out += DateTimeToStr(value); i += 1; }
        else { out += format[i]; i += 1; }
    }
    return out;
}

}  // namespace qx
