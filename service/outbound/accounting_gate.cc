/*
 * A thread-safe circuit breaker for accounting requests. Admit decides before each request, and
 * Record afterwards updates the failure count and the refusal period. Both run under mu_, with a
 * clock that can be replaced.
 */
#include "service/outbound/accounting_gate.h"

#include <chrono>

namespace kel::outbound {
namespace {

uint64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AccountingGate::AccountingGate(uint32_t refuse_ms, Clock now)
    : refuse_ms_(refuse_ms), now_(now ? std::move(now) : Clock(SteadyMs)) {}

// While the gate is closed, every request asks. Once it is open and open_until_ has passed,
// exactly one caller gets kProbe, and all others are refused until that probe is recorded.
AccountingGate::Admission AccountingGate::Admit() {
  std::lock_guard lock(mu_);
  if (!open_) return Admission::kAsk;
  if (probing_ || now_() < open_until_) return Admission::kRefuse;
  probing_ = true;
  return Admission::kProbe;
}

AccountingGate::Change AccountingGate::Record(Admission admitted, bool answered, bool whole_limit) {
  std::lock_guard lock(mu_);
  if (admitted == Admission::kProbe) probing_ = false;
  // Any answer closes the gate and resets the count, even one from a request let through before
  // the gate opened.
  if (answered) {
    failures_ = 0;
    bool was_open = open_;
    open_ = false;
    return was_open ? Change::kClosed : Change::kNone;
  }
  ++failures_;
  if (open_) {
    // A failed probe keeps the gate shut for another period; a request that
    // was already out when the gate opened changes nothing.
    if (admitted == Admission::kProbe) open_until_ = now_() + refuse_ms_;
    return Change::kNone;
  }
  // The gate opens after kFailuresToOpen consecutive failures, or at once on a failure that used
  // the whole time limit.
  if (failures_ < kFailuresToOpen && !whole_limit) return Change::kNone;
  open_ = true;
  open_until_ = now_() + refuse_ms_;
  return Change::kOpened;
}

uint64_t AccountingGate::RefusingForMs() const {
  std::lock_guard lock(mu_);
  if (!open_) return 0;
  uint64_t now = now_();
  // Returns zero once the period has passed, although Admit may still refuse while a probe is
  // outstanding.
  return open_until_ > now ? open_until_ - now : 0;
}

}  // namespace kel::outbound
