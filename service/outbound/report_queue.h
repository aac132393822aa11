// Accounting reports waiting to be sent, and the worker thread that sends
// them ("ThreadSendAccountingReports").
//
// A report is queued by the thread that handles the message and sent later,
// so no message ever waits for the accounting application. The queue is
// bounded (entries and bytes): when it is full the new report is dropped and
// the owner is told, never made to wait. The worker starts with the first
// report, sends one report at a time in the order queued, and leaves when
// the service stops (the reports still waiting are handed to the drop
// callback) or when the queue is destroyed (which waits for a send in
// progress to finish, so the callbacks never outlive their owner).
//
// Thread-safe: Push, WaitIdle and the counters may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kel::outbound {

struct PendingReport {
  std::string url;  // the whole request, built when the report was queued
  std::string type;
  std::string account;
  std::string recipient;
  std::string message_id;
  size_t bytes() const {
    return url.size() + type.size() + account.size() + recipient.size() + message_id.size();
  }
};

struct ReportQueueLimits {
  size_t max_entries = 10000;
  size_t max_bytes = 16u * 1024 * 1024;
};

class ReportQueue {
 public:
  using Send = std::function<void(const PendingReport&)>;
  // Called for every report that is not sent: the queue was full, or the
  // service stopped; `waiting` is the number of reports queued at the time.
  using Drop = std::function<void(const PendingReport&, size_t waiting)>;

  ReportQueue(ReportQueueLimits limits, Send send, Drop drop);
  ~ReportQueue();
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Queues the report, or drops it (false) when the queue is full or the
  // service is stopping. Never blocks on a send.
  bool Push(PendingReport report);
  // Waits up to timeout_ms until nothing is queued or being sent.
  bool WaitIdle(int timeout_ms);
  uint64_t dropped() const;
  uint64_t sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kel::outbound
