// WakeEvent: a burst of signals costs one write and one wake, and no signal
// is lost between the waiter's drain and its next wait.
#include "platform/wake.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace kel
