// The async submit queue of one windowed SMPP connection: the message files
// whose submit_sm is on the wire and not yet answered.
//
// Each in-flight message is a PendingSubmit: the library's record
// (SMPPAsyncSubmitEntry, which the SMPP library links into its own queue and
// completes when the submit_sm_resp arrives, the entry times out, or the
// entry is abandoned) together with the claimed message file. The file stays
// claimed (flock held) the whole time, so no other thread can take it, and
// it is completed or given a failure record only once its own record has a
// result: a message accepted by the SMSC is removed, one that was not is
// retried. A crash leaves every in-flight file in the queue unchanged, so at
// most the window's worth of messages can go out a second time.
//
// Threads: the connection thread adds records and asks for the depth; the
// completions (file work, logs, counters) run either on the companion thread
// ThreadSmppSubmitAsyncHelper or on the connection thread itself. Complete()
// may be called from either; calls are serialised. The library completes
// records on the connection thread (which reads the link), so that thread
// wakes the companion through the connection's "SmppSubmitAsync" event
// (WakeFor): once a batch of answered records waits, or whenever it is about
// to wait itself, instead of one wake-up per answer.
// The list and depth are guarded by `mu_`; completion work runs outside it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pdulink/pdulink.h"
#include "service/connections/connection_state.h"
#include "service/connections/queue_scan.h"
#include "userstore/userstore.h"

namespace kel::connections {

class SmppCalls;

// One message in flight.
struct PendingSubmit {
  SMPPAsyncSubmitEntry entry{};  // the library's part; never moved while queued
  QueuedMessage m;               // the claimed file and its message
  std::string sender;            // the address as submitted
  uint32_t max_attempts = 0;     // "RetryMaxAttempts" at submission
  uint64_t order = 0;            // set by Add: submits counted from 1
};

class SubmitWindow {
 public:
  // `state` names the connection; `smpp` gives the error texts. Both outlive
  // the window's completions.
  SubmitWindow(const ConnectionState& state, const SmppCalls& smpp);
  ~SubmitWindow();
  SubmitWindow(const SubmitWindow&) = delete;
  SubmitWindow& operator=(const SubmitWindow&) = delete;

  // A record for the next submit: a finished one when there is one (records
  // are large, so reusing them keeps the allocator's locks off the message
  // path), else a new one. Its library part is cleared; its message still
  // holds the old one's texts (no file) until the caller replaces it, so
  // they are freed on the thread that allocated them.
  std::unique_ptr<PendingSubmit> NewRecord();
  // Queues a record whose submit went out; depth + 1.
  void Add(std::unique_ptr<PendingSubmit> pending);
  // Finishes up to n + 1 records the library has completed, in queue
  // order: success removes the file and logs "OK"; a failure is retried or
  // fails for good by the connection's rules. Returns how many.
  size_t Complete(size_t n);
  // Marks every queued record abandoned: the library completes it with -3.
  void AbandonAll();

  // Records queued and not yet finished.
  size_t depth() const { return depth_.load(); }
  // The message file at `path` is queued here, so its claim is held: a scan
  // passes over it as it would over any file another holder has.
  bool Holds(const std::string& path);
  // How far the library has got: answers ever received (never decreases)
  // and answered records still waiting to be finished.
  struct Progress {
    uint64_t answered = 0;
    size_t waiting = 0;
  };
  Progress progress();
  // Answered records waiting to be finished, counted up to `limit` (a
  // throttle answer among them makes it `limit`).
  size_t Waiting(size_t limit);
  // Waits up to `ms` for a Complete() to finish a record.
  void WaitForCompletion(uint32_t ms);
  // An answer was a throttle (0x58): the whole window pauses. Only a
  // success of a submit made after the throttle was seen clears it (answers
  // to submits already in flight say nothing about the SMSC's state now),
  // or ClearThrottle once the pause has run.
  bool throttled() const { return throttled_.load(); }
  void ClearThrottle() { throttled_.store(false); }

  // Starts ThreadSmppSubmitAsyncHelper for `window` and waits up to a
  // minute until it runs; false when it does not.
  static bool StartCompanion(const std::shared_ptr<SubmitWindow>& window);
  bool companion_running() const { return companions_.load() > 0; }
  // Asks the companion to end and waits up to two minutes for it.
  void StopCompanion();
  // Wakes the companion.
  void Wake() { SetEventForInterface(event_); }
  // Wakes the companion when at least `batch` (at least 1) answered records
  // wait for it.
  void WakeFor(size_t batch) {
    if (Waiting(batch) >= std::max<size_t>(batch, 1)) Wake();
  }

 private:
  void CompanionLoop();
  // Under mu_: the throttle state after an answer, in queue order.
  void NoteAnswer(const PendingSubmit& p);
  void Finish(PendingSubmit& p);

  USEventHandle event_;
  const SmppCalls& smpp_;
  std::mutex mu_;
  std::list<std::unique_ptr<PendingSubmit>> queue_;  // guarded by mu_
  // The paths of queue_'s files, viewing each record's own path (which
  // stays put while the record is queued); guarded by mu_.
  std::unordered_set<std::string_view> paths_;
  std::vector<std::unique_ptr<PendingSubmit>> spares_;  // finished, emptied; guarded by mu_
  uint64_t added_ = 0;                                  // guarded by mu_
  uint64_t finished_ = 0;                               // guarded by mu_
  std::atomic<uint64_t> throttle_mark_{0};              // first order a success must reach
  std::condition_variable finished_cv_;                 // with mu_
  std::atomic<size_t> depth_{0};                        // changed under mu_, read without it
  std::atomic<bool> throttled_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> companions_{0};
  std::mutex complete_mu_;  // one Complete() at a time
  struct Taken {
    std::unique_ptr<PendingSubmit> pending;
    size_t depth = 0;  // the depth it left behind
  };
  std::vector<Taken> taken_;  // one Complete()'s records; guarded by complete_mu_
  // The completions' own view of the connection (name, attempts): the
  // connection thread's state changes while records complete elsewhere.
  ConnectionState outcome_state_;  // guarded by complete_mu_
};

}  // namespace kel::connections
