#pragma once
// The system's date-time: days since 30 December 1899 in local time, the time of day as the
// fraction; 0 means never.

#include <cstdint>
#include <ctime>
#include <string>

namespace qx {

using TDateTime = double;

constexpr double SecsPerDay = 86400.0;
constexpr std::int64_t MSecsPerDay = 86400000;

bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& result);
// Both raise EConvertError on an impossible combination.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

struct DateTimeParts {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
};
DateTimeParts DecodeDateTime(TDateTime value);

TDateTime Now();
// The date part only (midnight).
TDateTime DateOf(TDateTime value);
// Monday = 1 ... Sunday = 7.
int DayOfTheWeek(TDateTime value);

TDateTime DateTimeFromUnix(std::time_t seconds, int msec = 0);  // local time
std::time_t UnixFromDateTime(TDateTime value);                  // local time, msec dropped

// Tokens: yyyy yy mm m dd d hh h nn n ss s zzz, and c for the locale form; anything else is literal.
std::string FormatDateTime(const std::string& format, TDateTime value);
// The "c" form: the locale's short date, and a blank and the long time unless it is exactly midnight.
std::string DateTimeToStr(TDateTime value);

}  // namespace qx
