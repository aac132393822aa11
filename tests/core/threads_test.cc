/*
 * Tests the thread register, service threads with the shared stop flag, the counted memory blocks,
 * the tick helpers and the per-user queue table. A thread takes a number and a description with
 * AssignThreadNumber and gives them back with ReleaseThreadNumber, after which its number reads as
 * 0. Service threads run until RequestStop raises the stop flag, which all threads read. The flag
 * is lowered again afterwards because every test shares one process. GWmalloc and GWrealloc blocks
 * are zero-filled and counted until GWfree.
 */
#include "service/core/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "service/core/user_queue.h"

namespace kel::core {
namespace {

// The ready/release pair keeps all 32 threads holding their numbers at the same time, so the
// uniqueness check compares numbers that are live together.
TEST(ThreadRegisterTest, NumbersAreUniqueAndReleased) {
  constexpr int kThreads = 32;
  std::vector<unsigned> numbers(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      numbers[i] = AssignThreadNumber("ThreadWorker" + std::to_string(i));
      unsigned n;
      const char* description;
      DescribeCurrentThread(&n, &description);
      EXPECT_EQ(n, numbers[i]);
      EXPECT_STREQ(description, ("ThreadWorker" + std::to_string(i)).c_str());
      ++ready;
      while (!release) std::this_thread::yield();
      ReleaseThreadNumber();
      EXPECT_EQ(CurrentThreadNumber(), 0u);
    });
  }
  while (ready < kThreads) std::this_thread::yield();
  std::vector<unsigned> sorted = numbers;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // 0 is not handed out; it is what CurrentThreadNumber reports once a number is released.
  EXPECT_GT(sorted.front(), 0u);
  release = true;
  for (auto& t : threads) t.join();
}

// A 300-character description is cut to exactly kThreadDescriptionMax characters.
TEST(ThreadRegisterTest, LongDescriptionIsCut) {
  std::thread([] {
    AssignThreadNumber(std::string(300, 'd'));
    unsigned n;
    const char* description;
    DescribeCurrentThread(&n, &description);
    EXPECT_EQ(strlen(description), kThreadDescriptionMax);
    ReleaseThreadNumber();
  }).join();
}

TEST(ServiceThreadTest, ActiveCountFollowsThreadsAndShutdownWaitsForAll) {
  // 200 threads inside the contract all leave once the stop flag rises.
  ASSERT_FALSE(StopRequested());
  std::atomic<int> started{0};
  for (int i = 0; i < 200; ++i) {
    // Each thread checks the stop flag between SleepUnlessStopping(1000) waits.
    ASSERT_TRUE(StartServiceThread("ThreadIdle", [&] {
      ++started;
      while (!StopRequested()) SleepUnlessStopping(1000);
    }));
  }
  // The check is GE rather than EQ because threads started outside this test may also be counted.
  EXPECT_GE(ActiveThreadCount(), 200u);
  while (started < 200) std::this_thread::yield();
  RequestStop();
  while (ActiveThreadCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  StopFlag().store(false);  // the flag is one-way in the service; tests reuse the process
}

TEST(MemoryBlockTest, ZeroFilledCountedAndResizable) {
  unsigned before = GWBlockCount();
  auto* block = static_cast<unsigned char*>(GWmalloc(100));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 164; ++i) ASSERT_EQ(block[i], 0) << i;  // 64 bytes of slack
  EXPECT_EQ(GWBlockCount(), before + 1);
  memset(block, 0xAB, 100);
  // Growing the block keeps its first 100 bytes, zero-fills the new part including 64 bytes past
  // the new size, and leaves the block count unchanged.
  block = static_cast<unsigned char*>(GWrealloc(block, 1000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[99], 0xAB);
  for (int i = 100; i < 1064; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(GWBlockCount(), before + 1);
  GWfree(block);
  EXPECT_EQ(GWBlockCount(), before);
  GWfree(nullptr);  // logged, count never below zero
  EXPECT_EQ(GWBlockCount(), before);
}

// IntervalGate is false while fewer than the given ms have passed since the stamp. It is true for
// an interval of 0 or an old enough stamp, and when true it resets the stamp to now. TickElapsed
// counts across the 32-bit wrap: 0xFFFFFFFB is 5 below 2^32, so 5 ticks reach 0 and 5 more reach
// 5, giving 10.
TEST(WaitTest, IntervalGateAndInterruptibleWait) {
  uint32_t stamp = TickMs();
  EXPECT_FALSE(IntervalGate(10000, &stamp));
  EXPECT_TRUE(IntervalGate(0, &stamp));
  uint32_t old = stamp - 20000;
  EXPECT_TRUE(IntervalGate(10000, &old));
  EXPECT_LT(TickElapsed(TickMs(), old), 1000u);  // the stamp was refreshed to "now"
  uint32_t start = TickMs();
  // InterruptibleWait returns the tick it ended on, at least 50 ms after start.
  uint32_t end = InterruptibleWait(50, start);
  EXPECT_GE(TickElapsed(end, start), 50u);
  // Wrap-around: a start tick just below 2^32 still measures correctly.
  EXPECT_EQ(TickElapsed(5u, 0xFFFFFFFBu), 10u);
}

}  // namespace
}  // namespace kel::core

namespace kel::core {
namespace {

// One entry per user name whatever its letter case, kept for the process:
// its sequence goes on where it stopped, among thousands of other users.
TEST(UserQueueTest, OneEntryPerUserIgnoringCase) {
  // The stored name keeps its first spelling. NextSequence counts per entry from 0, and the
  // entry's address stays the same after 5000 more users are added. An empty name maps to the
  // kSystemQueueUser entry.
  UserQueueEntry* alice = UserQueueFor("Alice");
  EXPECT_EQ(alice->user, "Alice");
  EXPECT_EQ(NextSequence(alice), 0u);
  for (int i = 0; i < 5000; ++i) UserQueueFor("user" + std::to_string(i));
  EXPECT_EQ(UserQueueFor("ALICE"), alice);
  EXPECT_EQ(NextSequence(UserQueueFor("alice")), 1u);
  EXPECT_NE(UserQueueFor("alice2"), alice);
  EXPECT_EQ(UserQueueFor("")->user, kSystemQueueUser);
  EXPECT_EQ(UserQueueFor(""), UserQueueFor(kSystemQueueUser));
}

}  // namespace
}  // namespace kel::core
