#include "platform/clock.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kel
