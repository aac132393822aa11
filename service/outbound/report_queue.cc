/*
 * Keeps the queue's data in a State shared by the owner and the worker thread. Push adds a report
 * and starts the worker when none runs; the worker sends reports with the lock released, and when
 * stopping it hands what is left to the drop callback. The destructor sets closing and blocks
 * until the worker has cleared worker_running.
 */
#include "service/outbound/report_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "service/core/threads.h"

namespace kel::outbound {

struct ReportQueue::State {
  ReportQueueLimits limits;
  Send send;
  Drop drop;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<PendingReport> queue;  // guarded by mu
  size_t bytes = 0;                 // guarded by mu: of the queued reports
  bool worker_running = false;      // guarded by mu
  bool sending = false;             // guarded by mu
  bool closing = false;             // guarded by mu: the owner is going away
  uint64_t dropped = 0;             // guarded by mu
  uint64_t sent = 0;                // guarded by mu

  // The worker's loop; `self` keeps the state alive while it runs.
  static void Run(std::shared_ptr<State> self) { self->Work(); }

  void Work() {
    std::unique_lock lock(mu);
    while (!closing && !core::StopRequested()) {
      if (queue.empty()) {
        // A timed wait, so that a service stop, which is polled here rather than signalled, is
        // noticed within 250 ms even while the queue stays empty.
        changed.wait_for(lock, std::chrono::milliseconds(250));
        continue;
      }
      PendingReport report = std::move(queue.front());
      queue.pop_front();
      bytes -= report.bytes();
      // sending stays true while the lock is released, so WaitIdle cannot report idle between
      // taking the report off the queue and finishing its send.
      sending = true;
      lock.unlock();
      send(report);
      lock.lock();
      sending = false;
      ++sent;
      changed.notify_all();
    }
    // Stopping: what is still queued is not sent.
    std::deque<PendingReport> left;
    left.swap(queue);
    bytes = 0;
    // Every leftover report counts as dropped and is passed to drop with waiting set to the
    // leftover total, e.g. 3 for each of 3 reports.
    dropped += left.size();
    size_t waiting = left.size();
    lock.unlock();
    for (const PendingReport& report : left) drop(report, waiting);
    lock.lock();
    // Cleared only after the drop callbacks have run, so the destructor waiting on it returns once
    // no callback can still run.
    worker_running = false;
    changed.notify_all();
  }
};

ReportQueue::ReportQueue(ReportQueueLimits limits, Send send, Drop drop)
    : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->send = std::move(send);
  state_->drop = std::move(drop);
}

ReportQueue::~ReportQueue() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->changed.notify_all();
  state_->changed.wait(lock, [this] { return !state_->worker_running; });
}

bool ReportQueue::Push(PendingReport report) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  // A report larger than max_bytes is dropped even when the queue is empty; e.g. with the 16 MiB
  // default, a 17 MiB report never fits.
  bool full =
      s.queue.size() >= s.limits.max_entries || s.bytes + report.bytes() > s.limits.max_bytes;
  if (!full && !s.worker_running && !core::StopRequested()) {
    // Set from the start result before the thread runs, so a later Push does not start a second
    // worker; a failed start leaves it false and the report is dropped below.
    s.worker_running = core::StartServiceThread("ThreadSendAccountingReports",
                                                [self = state_] { State::Run(self); });
  }
  if (full || !s.worker_running || core::StopRequested()) {
    ++s.dropped;
    size_t waiting = s.queue.size();
    // drop runs outside the lock, so a callback that reads dropped() or sent() does not block on
    // the mutex this thread holds.
    lock.unlock();
    s.drop(report, waiting);
    return false;
  }
  s.bytes += report.bytes();
  s.queue.push_back(std::move(report));
  s.changed.notify_all();
  return true;
}

bool ReportQueue::WaitIdle(int timeout_ms) {
  std::unique_lock lock(state_->mu);
  // False when the timeout passes first.
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return state_->queue.empty() && !state_->sending; });
}

uint64_t ReportQueue::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

uint64_t ReportQueue::sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

}  // namespace kel::outbound
