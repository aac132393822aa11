// The threads of an event loop: a few threads share one Poller and each
// takes one report at a time and deals with it, so that a thread whose work
// blocks (disk, accounting, a password check, a peer's answer) never sits on
// reports another thread could serve.
//
// There is one serving thread per processor (at most four) to begin with.
// When every thread has been busy for 50 ms without one becoming free,
// another is started, up to `max_threads`; threads started so end after
// 30 s without work. The loop's owner registers its sockets with poller()
// (one-shot, so that one thread at a time handles a socket), handles each
// report in `on_event`, and does its timed work in `after_wait`, which every
// thread calls after each wait (at least every 250 ms).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/poller.h"
#include "service/core/connection_gate.h"

namespace kel::core {

class ServingPool {
 public:
  struct Handlers {
    std::function<void(uint64_t tag, char* scratch)> on_event;
    std::function<void()> after_wait;
    // Run once by the first thread when the loop ends (stop flag or End()).
    std::function<void()> at_end;
  };

  // `name`: the threads' registered name; `scratch_size`: bytes of the
  // per-thread buffer handed to on_event.
  ServingPool(std::string name, unsigned max_threads, size_t scratch_size);
  ServingPool(const ServingPool&) = delete;
  ServingPool& operator=(const ServingPool&) = delete;

  Poller& poller() { return poller_; }
  bool ok() const { return poller_.ok(); }

  // Serves in the calling thread (which never ends early) and the threads it
  // starts, until the stop flag rises or End() is called.
  void Run(Handlers handlers);
  // Ends the loop (e.g. the listening socket failed).
  void End() { ended_.store(true); }

 private:
  void Serve(bool first);
  void StartThreads(unsigned count);
  void Watch();

  const std::string name_;
  const unsigned min_threads_;
  const unsigned max_threads_;
  const size_t scratch_size_;
  Handlers handlers_;  // set before any thread starts, read-only afterwards
  Poller poller_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  unsigned threads_ = 0;                // guarded by mu_
  std::atomic<unsigned> waiting_{0};    // threads free to take the next report
  std::atomic<uint32_t> last_free_{0};  // when a thread last became free
};

// The timed sweep of a loop's connections: every serving thread offers to
// run it after each wait, and one thread at a time runs it, at most every
// `every_ms`.
class SweepTurn {
 public:
  explicit SweepTurn(uint32_t every_ms) : every_ms_(every_ms) {}

  // Calls sweep(now) unless another thread is sweeping or the last sweep
  // was less than every_ms ago.
  template <class Sweep>
  void MaybeRun(Sweep&& sweep) {
    uint32_t now = TickMs();
    if (TickElapsed(now, last_.load(std::memory_order_relaxed)) < every_ms_) return;
    if (busy_.exchange(true)) return;
    last_.store(now, std::memory_order_relaxed);
    sweep(now);
    busy_.store(false);
  }

 private:
  const uint32_t every_ms_;
  std::atomic<uint32_t> last_{0};
  std::atomic<bool> busy_{false};
};

// Runs a port's event loop (a class with Open() and Serve(), made from the
// listening socket and its gate) on the calling thread. The loop lives as
// long as the process: serving threads may still let go of connections after
// the listener's thread has returned.
template <class Loop>
void RunPortLoop(int listen_fd, ConnectionGate& gate) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<Loop>>;
  Loop* loop = nullptr;
  {
    std::lock_guard lock(mu);
    kept->push_back(std::make_unique<Loop>(listen_fd, gate));
    loop = kept->back().get();
  }
  if (!loop->Open()) return;
  loop->Serve();
}

}  // namespace kel::core
