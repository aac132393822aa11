#include "service/queue/queue_wake.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "service/core/paths.h"

namespace kel::queue {
namespace {

std::mutex g_waiters_mu;
std::vector<QueueWaiter*> g_waiters;  // guarded by g_waiters_mu

}  // namespace

QueueWaiter::QueueWaiter() : queue_dir_(core::QueueDir()) {
  (void)watch_.Add(queue_dir_, true);
  std::lock_guard<std::mutex> lock(g_waiters_mu);
  g_waiters.push_back(this);
}

QueueWaiter::~QueueWaiter() {
  std::lock_guard<std::mutex> lock(g_waiters_mu);
  g_waiters.erase(std::remove(g_waiters.begin(), g_waiters.end(), this), g_waiters.end());
}

bool QueueWaiter::Wait(int socket, uint32_t timeout_ms) {
  int woke = WaitForWake(socket, event_.fd(), watch_.fd(), timeout_ms);
  if (woke & kWokeByEvent) event_.Drain();
  if (woke & kWokeByWatch) (void)watch_.Drain();
  return woke != 0;
}

void NotifyQueued(std::string_view dir) {
  std::lock_guard<std::mutex> lock(g_waiters_mu);
  for (QueueWaiter* waiter : g_waiters)
    if (dir.starts_with(waiter->queue_dir())) waiter->Signal();
}

}  // namespace kel::queue
