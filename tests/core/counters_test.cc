/*
 * Tests the process-wide counters, which keep one 32-bit slot per day of the year in one file per
 * counter and year and report today, last-7 and last-30 totals. A fake wall clock (g_now, read
 * through FakeNow) lets each test choose the date. SetUp pins the time zone, clears STATS and
 * calls InitialiseCounters; TearDown closes every counter before the real clock comes back. Counts
 * reach the files only on FlushCounters or a change of year, so tests flush before reading files.
 * WriteSlots and Slot patch and read the files directly to build history.
 */
#include "service/core/counters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/paths.h"

namespace kel::core {
namespace {

// Atomic because FakeNow is read from the worker and flusher threads of
// ConcurrentCountsAreNeverLost while the main thread may move the date.
std::atomic<int64_t> g_now{0};
WallTime FakeNow() { return WallTime{g_now.load(), 0}; }

// Counters are process-wide: each test starts from InitialiseCounters() and
// an empty STATS directory, at a fixed UTC time.
class CountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With TZ pinned to UTC, FromLocal in SetDate gives the same instant on every host, so day and
    // year boundaries fall where the cases expect.
    setenv("TZ", "UTC", 1);
    tzset();
    SetWallClockForTesting(&FakeNow);
    SetDate(2012, 6, 1);
    std::error_code ec;
    // The error_code overload keeps a missing directory from throwing; InitialiseCounters must run
    // after the removal so it sees an empty STATS.
    std::filesystem::remove_all(PrivateDataDir() + "STATS", ec);
    InitialiseCounters();
  }
  void TearDown() override {
    CloseAllCounters();
    SetWallClockForTesting(nullptr);
  }

  // The default hour of 12 keeps plain dates away from midnight, so a stray time-zone offset
  // cannot move them to a neighbouring day.
  static void SetDate(int year, int month, int day, int hour = 12) {
    g_now.store(FromLocal(year, month, day, hour, 0, 0));
  }
  static void Advance(int64_t seconds) { g_now.fetch_add(seconds); }

  static void WriteSlots(const std::string& path,
                         const std::vector<std::pair<size_t, uint32_t>>& slots) {
    // Starting from the file's current image means slots not listed keep their values, so one file
    // can be patched in several calls.
    std::array<uint32_t, kCounterSlots> image = ReadCounterFile(path);
    for (auto [slot, value] : slots) image[slot] = value;
    std::string bytes(kCounterFileBytes, '\0');
    for (size_t i = 0; i < kCounterSlots; ++i)
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>(image[i] >> (8 * b));
    ASSERT_TRUE(fs::MakeDirs(fs::DirName(path)).ok());
    ASSERT_TRUE(fs::ReplaceFile(path, bytes).ok());
  }
  static uint32_t Slot(const std::string& path, size_t slot) { return ReadCounterFile(path)[slot]; }
};

// CounterDayOfYear is 1-based. 2012-03-01 is 31 + 29 + 1 = 61, and 2100 also counts as a leap year
// because only divisibility by four is checked.
TEST(CounterDayTest, DayOfYearUsesTheDivisibleByFourRule) {
  struct Case {
    int year, month, day, expected;
  } cases[] = {
      {2011, 1, 1, 1},     {2011, 2, 28, 59}, {2011, 3, 1, 60},
      {2012, 2, 29, 60},   {2012, 3, 1, 61},  {2011, 12, 31, 365},
      {2012, 12, 31, 366}, {2100, 3, 1, 61},  // no century rule
  };
  for (const Case& c : cases)
    EXPECT_EQ(CounterDayOfYear(c.year, c.month, c.day), c.expected)
        << c.year << "-" << c.month << "-" << c.day;
}

// Day 366 of 2012 maps to zero-based slot 365, and the two adds (2 + 1) sum to 3. The file still
// has the full kCounterFileBytes.
TEST_F(CountersTest, LastDayOfALeapYearUsesTheLastSlot) {
  SetDate(2012, 12, 31);
  AddCounter(Counter::kSmsSent, 2);
  AddCounter(Counter::kSmsSent);
  FlushCounters();
  std::string path = GlobalCounterPath(Counter::kSmsSent, 2012);
  EXPECT_EQ(path, PrivateDataDir() + "STATS/SMSSENT-2012.CTR");
  std::string bytes;
  ASSERT_TRUE(fs::ReadFile(path, &bytes).ok());
  EXPECT_EQ(bytes.size(), kCounterFileBytes);
  EXPECT_EQ(Slot(path, 365), 3u);
  EXPECT_EQ(ReadCounter("SMSSENT").today, 3u);
}

