#include "service/connections/submit_window.h"

#include <chrono>
#include <thread>

#include "service/connections/outcome.h"
#include "service/connections/smpp_calls.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kDepthTag = "SMPPSubmitAsyncQ";
constexpr const char* kCompleteTag = "CheckSmppSubmitAsyncQ";
constexpr const char* kCompanionName = "ThreadSmppSubmitAsyncHelper";
constexpr size_t kCompanionBatch = 500000;
constexpr uint32_t kBusyWaitMs = 1000;  // companion's wait while records are in flight
constexpr uint32_t kIdleWaitMs = 5000;
constexpr int kStartRounds = 60;  // x 1000 ms
constexpr int kStopRounds = 120;  // x 1000 ms
constexpr size_t kMaxSpares = 64;

bool LibraryCompleted(const PendingSubmit& p) {
  int32_t& completed = const_cast<int32_t&>(p.entry.completed);  // written by the library
  return std::atomic_ref<int32_t>(completed).load(std::memory_order_acquire) != 0;
}

void LogDepth(size_t depth) {
  if (core::Settings().debug) core::DebugLinef(kDepthTag, "Depth %u", static_cast<unsigned>(depth));
}

}  // namespace

SubmitWindow::SubmitWindow(const ConnectionState& state, const SmppCalls& smpp)
    : event_(CreateEventForInterface("SmppSubmitAsync", state.name.c_str())),
      smpp_(smpp),
      outcome_state_(state.config, state.number) {
  outcome_state_.name = state.name;
  outcome_state_.kind = state.kind;
}

SubmitWindow::~SubmitWindow() = default;

std::unique_ptr<PendingSubmit> SubmitWindow::NewRecord() {
  {
    std::lock_guard lock(mu_);
    if (!spares_.empty()) {
      std::unique_ptr<PendingSubmit> p = std::move(spares_.back());
      spares_.pop_back();
      p->entry = SMPPAsyncSubmitEntry{};
      p->max_attempts = 0;
      p->order = 0;
      return p;
    }
  }
  return std::make_unique<PendingSubmit>();
}

void SubmitWindow::Add(std::unique_ptr<PendingSubmit> pending) {
  size_t depth;
  {
    std::lock_guard lock(mu_);
    pending->order = ++added_;
    paths_.insert(pending->m.path);
    queue_.push_back(std::move(pending));
    depth = depth_.fetch_add(1) + 1;
  }
  LogDepth(depth);
}

size_t SubmitWindow::Complete(size_t n) {
  std::lock_guard serial(complete_mu_);
  // The answered records leave the queue together, in queue order, and are
  // finished outside the lock (their files stay claimed until then). A
  // throttle among them takes effect before the depth shows their slots
  // free, so no submit can slip into the pause.
  taken_.clear();
  {
    std::lock_guard lock(mu_);
    size_t depth = depth_.load();
    for (auto it = queue_.begin(); it != queue_.end() && taken_.size() <= n;) {
      if (!LibraryCompleted(**it)) {
        ++it;
        continue;
      }
      NoteAnswer(**it);
      depth = depth ? depth - 1 : 0;
      paths_.erase(std::string_view((*it)->m.path));
      taken_.push_back({std::move(*it), depth});
      it = queue_.erase(it);
      ++finished_;
    }
    depth_.store(depth);
  }
  for (Taken& t : taken_) {
    LogDepth(t.depth);
    if (core::DebugWanted()) core::DebugLine(kCompleteTag, t.pending->m.LocalId());
    Finish(*t.pending);
    t.pending->m.file.Release();  // the claim ends here, as the record leaves
  }
  size_t done = taken_.size();
  {
    std::lock_guard lock(mu_);
    for (Taken& t : taken_)
      if (spares_.size() < kMaxSpares) spares_.push_back(std::move(t.pending));
  }
  taken_.clear();
  // Once per batch: a waiting connection thread refills the window in one go.
  if (done) finished_cv_.notify_all();
  return done;
}

void SubmitWindow::NoteAnswer(const PendingSubmit& p) {
  int32_t result = p.entry.result;
  if (result == kSmppThrottled) {
    throttle_mark_.store(added_ + 1);
    throttled_.store(true);
  } else if (result == 0 && p.order >= throttle_mark_.load()) {
    throttled_.store(false);
  }
}

void SubmitWindow::Finish(PendingSubmit& p) {
  int32_t result = p.entry.result;
  bool sent = result == 0;
  outcome_state_.max_attempts = p.max_attempts;
  // The SMSC's id was recorded for receipts by the library when it
  // completed the entry (as for a synchronous submit).
  if (sent)
    RecordSuccess(outcome_state_, &p.m, p.sender, p.entry.message_id);
  else
    RecordFailure(outcome_state_, &p.m, core::ConnectionKind::kSmpp,
                  SendFailure{result, smpp_.ErrorText(result)});
  p.m.lock.Release(sent);
}

bool SubmitWindow::Holds(const std::string& path) {
  std::lock_guard lock(mu_);
  return paths_.contains(path);
}

size_t SubmitWindow::Waiting(size_t limit) {
  std::lock_guard lock(mu_);
  size_t waiting = 0;
  for (auto it = queue_.begin(); it != queue_.end() && waiting < limit; ++it) {
    if (!LibraryCompleted(**it)) continue;
    // A throttle must pause the window before the next submit: it counts
    // as a full batch.
    if ((*it)->entry.result == kSmppThrottled) return limit;
    ++waiting;
  }
  return waiting;
}

SubmitWindow::Progress SubmitWindow::progress() {
  std::lock_guard lock(mu_);
  size_t unanswered = 0;
  for (const auto& p : queue_)
    if (!LibraryCompleted(*p)) ++unanswered;
  Progress out;
  out.answered = added_ - unanswered;
  out.waiting = queue_.size() - unanswered;
  return out;
}

void SubmitWindow::WaitForCompletion(uint32_t ms) {
  std::unique_lock lock(mu_);
  uint64_t seen = finished_;
  finished_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return finished_ != seen; });
}

void SubmitWindow::AbandonAll() {
  std::lock_guard lock(mu_);
  for (auto& p : queue_)
    std::atomic_ref<int32_t>(p->entry.abandoned).store(1, std::memory_order_release);
}

bool SubmitWindow::StartCompanion(const std::shared_ptr<SubmitWindow>& window) {
  window->stop_.store(false);
  std::shared_ptr<SubmitWindow> keep = window;  // the thread may outlive the cycle
  if (!core::StartServiceThread(kCompanionName, [keep] { keep->CompanionLoop(); })) return false;
  for (int i = 0; i < kStartRounds * 1000 && !window->companion_running(); ++i) {
    if (core::StopRequested()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return window->companion_running();
}

void SubmitWindow::CompanionLoop() {
  companions_.fetch_add(1);
  core::DebugLine(kCompanionName, "Start Thread");
  while (!core::StopRequested() && !stop_.load()) {
    Complete(kCompanionBatch);
    (void)WaitEventForInterface(event_, depth() ? kBusyWaitMs : kIdleWaitMs);
  }
  core::DebugLine(kCompanionName, "End Thread");
  companions_.fetch_sub(1);
}

void SubmitWindow::StopCompanion() {
  stop_.store(true);
  Wake();
  for (int i = 0; i < kStopRounds * 10 && companion_running(); ++i) {
    Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace kel::connections
