// WakeEvent: a burst of signals costs one write and one wake, and no signal
// is lost between the waiter's drain and its next wait. WaitForWake names
// what woke it, so a waiter drains only that; a drained source stays quiet
// until it signals again, and a watch sees files that appear in a
// sub-directory made after the watch began.
#include "platform/wake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace kel {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(WakeEventTest, ABurstOfSignalsIsOneWrite) {
  WakeEvent event;
  ASSERT_GE(event.fd(), 0);
  EXPECT_FALSE(Readable(event.fd()));
  for (int i = 0; i < 3; ++i) event.Signal();
  uint64_t count = 0;
  ASSERT_EQ(::read(event.fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  event.Drain();  // lowers the event: the next signal writes again
  EXPECT_FALSE(Readable(event.fd()));
  event.Signal();
  EXPECT_TRUE(Readable(event.fd()));
  event.Drain();
  EXPECT_FALSE(Readable(event.fd()));
}

// Producers queue work and signal; the waiter drains, then takes the work,
// then waits. A lost signal leaves it waiting with work queued until the
// timeout.
TEST(WakeEventTest, NoSignalIsLostUnderContention) {
  constexpr int kProducers = 2;
  constexpr int kItems = 50000;
  WakeEvent event;
  std::mutex mu;
  int queued = 0;  // guarded by mu
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kItems; ++i) {
        {
          std::lock_guard lock(mu);
          ++queued;
        }
        event.Signal();
      }
    });
  int taken = 0;
  bool timed_out = false;
  while (taken < kProducers * kItems) {
    {
      std::lock_guard lock(mu);
      taken += queued;
      queued = 0;
    }
    if (taken == kProducers * kItems) break;
    if (!WaitForWake(-1, event.fd(), -1, 5000)) {
      timed_out = true;
      break;
    }
    event.Drain();
  }
  for (std::thread& t : producers) t.join();
  EXPECT_FALSE(timed_out) << "waited with " << kProducers * kItems - taken << " items queued";
}

TEST(WakeTest, EachSourceWakesWithItsOwnBitAndIsQuietOnceDrained) {
  testing::TempDir dir;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd near(pair[0]), far(pair[1]);
  WakeEvent event;
  DirectoryWatch watch;
  ASSERT_TRUE(watch.Add(dir.path(), true));
  auto wait = [&] { return WaitForWake(near.get(), event.fd(), watch.fd(), 0); };
  EXPECT_EQ(wait(), 0);

  event.Signal();
  event.Signal();
  EXPECT_EQ(wait(), kWokeByEvent);
  event.Drain();
  EXPECT_EQ(wait(), 0);

  ASSERT_TRUE(fs::ReplaceFile(dir / "A.REQ", "x").ok());
  EXPECT_EQ(wait(), kWokeByWatch);
  EXPECT_TRUE(watch.Drain());
  EXPECT_EQ(wait(), 0);
  EXPECT_FALSE(watch.Drain());

  // Enough events to fill more than one read of the watch.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(fs::ReplaceFile(dir / ("MANY-" + std::to_string(i) + ".REQ"), "x").ok());
  EXPECT_TRUE(watch.Drain());
  EXPECT_EQ(wait(), 0);

  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  EXPECT_TRUE(watch.Drain());  // the new sub-directory is watched from now on
  ASSERT_TRUE(fs::ReplaceFile(dir / "sub/B.REQ", "x").ok());
  EXPECT_EQ(wait(), kWokeByWatch);
  EXPECT_TRUE(watch.Drain());

  ASSERT_EQ(::write(far.get(), "!", 1), 1);
  event.Signal();
  EXPECT_EQ(wait(), kWokeBySocket | kWokeByEvent);
}

}  // namespace
}  // namespace kel
