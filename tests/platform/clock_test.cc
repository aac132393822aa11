#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace kel {
namespace {

TEST(ClockTest, DayOfYearWithTheFileCalendar) {
  struct Case {
    int year, month, day;
    int expected;
  } cases[] = {
      {2009, 1, 1, 1},     {2009, 3, 1, 60},   {2008, 3, 1, 61}, {2008, 12, 31, 366},
      {2009, 12, 31, 365}, {2100, 3, 1, 61},    // every fourth year leaps, 2100 too
      {2009, 0, 5, 5},     {2009, 13, 1, 335},  // months clamp to 1-12
  };
  for (const Case& c : cases)
    EXPECT_EQ(DayOfYear(c.year, c.month, c.day), c.expected)
        << c.year << "-" << c.month << "-" << c.day;
  EXPECT_EQ(DaysInYear(2008), 366);
  EXPECT_EQ(DaysInYear(2009), 365);
}

// Local time is converted for the zone in force, also when the same second
// is asked for again after the zone changed (TZ set and tzset called).
TEST(ClockTest, LocalTimeFollowsAChangedZone) {
  const char* saved = getenv("TZ");
  std::string restore = saved ? saved : "";
  const int64_t instant = 1244471400;  // 2009-06-08 14:30:00 UTC
  struct Case {
    const char* zone;
    int day, hour, minute;
  } cases[] = {
      {"UTC0", 8, 14, 30}, {"JST-9", 8, 23, 30},   {"NZST-12", 9, 2, 30},
      {"UTC0", 8, 14, 30}, {"IST-5:30", 8, 20, 0},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    for (int again = 0; again < 2; ++again) {
      LocalTime t = ToLocal(instant, 7);
      EXPECT_EQ(t.day, c.day) << c.zone;
      EXPECT_EQ(t.hour, c.hour) << c.zone;
      EXPECT_EQ(t.minute, c.minute) << c.zone;
      EXPECT_EQ(t.millisecond, 7);
    }
    EXPECT_EQ(ToLocal(instant + 1).second, 1) << c.zone;
  }
  if (saved)
    setenv("TZ", restore.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kel
