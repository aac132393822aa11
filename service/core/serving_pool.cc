/*
 * Runs an event loop on a set of threads that share one poller and grows or shrinks with the load.
 * Run installs the handlers, starts the first threads and a watch thread, then serves on the
 * caller as the first thread. Each Serve loop takes one report per wait and keeps waiting_ and
 * last_free_ current. Watch reads those two to decide when StartThreads should add a thread.
 */
#include "service/core/serving_pool.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::core {
namespace {

constexpr int kWaitMs = 250;
constexpr int kWatchMs = 50;
// 30000 / 250 gives 120 empty waits in a row.
constexpr int kIdleWaitsBeforeExit = 30000 / kWaitMs;  // an extra thread ends after 30 s idle
constexpr unsigned kMaxStartThreads = 4;

}  // namespace

ServingPool::ServingPool(std::string name, unsigned max_threads, size_t scratch_size)
    : name_(std::move(name)),
      min_threads_(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxStartThreads)),
      max_threads_(std::max(max_threads, min_threads_)),
      scratch_size_(scratch_size) {}

void ServingPool::Run(Handlers handlers) {
  handlers_ = std::move(handlers);
  // The calling thread counts itself in Serve(true), so only min_threads_ - 1 more are started
  // here.
  StartThreads(min_threads_ - 1);
  if (!StartServiceThread(name_, [this] { Watch(); }))
    DebugLine(name_.c_str(), "No watch thread: the port has only its first threads");
  Serve(true);
}

void ServingPool::Serve(bool first) {
  std::unique_ptr<char[]> scratch(new char[scratch_size_]);
  std::vector<Poller::Event> events;
  int idle_waits = 0;
  if (first) {
    std::lock_guard lock(mu_);
    ++threads_;
  }
  ++waiting_;
  for (;;) {
    if (StopRequested() || ended_.load()) break;
    if (!poller_.Wait(kWaitMs, &events, 1)) break;
    --waiting_;
    // Only extra threads leave, and only while above min_threads_. At the floor idle_waits is not
    // reset, so every later empty wait checks again.
    if (events.empty() && !first && ++idle_waits >= kIdleWaitsBeforeExit) {
      std::lock_guard lock(mu_);
      if (threads_ > min_threads_) {
        --threads_;
        return;
      }
    }
    if (!events.empty()) idle_waits = 0;
    for (const Poller::Event& e : events) handlers_.on_event(e.tag, scratch.get());
    if (handlers_.after_wait) handlers_.after_wait();
    last_free_.store(TickMs(), std::memory_order_relaxed);
    ++waiting_;
  }
  --waiting_;
  {
    std::lock_guard lock(mu_);
    --threads_;
  }
  if (first && handlers_.at_end) handlers_.at_end();
}

void ServingPool::StartThreads(unsigned count) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // A slot is taken under mu_ before its thread starts, so Watch and Run cannot both fill the
      // same free slot; count is capped by max_threads_.
      if (threads_ >= std::min(count, max_threads_)) return;
      ++threads_;
    }
    if (!StartServiceThread(name_, [this] { Serve(false); })) {
      std::lock_guard lock(mu_);
      --threads_;
      return;
    }
  }
}

// Adds a serving thread whenever every thread has been busy for a while, so
// that the port keeps being served. Busy threads that keep finishing their
// work need no help: more threads than processors would only take turns.
void ServingPool::Watch() {
  while (!StopRequested() && !ended_.load()) {
    SleepUnlessStopping(kWatchMs);
    unsigned count = 0;
    {
      std::lock_guard lock(mu_);
      if (waiting_.load() > 0 || threads_ >= max_threads_ ||
          TickElapsed(TickMs(), last_free_.load(std::memory_order_relaxed)) <
              static_cast<uint32_t>(kWatchMs))
        continue;
      // One more than now, so StartThreads adds a single thread: 4 threads busy with none free for
      // 50 ms gives a fifth.
      count = threads_ + 1;
    }
    StartThreads(count);
  }
}

}  // namespace kel::core
