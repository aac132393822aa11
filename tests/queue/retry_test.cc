/*
 * Tests the timing rules of the queue. RetryDelaySeconds turns a failure count into a wait using
 * the RetryDelay* keys, and MessageDue compares that wait with a message's last retry time.
 * MessageExpired judges a message by its file's age, and ReceiptDue uses a fixed wait.
 * NextReconnectTime shapes connection retries from the InitRetryDelay* keys. Keys set through the
 * fixture are read again at each call.
 */
#include "service/queue/retry.h"

#include <gtest/gtest.h>

#include "tests/queue/queue_fixture.h"

namespace kel::queue {
namespace {

using testing::QueueTest;

constexpr int64_t kNoon = 1308141020;  // 2011-06-15 12:30:20 UTC
const MessageTime kNoonTime{2011, 6, 15, 12, 30, 20};

class RetryTest : public QueueTest {
 protected:
  // The delay a message with `count` failures waits, as MessageDue sees it.
  int64_t ObservedDelay(uint32_t count) {
    // Steps the frozen clock one second at a time from the last retry time and returns the first
    // offset at which the message is due, or -1 if it never becomes due within 100000 s.
    for (int64_t d = 0; d <= 100000; ++d) {
      SetNow(kNoon + d);
      if (MessageDue(count, kNoonTime)) return d;
    }
    return -1;
  }
};

TEST_F(RetryTest, DefaultScheduleRetriesAtOnceThenEveryThirtySecondsMore) {
  // Counts 0 and 1 retry at once, and each further failure adds 30 s: count 4 waits 3 × 30 = 90,
  // and count 21 waits 20 × 30 = 600.
  const int64_t expected[] = {0, 0, 30, 60, 90, 600};
  const uint32_t counts[] = {0, 1, 2, 3, 4, 21};
  for (size_t i = 0; i < std::size(counts); ++i)
    EXPECT_EQ(RetryDelaySeconds(counts[i]), expected[i]) << counts[i];
  EXPECT_EQ(MaxAttempts(), 20u);
}

TEST_F(RetryTest, ScheduleTable) {
  struct Case {
    const char* delay;
    const char* multiplier;
    const char* after;
    const char* max;
    std::vector<int64_t> waits;  // for RetryCount 1, 2, 3, ...
  } cases[] = {
      {"60", "2", "3", "300", {0, 0, 120, 240, 300, 300}},
      {"60", "2", "0", "", {120, 240, 360}},  // after-attempts 0: the first retry waits
      {"60", "0", "1", "", {60, 60, 60}},     // multiplier 0: a constant delay
      {"0", "5", "", "", {0, 0, 0}},          // "0" is a value, not "empty"
      {"45", "", "", "50", {0, 45, 50, 50}},
      {"-10", "2", "2", "", {0, 0, 0}},  // negative counts as 0
  };
  for (const Case& c : cases) {
    SetKey("RetryDelay", c.delay);
    SetKey("RetryDelayMultiplier", c.multiplier);
    SetKey("RetryDelayAfterAttempts", c.after);
    SetKey("RetryDelayMax", c.max);
    for (size_t i = 0; i < c.waits.size(); ++i)
      EXPECT_EQ(RetryDelaySeconds(static_cast<uint32_t>(i + 1)), c.waits[i])
          << c.delay << "/" << c.multiplier << "/" << c.after << "/" << c.max << " #" << i + 1;
  }
  // Absurd settings saturate instead of overflowing into "due at once".
  SetKey("RetryDelay", "4000000000");
  SetKey("RetryDelayMultiplier", "4000000000");
  SetKey("RetryDelayMax", "0");
  // A RetryDelayMax of "0" does not cap the wait here, so the result shows whether the huge
  // product saturates. A wrapped value would be small or negative, which would make the message
  // due at once.
  EXPECT_GT(RetryDelaySeconds(4000000000u), int64_t{100} * 365 * 86400);
}

TEST_F(RetryTest, MessageDueComparesWithLastRetryTime) {
  SetKey("RetryDelay", "60");
  SetKey("RetryDelayMultiplier", "2");
  SetKey("RetryDelayAfterAttempts", "3");
  SetKey("RetryDelayMax", "300");
  // The delays MessageDue produces match RetryDelaySeconds for the same keys.
  EXPECT_EQ(ObservedDelay(1), 0);
  EXPECT_EQ(ObservedDelay(2), 0);
  EXPECT_EQ(ObservedDelay(3), 120);
  EXPECT_EQ(ObservedDelay(4), 240);
  EXPECT_EQ(ObservedDelay(5), 300);
  SetNow(kNoon - 3600);  // even before the last failure
  // A count of 0 is due at once, even when the clock is before the last retry time.
  EXPECT_TRUE(MessageDue(0, kNoonTime));
  EXPECT_TRUE(MessageDue(5, MessageTime{}));                     // time unknown
  EXPECT_TRUE(MessageDue(5, MessageTime::Parse("not a time")));  // reads as 2000
  // Keys are read at each call.
  SetKey("RetryDelay", "0");
  // With a zero delay, count 5 is still not due while the clock is an hour before the last retry
  // time; it becomes due once the clock reaches that time.
  EXPECT_FALSE(MessageDue(5, kNoonTime));
  SetNow(kNoon);
  EXPECT_TRUE(MessageDue(5, kNoonTime));
}

TEST_F(RetryTest, ExpiryCountsFromTheFilesCreation) {
  std::string path = QueueRoot() + "a.req";
  WriteAged(path, "[SMS]\r\n", 1441 * 60);
  // 1441 minutes is past the default age limit and 1439 minutes is not, so the limit lies between
  // them, measured from the file's modification time.
  EXPECT_TRUE(MessageExpired(path));
  SetAge(path, 1439 * 60);
  EXPECT_FALSE(MessageExpired(path));
  SetKey("RetryMaxAge", "0");  // every message that fails once expires
  SetNow(time(nullptr) + 1);
  // With RetryMaxAge 0, one second past the file's time is enough to expire it.
  EXPECT_TRUE(MessageExpired(path));
  // A file that does not exist is not treated as expired.
  EXPECT_FALSE(MessageExpired(QueueRoot() + "missing.req"));
  SetKey("RetryMaxAttempts", "5");
  EXPECT_EQ(MaxAttempts(), 5u);
}

TEST_F(RetryTest, ReceiptDue) {
  SetNow(kNoon + 299);
  // A count of 0 or an unknown time makes a receipt due at once; otherwise it waits 300 s, so 299
  // s is too early.
  EXPECT_TRUE(ReceiptDue(0, kNoonTime));
  EXPECT_TRUE(ReceiptDue(5, MessageTime{}));
  EXPECT_FALSE(ReceiptDue(5, kNoonTime));
  SetNow(kNoon + 300);
  EXPECT_TRUE(ReceiptDue(5, kNoonTime));
}

TEST_F(RetryTest, ReconnectionWaits) {
  SetNow(kNoon);
  // No keys: 20 s per failure up to 300.
  const int64_t defaults[] = {0, 20, 40, 60, 280, 300, 300};
  const uint32_t failures[] = {0, 1, 2, 3, 14, 15, 99};
  for (size_t i = 0; i < std::size(failures); ++i)
    EXPECT_EQ(NextReconnectTime(failures[i]) - kNoon, defaults[i]) << failures[i];

  // A maximum of 0 with no base delay set removes every wait.
  SetKey("InitRetryDelayMax", "0");  // with InitRetryDelay empty: always at once
  EXPECT_EQ(NextReconnectTime(5), kNoon);

  SetKey("InitRetryDelay", "10");
  SetKey("InitRetryDelayMultiplier", "3");
  SetKey("InitRetryDelayAfterAttempts", "2");
  SetKey("InitRetryDelayMax", "100");
  // Failure 1 waits 0, then 10 × 3 = 30, then 60 and 90, and from failure 5 the cap holds at 100.
  const int64_t shaped[] = {0, 30, 60, 90, 100, 100};
  for (uint32_t f = 1; f <= 6; ++f) EXPECT_EQ(NextReconnectTime(f) - kNoon, shaped[f - 1]) << f;
}

TEST_F(RetryTest, TimestampTextIsTheLastRetryTimeForm) {
  SetNow(kNoon);
  // The text is in YYYYMMDDhhmmss form and parses back to the same Unix time.
  EXPECT_EQ(TimestampText(), "20110615123020");
  EXPECT_EQ(MessageTime::Parse(TimestampText()).ToUnix(), kNoon);
}

}  // namespace
}  // namespace kel::queue
