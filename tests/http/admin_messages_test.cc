// The message search's reading of its query, and the message log lines a
// message's page shows.
#include "service/http/admin/admin_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "service/core/message_log_search.h"
#include "service/core/paths.h"
#include "service/http/server/params.h"

namespace kel::http {
namespace {

// Wraps the query in a GET request line so ParseMessageSearch reads the values through the same
// Params decoding a live request gets, %2B and %20 escapes included.
MessageSearch Parse(const std::string& query) {
  return ParseMessageSearch(Params("GET /ADMIN/MESSAGES?" + query + " HTTP/1.0", ""));
}

// The escapes are decoded before the checks, so %2B becomes the leading plus of the phone pattern
// and %20 the space between date and time. A To time given to the minute is widened to that
// minute's last second: 37800 seconds (10 h 30 min) plus 59.
TEST(MessageSearchTest, QueryValuesBecomeTheStoreQuery) {
  MessageSearch s = Parse(
      "PhoneNumber=%2B4477*&MessageID=ABC&Account=alice&Status=delivered&From=2026-12-14&"
      "To=2026-12-14%2010:30&Page=3");
  ASSERT_EQ(s.error, "");
  EXPECT_EQ(s.query.phone, "+4477*");
  EXPECT_EQ(s.query.id, "ABC");
  EXPECT_EQ(s.query.account, "alice");
  EXPECT_EQ(s.query.state, "delivered");
  EXPECT_EQ(s.query.from, 1797206400);             // 2026-12-14 00:00:00 UTC
  EXPECT_EQ(s.query.to, 1797206400 + 37800 + 59);  // the whole minute 10:30
  EXPECT_EQ(s.page, 3u);
  // Pages count from 1, so page 3 skips two full pages: offset 2 × kMessagesPerPage.
  EXPECT_EQ(s.query.offset, 2 * kMessagesPerPage);
  EXPECT_EQ(s.query.limit, kMessagesPerPage + 1);  // one more, to know of a next page
  // With no Page given, the search starts at the first result.
  EXPECT_EQ(Parse("").query.offset, 0u);
}

// Page is refused at 0, below 0, above 1000 and with trailing characters. Times are refused for a
// month of 13, an hour of 25, and any text after a date.
TEST(MessageSearchTest, BadValuesAreRefusedWithTheirReason) {
  const struct {
    const char* query;
    const char* error_start;
  } cases[] = {
      {"Status=lost", "Status must be one of"},
      {"From=yesterday", "From is not a time"},
      {"To=2026-13-01", "To is not a time"},
      {"From=2026-12-14%2025:00", "From is not a time"},
      {"From=2026-12-14x", "From is not a time"},
      {"Page=0", "Page must be"},
      {"Page=-1", "Page must be"},
      {"Page=1001", "Page must be"},
      {"Page=2x", "Page must be"},
      {"Account=", ""},  // empty: no filter
  };
  // rfind(prefix, 0) returns 0 only when the error begins with the prefix, so this is a
  // starts-with test that allows any detail after it.
  for (const auto& c : cases)
    EXPECT_EQ(Parse(c.query).error.rfind(c.error_start, 0), 0u)
        << c.query << ": " << Parse(c.query).error;
  // A phone pattern of 65 characters is one past the limit, and the message names that limit.
  MessageSearch long_number = Parse("PhoneNumber=" + std::string(65, '1'));
  EXPECT_NE(long_number.error.find("longer than 64"), std::string::npos) << long_number.error;
}

// ParseSearchTime accepts plain seconds, a date alone, and a date and time joined by T or a space,
// with or without seconds. The end flag widens an incomplete time to the last second it covers: a
// date alone becomes +86399. Once seconds are given, end changes nothing: 37815 either way.
TEST(MessageSearchTest, TimesInEveryForm) {
  const struct {
    const char* text;
    bool end;
    int64_t expected;
  } cases[] = {
      {"1797206400", false, 1797206400},
      {"2026-12-14", true, 1797206400 + 86399},
      {"2026-12-14T10:30:15", false, 1797206400 + 37815},
      {"2026-12-14 10:30:15", true, 1797206400 + 37815},
      {"2026-12-14T10:30", false, 1797206400 + 37800},
  };
  for (const auto& c : cases) {
    int64_t t = 0;
    // ASSERT ends the loop at the first form that fails to parse, so the value check never runs
    // against the untouched zero.
    ASSERT_TRUE(ParseSearchTime(c.text, c.end, &t)) << c.text;
    EXPECT_EQ(t, c.expected) << c.text;
  }
}

// Only lines where the id stands as a whole word or field are found. ABC12 and XABC1 are skipped,
// while "msg ABC1 retried" is found. The trailing \r\n is not part of the returned text.
TEST(MessageLogSearchTest, WholeIdLinesOfEachDayAndLogAreFoundWithinTheLimit) {
  std::string dir = core::LogDir();
  ASSERT_TRUE(fs::MakeDirs(dir).ok());
  // 2026-12-14 and the day after (the tests run in UTC).
  ASSERT_TRUE(fs::ReplaceFile(dir + "SMSOUT-20261214.LOG",
                              "10:00,ABC1,alice,+4477,Sent\r\n10:01,ABC12,alice,+4477,Sent\r\n"
                              "10:02,XABC1,alice,+4477,Sent\r\n10:03,msg ABC1 retried\r\n")
                  .ok());
  // This log has no final line break, and its one line is still read.
  ASSERT_TRUE(fs::ReplaceFile(dir + "SMSIN-20261215.LOG", "00:01,receipt for ABC1").ok());
  // day + 90000 is 25 hours after the day's start, which reaches into the next day but not the one
  // after, so this file lies outside the range.
  ASSERT_TRUE(fs::ReplaceFile(dir + "SMSOUT-20261216.LOG", "00:01,ABC1 too late\r\n").ok());
  int64_t day = 1797206400;
  std::vector<core::LogLine> lines = core::FindMessageLogLines("ABC1", day + 3600, day + 90000, 10);
  std::vector<std::string> texts;
  for (const core::LogLine& l : lines) texts.push_back(l.file + "|" + l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "SMSOUT-20261214.LOG|10:00,ABC1,alice,+4477,Sent",
                       "SMSOUT-20261214.LOG|10:03,msg ABC1 retried",
                       "SMSIN-20261215.LOG|00:01,receipt for ABC1",
                   }));
  // A range of one instant still covers that day's file, and a limit of 1 stops after the first
  // match.
  EXPECT_EQ(core::FindMessageLogLines("ABC1", day, day, 1).size(), 1u);
  // An empty id finds nothing rather than matching every line.
  EXPECT_TRUE(core::FindMessageLogLines("", day, day, 10).empty());
  // A message from long ago does not reach today's logs: the days are bounded.
  EXPECT_TRUE(core::FindMessageLogLines("ABC1", day - 30 * 86400, day + 86400, 10).empty());
}

}  // namespace
}  // namespace kel::http