// The 23:00 count of 31 December lands in slot 364 of the 2011 file. The new 2012 file then starts
// with zeros except for slot 0.
TEST_F(CountersTest, NewYearClosesTheOldFilesWithTheirPendingChanges) {
  SetDate(2011, 12, 31, 23);
  AddCounter(Counter::kSmsSent);
  AddCounter(Counter::kSmsQSize, 4);
  SetDate(2012, 1, 1, 0);
  AddCounter(Counter::kSmsSent);  // not flushed before: the year change writes it
  AddCounter(Counter::kSmsQSize);
  FlushCounters();
  EXPECT_EQ(Slot(GlobalCounterPath(Counter::kSmsSent, 2011), 364), 1u);
  std::array<uint32_t, kCounterSlots> fresh =
      ReadCounterFile(GlobalCounterPath(Counter::kSmsSent, 2012));
  EXPECT_EQ(fresh[0], 1u);
  for (size_t i = 1; i < kCounterSlots; ++i) ASSERT_EQ(fresh[i], 0u) << i;
  // The queue size keeps its value across the year change: 4 + 1 = 5, with no reset to 0.
  EXPECT_EQ(ReadCounter("SMSQSIZE").today, 5u);  // queue sizes carry over
}

TEST_F(CountersTest, QueueSizesStopAtZeroAndAreRebuiltAtStart) {
  SetQueueSizes(5, 2, 1);
  // Queue-size counters clamp at zero: the inbound size goes 2 − 3 → 0, and the receipt size goes
  // 1 − 1 − 1 → 0, not a wrapped value.
  SubtractCounter(Counter::kSmsInQSize, 3);
  SubtractCounter(Counter::kSmsRcptQSize);
  SubtractCounter(Counter::kSmsRcptQSize);
  FlushCounters();
  EXPECT_EQ(ReadCounter("SMSQSIZE").today, 5u);
  EXPECT_EQ(ReadCounter("SMSINQSIZE").today, 0u);
  CounterTotals rcpt = ReadCounter("SMSRCPTQSIZE");
  EXPECT_EQ(rcpt.today, 0u);
  EXPECT_EQ(rcpt.last7, 0u);  // queue sizes have no totals
  EXPECT_TRUE(fs::Exists(PrivateDataDir() + "STATS/SMSQSIZE.CTR"));

  CloseAllCounters();
  // After a restart the queue-size file is gone and the size reads 0 until it is set again.
  InitialiseCounters();
  EXPECT_FALSE(fs::Exists(PrivateDataDir() + "STATS/SMSQSIZE.CTR"));
  EXPECT_EQ(ReadCounter("SMSQSIZE").today, 0u);
}

TEST_F(CountersTest, WindowsReachBackIntoThePreviousYear) {
  std::string y2011 = GlobalCounterPath(Counter::kSmsSubmit, 2011);
  std::string y2012 = GlobalCounterPath(Counter::kSmsSubmit, 2012);
  // 2011: 28..31 December = slots 361..364. The 30-day window of 3 January
  // reaches back to 5 December (slot 338); 4 December (337) is outside.
  WriteSlots(y2011,
             {{361, 1000}, {360, 5000}, {364, 1}, {363, 10}, {362, 100}, {338, 20000}, {337, 7}});
  WriteSlots(y2012, {{0, 10000}, {1, 100000}, {2, 1000000}, {3, 9}});
  SetDate(2012, 1, 3);
  CounterTotals t = ReadCounter("SMSSUBMIT");
  // Today is 3 January, slot 2 of the 2012 file.
  EXPECT_EQ(t.today, 1000000u);
  EXPECT_EQ(t.last7, 1111111u);  // 3, 2, 1 January and 31, 30, 29, 28 December
  // 27 December (slot 360, 5000) and 5 December (slot 338, 20000) fall inside 30 days but outside
  // 7. Slot 337 (7) is not counted.
  EXPECT_EQ(t.last30, 1111111u + 5000u + 20000u);

  // A leap previous year ends in slot 365.
  std::string y2013 = GlobalCounterPath(Counter::kSmsSubmit, 2013);
  // On 1 January 2013 the seven days are slots 365..360 of 2012 plus slot 0 of 2013. The 2012
  // slots 0..3 left from above lie outside that window.
  WriteSlots(y2012, {{365, 3}, {364, 4}});
  WriteSlots(y2013, {{0, 1}});
  SetDate(2013, 1, 1);
  EXPECT_EQ(ReadCounter("SMSSUBMIT").last7, 1u + 3u + 4u);
  EXPECT_EQ(ReadCounter("NOSUCH").last30, 0u);  // missing files count as zeros
}

TEST_F(CountersTest, ConnectionCountersUseTheirOwnFiles) {
  SetDate(2009, 5, 5);
  AddForConnection("SMPP - 10.0.0.1:2775", 2);
  FlushCounters();
  // Connection files sit directly in PrivateDataDir, not in STATS. The ':' in the name becomes
  // '-', and the year is appended.
  std::string path = PrivateDataDir() + "SMPP - 10.0.0.1-2775-2009.CTR";
  EXPECT_EQ(ConnectionCounterPath("SMPP - 10.0.0.1:2775", 2009), path);
  // A connection slot is also the day of the year minus one.
  EXPECT_EQ(Slot(path, CounterDayOfYear(2009, 5, 5) - 1), 2u);
  EXPECT_EQ(ReadConnectionCounter("SMPP - 10.0.0.1:2775").today, 2u);
  // '/' and '\\' are mapped to '-' in the same way as ':'.
  EXPECT_EQ(ConnectionCounterPath("a/b\\c", 2009), PrivateDataDir() + "a-b-c-2009.CTR");
  EXPECT_EQ(MmscRouteCounterPath("r:1", 2009), PrivateDataDir() + "MMSCROUTE--r-1-2009.CTR");

  // After 300 s without use the file is closed: the next count reads it anew.
  Advance(301);
  // Moving the clock 301 s past the last use makes this flush close the idle file. Without the
  // close, the 100 written next would be overwritten by the cached 2 and the total would be 3, not
  // 101.
  FlushCounters();
  WriteSlots(path, {{static_cast<size_t>(CounterDayOfYear(2009, 5, 5) - 1), 100}});
  AddForConnection("SMPP - 10.0.0.1:2775");
  FlushCounters();
  EXPECT_EQ(ReadConnectionCounter("SMPP - 10.0.0.1:2775").today, 101u);
  // Connection files are outside STATS, so SetUp does not clear them and each test removes its
  // own.
  std::filesystem::remove(path);
}

