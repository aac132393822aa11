// Clocks: the 32-bit millisecond tick and local wall-clock time.
//
// The tick comes from CLOCK_MONOTONIC and wraps after about 49.7 days; always
// compare ticks with TickElapsed(), which keeps the wrap-around arithmetic.
// Wall-clock reads go through one hook so that tests can move time (day and
// year changes) without touching the system clock.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace kel {

uint32_t TickMs();
inline uint32_t TickElapsed(uint32_t now, uint32_t since) { return now - since; }

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 4;  // 0 = Sunday
  int yearday = 0;  // 0-based day of the year
  long gmtoff = 0;  // seconds east of UTC, daylight saving included
};

// Seconds since 1970 (UTC) and milliseconds within the second.
struct WallTime {
  int64_t seconds = 0;
  int millisecond = 0;
};

WallTime WallNow();
int64_t UnixNow();  // WallNow().seconds
LocalTime LocalNow();
LocalTime ToLocal(int64_t unix_seconds, int millisecond = 0);
// Local broken-down time back to seconds since 1970 (mktime semantics).
int64_t FromLocal(int year, int month, int day, int hour, int minute, int second);

// Calendar arithmetic of the day-indexed files (counters, quotas) and of log
// retention. The files were laid out with every year divisible by four as a
// leap year, so that rule is kept here (it differs only in 2100).
bool IsLeapYear(int year);
int DaysInYear(int year);  // 366 or 365
// 1-based day of the year; a month outside 1-12 is clamped, the day is taken
// as it is.
int DayOfYear(int year, int month, int day);

// "YYYYMMDDhhmmss" of a local time.
std::string Timestamp14(const LocalTime& t);

// Replaces the wall clock for tests; nullptr restores the system clock.
using WallClockFn = WallTime (*)();
void SetWallClockForTesting(WallClockFn fn);

}  // namespace kel
