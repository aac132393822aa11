#include "service/connections/smpp_window.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/net.h"
#include "service/connections/outcome.h"
#include "service/connections/smpp_session.h"
#include "service/connections/submit_window.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr size_t kSelfCompleteBatch = 3;
constexpr uint32_t kWakeBatchShare = 4;  // wake the companion per window / 4 answers
constexpr size_t kFinalBatch = 10000;
constexpr uint32_t kPollMs = 1;
constexpr uint32_t kAbandonRoundMs = 100;
constexpr uint32_t kLastAnswersMs = 1000;

template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Waits up to `ms` for the SMSC's next bytes.
void WaitReadable(int socket, uint32_t ms) {
  (void)net::WaitReadable(socket, static_cast<int>(ms));
}

}  // namespace

class WindowCycle : public ScanCycle {
 public:
  explicit WindowCycle(SmppSession& session)
      : session_(session),
        s_(session.s_),
        smpp_(session.smpp_),
        link_(session.link_),
        window_size_(session.settings_.window_size),
        wake_batch_(std::max<uint32_t>(window_size_ / kWakeBatchShare, 1)),
        window_(std::make_shared<SubmitWindow>(s_, smpp_)) {}

  void Run() {
    if (core::Settings().smpp_submit_async_helper_thread)
      companion_ = SubmitWindow::StartCompanion(window_);
    while (!s_.Interrupted() && !s_.link_error) RunScanPass(s_, *this);
    Drain();
  }

  // ScanCycle
  core::ConnectionKind protocol() const override { return core::ConnectionKind::kSmpp; }
  std::string_view route_name() const override { return session_.route_name(); }
  void PrepareMessage(queue::SmsMessage* message) override { session_.PrepareMessage(message); }
  bool HoldsClaim(const std::string& path) override { return window_->Holds(path); }
  bool Submit(QueuedMessage* m) override;
  void AfterFile() override;
  void AfterDirectory() override;
  void EndOfPass() override;
  void ReloadCheck() override { session_.ReloadCheck(); }

 private:
  static bool InfoEnabled() { return core::Settings().debug || core::Settings().debug_async_smpp; }
  static void Info(std::string_view text) { core::DebugLineIf(InfoEnabled(), kSource, text); }
  // Answered records are finished here, up to n + 1, or go to the
  // companion once `batch` of them wait.
  void Settle(size_t n, size_t batch) {
    if (companion_)
      window_->WakeFor(batch);
    else
      window_->Complete(n);
  }
  // Before this thread waits: every answered record goes on.
  void SettleBeforeWait(size_t n) { Settle(n, 1); }
  // Polls the link every millisecond while `keep_waiting` holds; a bad
  // link sets the link error and ends it.
  template <typename Condition>
  void Poll(Condition keep_waiting);
  void ThrottlePause();
  // The milliseconds waited for a free slot; nullopt when none was needed.
  std::optional<uint32_t> WaitForWindow();
  void CheckYield(bool yield_ok, std::string_view where);
  void Drain();

  SmppSession& session_;
  ConnectionState& s_;
  SmppCalls& smpp_;
  const SmppLink& link_;
  uint32_t window_size_;
  size_t wake_batch_;
  std::shared_ptr<SubmitWindow> window_;
  bool companion_ = false;
};

