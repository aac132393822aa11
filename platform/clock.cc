#include "platform/clock.h"

#include <atomic>
#include <cstdio>

namespace kel {
namespace {
std::atomic<WallClockFn> g_wall_clock{nullptr};
}

uint32_t TickMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

WallTime WallNow() {
  if (WallClockFn fn = g_wall_clock.load(std::memory_order_acquire)) return fn();
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

int64_t UnixNow() { return WallNow().seconds; }

namespace {

LocalTime Convert(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  localtime_r(&t, &parts);
  LocalTime lt;
  lt.year = parts.tm_year + 1900;
  lt.month = parts.tm_mon + 1;
  lt.day = parts.tm_mday;
  lt.hour = parts.tm_hour;
  lt.minute = parts.tm_min;
  lt.second = parts.tm_sec;
  lt.weekday = parts.tm_wday;
  lt.yearday = parts.tm_yday;
  lt.gmtoff = parts.tm_gmtoff;
  return lt;
}

}  // namespace

// The message paths ask for the local time several times per message, most
// often within one second: each thread keeps its last conversion, for that
// second and the zone in force then. A tzset() after a change of TZ moves
// `timezone` or `tzname` (zones with one offset differ in their names).
LocalTime ToLocal(int64_t unix_seconds, int millisecond) {
  struct Last {
    bool valid = false;
    int64_t seconds = 0;
    long zone = 0;
    const char* names[2] = {nullptr, nullptr};
    LocalTime local;
  };
  thread_local Last last;
  if (!last.valid || last.seconds != unix_seconds || last.zone != ::timezone ||
      last.names[0] != ::tzname[0] || last.names[1] != ::tzname[1]) {
    last.local = Convert(unix_seconds);
    last.seconds = unix_seconds;
    last.zone = ::timezone;  // as localtime_r left it
    last.names[0] = ::tzname[0];
    last.names[1] = ::tzname[1];
    last.valid = true;
  }
  LocalTime lt = last.local;
  lt.millisecond = millisecond;
  return lt;
}

LocalTime LocalNow() {
  WallTime w = WallNow();
  return ToLocal(w.seconds, w.millisecond);
}

int64_t FromLocal(int year, int month, int day, int hour, int minute, int second) {
  tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&parts));
}

bool IsLeapYear(int year) { return year % 4 == 0; }

int DaysInYear(int year) { return IsLeapYear(year) ? 366 : 365; }

int DayOfYear(int year, int month, int day) {
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  return kDaysBefore[month - 1] + day + (IsLeapYear(year) && month > 2 ? 1 : 0);
}

std::string Timestamp14(const LocalTime& t) {
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  return buf;
}

void SetWallClockForTesting(WallClockFn fn) { g_wall_clock.store(fn, std::memory_order_release); }

}  // namespace kel