// Counts go to the file of the day's year, and names that differ only in
// characters a file name cannot hold share one file.
TEST_F(CountersTest, ConnectionCountsFollowTheYearAndShareFilesOfOneName) {
  // The dates jump back from 2012 to 2011, so the counts follow each add's own year. ':', '/' and
  // '\\' all share one file: 3 adds on 2011-12-31 and 2 on 2012-01-01.
  struct Step {
    int year, month, day;
    const char* connection;
  } steps[] = {
      {2011, 12, 31, "SMPP - h:1"}, {2011, 12, 31, "SMPP - h/1"},  {2012, 1, 1, "SMPP - h:1"},
      {2012, 1, 1, "SMPP - h:1"},   {2011, 12, 31, "SMPP - h\\1"},
  };
  for (const Step& s : steps) {
    SetDate(s.year, s.month, s.day);
    AddForConnection(s.connection);
  }
  FlushCounters();
  std::string y2011 = ConnectionCounterPath("SMPP - h:1", 2011);
  std::string y2012 = ConnectionCounterPath("SMPP - h:1", 2012);
  EXPECT_EQ(Slot(y2011, CounterDayOfYear(2011, 12, 31) - 1), 3u);
  EXPECT_EQ(Slot(y2012, 0), 2u);
  std::filesystem::remove(y2011);
  std::filesystem::remove(y2012);
}

TEST_F(CountersTest, ShortFileKeepsWhatItHolds) {
  std::string path = GlobalCounterPath(Counter::kSmsFailed, 2012);
  ASSERT_TRUE(fs::MakeDirs(fs::DirName(path)).ok());
  // Only four whole bytes form a slot. The fifth byte does not count toward slot 1, which after
  // one add on 2 January is exactly 1 (2 would show it had been read).
  ASSERT_TRUE(fs::ReplaceFile(path, std::string("\x07\x00\x00\x00\x01", 5)).ok());
  EXPECT_EQ(ReadCounterFile(path)[0], 7u);
  SetDate(2012, 1, 2);
  AddCounter(Counter::kSmsFailed);
  FlushCounters();
  EXPECT_EQ(Slot(path, 0), 7u);
  EXPECT_EQ(Slot(path, 1), 1u);
  std::string bytes;
  ASSERT_TRUE(fs::ReadFile(path, &bytes).ok());
  // Flushing rewrites the short file at full length and keeps slot 0.
  EXPECT_EQ(bytes.size(), kCounterFileBytes);
}

TEST_F(CountersTest, OutboundQueueSizeAddsTheMmsSubQueues) {
  std::string q = QueueDir();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(fs::MakeDirs(q + "MMSQ__a").ok() &&
                fs::ReplaceFile(q + "MMSQ__a/" + std::to_string(i) + ".REQ", "x").ok());
  ASSERT_TRUE(fs::ReplaceFile(q + "MMSQ__a/note.txt", "x").ok());
  SetQueueSizes(5, 0, 0);
  EXPECT_EQ(OutboundQueueSize(), 8u);
  FlushCounters();
  CloseAllCounters();
  EXPECT_EQ(OutboundQueueSize(), 8u);  // from the file once closed
  std::filesystem::remove_all(q);
}

TEST_F(CountersTest, ConcurrentCountsAreNeverLost) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::atomic<bool> done{false};
  // The flusher runs while the workers add, so the test catches adds lost between a flush's read
  // and its reset.
  std::thread flusher([&] {
    while (!done.load()) FlushCounters();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        AddCounter(Counter::kSmsReceived);
        AddForConnection(t % 2 ? "odd" : "even");
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done.store(true);
  flusher.join();
  FlushCounters();
  // 4 threads × 5000 adds = 20000 in all. For connections only the sum of "odd" and "even" is
  // checked.
  EXPECT_EQ(ReadCounter("SMSRECEIVED").today, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(ReadConnectionCounter("odd").today + ReadConnectionCounter("even").today,
            uint64_t{kThreads} * kPerThread);
  std::filesystem::remove(ConnectionCounterPath("odd", 2012));
  std::filesystem::remove(ConnectionCounterPath("even", 2012));
}

}  // namespace
}  // namespace kel::core