template <typename Condition>
void WindowCycle::Poll(Condition keep_waiting) {
  while (keep_waiting() && !core::StopRequested()) {
    bool yield_ok = smpp_.Yield(link_, 0);
    SettleBeforeWait(kSelfCompleteBatch);
    if (!yield_ok || !smpp_.CheckLink(link_)) {
      s_.link_error = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void WindowCycle::ThrottlePause() {
  if (!window_->throttled()) return;
  uint64_t pause_ms = ThrottleDelayMs();
  uint32_t start = TickMs();
  Poll([&] { return window_->throttled() && TickElapsed(TickMs(), start) < pause_ms; });
  window_->ClearThrottle();
}

// A full window is polled without sleeping while answers keep arriving;
// otherwise it waits a millisecond at most, for the SMSC's bytes or, when
// answered records wait for the companion, for the companion.
std::optional<uint32_t> WindowCycle::WaitForWindow() {
  if (window_->depth() < window_size_) return std::nullopt;
  // A full window of a hundred waits for ten slots, not one: the submits
  // then go out in short bursts instead of one thread wake-up each.
  size_t resume_below = window_size_ - std::max<uint32_t>(window_size_ / 10, 1) + 1;
  uint32_t start = TickMs();
  uint64_t answered = window_->progress().answered;
  while (window_->depth() >= resume_below && !core::StopRequested()) {
    bool yield_ok = smpp_.Yield(link_, 0);
    SettleBeforeWait(kSelfCompleteBatch);
    if (!yield_ok || !smpp_.CheckLink(link_)) {
      s_.link_error = true;
      break;
    }
    SubmitWindow::Progress now = window_->progress();
    if (now.answered != answered) {
      answered = now.answered;
      continue;
    }
    if (companion_ && now.waiting > 0)
      window_->WaitForCompletion(kPollMs);
    else
      WaitReadable(link_.socket, kPollMs);
  }
  return TickElapsed(TickMs(), start);
}

bool WindowCycle::Submit(QueuedMessage* m) {
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  const queue::SmsMessage& msg = m->message;
  const SmppSettings& settings = session_.settings();
  std::unique_ptr<PendingSubmit> p = window_->NewRecord();
  std::string local_id = m->LocalId();
  std::string recipient = NormaliseRecipient(msg.phone_number);
  std::string extra = BuildExtraParms(msg);
  p->sender = ChooseSender(msg.sender, settings.sender_address, settings.sender_address_override);

  // The window is full most of the time: a throttle answered while this
  // thread waits for a slot holds the submit back as well.
  ThrottlePause();
  std::optional<uint32_t> waited = WaitForWindow();
  ThrottlePause();
  Poll([this] { return !core::IntervalGate(s_.send_interval_ms, &s_.send_stamp); });
  // The link failed or the service stops before the submit: the message was
  // not tried and stays queued as it is.
  if (s_.link_error || core::StopRequested()) return false;

  SMPPAsyncSubmitEntry& e = p->entry;
  e.socket = link_.socket;
  CopyText(e.section, s_.name);
  CopyText(e.gateway_id, local_id);
  CopyText(e.recipient, recipient);
  CopyText(e.local_user, msg.submit_user);
  CopyText(e.sender, p->sender);
  e.event = nullptr;  // the companion is woken by this thread (Settle)
  p->max_attempts = s_.max_attempts;
  p->m = std::move(*m);

  SubmitRequest request;
  request.sender = p->sender;
  request.recipient = recipient;
  request.content = MessageContent::Of(p->m.message.content());
  request.flags = p->m.message.option_flags;
  request.message_id = p->m.message.receipt_message_id;
  request.local_id = local_id;
  request.extra_parms = extra;
  int32_t result = smpp_.SubmitAsync(link_, &request, &p->entry);
  s_.keepalive_base = s_.last_submit_tick = TickMs();
  if (result == 0) {
    window_->Add(std::move(p));
  } else {
    // Not in flight: it gets its failure record now and is tried again
    // after its retry delay (a message no PDU can be built for must not be
    // picked up again in every pass).
    RecordFailure(s_, &p->m, core::ConnectionKind::kSmpp,
                  SendFailure{result, smpp_.ErrorText(result)});
    p->m.lock.Release(false);
  }
  if (waited && InfoEnabled()) {
    char text[96];
    snprintf(text, sizeof text, "Info -- %u ms wait time for SMPP window size %u", *waited,
             window_size_);
    core::LogOutbound("", "", "", text, ContentView{}, "", "", "System");
    Info(text);
  }
  Settle(kSelfCompleteBatch, wake_batch_);
  // A send that failed makes the link suspect: the enquire_link after the
  // file decides (as in the synchronous cycle).
  if (result == SMPP_RESULT_SEND_FAILED) s_.link_error = true;
  if (result != 0 && !s_.link_error && !smpp_.CheckLink(link_)) {
    s_.link_error = true;
    Info("Info -- SMPP Connection Error reported by SMPPCheckLinkStatus");
  }
  return true;
}

void WindowCycle::AfterFile() {
  if (!s_.link_error) {
    session_.KeepAliveProbe();
    return;
  }
  if (smpp_.EnquireLink(link_) == 0) {
    s_.link_error = false;
    s_.keepalive_base = TickMs();
    Info("Info -- SMPP Connection Error denied by SMPPEnquireLink");
  } else {
    Info("Info -- SMPP Connection Error confirmed by SMPPEnquireLink");
  }
}

void WindowCycle::CheckYield(bool yield_ok, std::string_view where) {
  if (yield_ok) return;
  s_.link_error = true;
  Info("Info -- SMPP Connection Error reported by " + std::string(where));
}

void WindowCycle::AfterDirectory() {
  if (!s_.link_error) CheckYield(smpp_.Yield(link_, 0), "SMPPYield 1");
}

void WindowCycle::EndOfPass() {
  if (s_.link_error) return;
  bool idle = session_.IdleWaitSeconds() != 0;
  // The idle yield waits up to a second: what is answered goes on first.
  if (idle && companion_) window_->WakeFor(1);
  CheckYield(session_.IdleYield(), "SMPPYield 2");
  Settle(window_size_ + 1, wake_batch_);
  if (s_.link_error) return;
  const SmppSettings& settings = session_.settings();
  if (settings.keep_alive != 0 &&
      TickElapsed(TickMs(), s_.keepalive_base) > settings.keep_alive_ms()) {
    if (smpp_.EnquireLink(link_) != 0) {
      s_.link_error = true;
      Info("Info -- SMPP Connection Error reported by SMPPEnquireLink");
      return;
    }
    s_.keepalive_base = TickMs();
  }
  if (!smpp_.CheckLink(link_)) {
    s_.link_error = true;
    Info("Info -- SMPP Connection Error reported by SMPPCheckLinkStatus");
    return;
  }
  CheckYield(smpp_.Yield(link_, 0), "SMPPYield 3");
  Settle(window_size_ + 1, wake_batch_);
  // A pass that sent nothing does not rescan the queue at once: it waits
  // for outstanding answers, or (unless the yield has just waited) for work.
  if (s_.link_error || s_.sent_in_pass != 0) return;
  if (companion_) window_->WakeFor(1);
  if (window_->depth() > 0)
    WaitReadable(link_.socket, kPollMs);
  else if (!idle)
    session_.IdlePause();
}

// Every record leaves: answers still coming are read for up to a second
// (less once all are in), the rest is abandoned, completed by the library
// with -3 and retried.
void WindowCycle::Drain() {
  if (companion_) window_->StopCompanion();
  size_t bound = std::max<size_t>(window_size_, kFinalBatch);
  uint32_t start = TickMs();
  while (window_->depth() > 0 && TickElapsed(TickMs(), start) < kLastAnswersMs) {
    uint64_t answered = window_->progress().answered;
    bool yield_ok = smpp_.Yield(link_, 0);
    window_->Complete(bound);
    if (!yield_ok) break;
    if (window_->progress().answered == answered) WaitReadable(link_.socket, kPollMs);
  }
  while (window_->depth() > 0) {
    window_->AbandonAll();
    (void)smpp_.Yield(link_, 0);
    window_->Complete(bound);
    if (window_->depth() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(kAbandonRoundMs));
  }
}

void RunWindowedCycle(SmppSession& session) { WindowCycle(session).Run(); }

}  // namespace kel::connections
