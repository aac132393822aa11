// The gate in front of pre-authorisations: while the accounting application
// is not answering, callers are refused at once instead of each waiting for
// the whole time limit.
//
// The gate opens after a run of failed requests (kFailuresToOpen in a row),
// or at once when a request was left without an answer for its whole time
// limit: such a failure already held its caller that long, and every caller
// after it would wait the same. While open, Admit() refuses for refuse_ms;
// then one caller is let through as a probe (the others are still refused),
// and its answer closes the gate again or its failure keeps it shut for
// another period. Any answer from any caller closes it.
//
// Thread-safe: one short lock around the state. The clock is injectable for
// tests (milliseconds, monotonic).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace kel::outbound {

class AccountingGate {
 public:
  static constexpr unsigned kFailuresToOpen = 3;
  static constexpr uint32_t kDefaultRefuseMs = 30000;

  using Clock = std::function<uint64_t()>;
  explicit AccountingGate(uint32_t refuse_ms = kDefaultRefuseMs, Clock now = {});

  enum class Admission { kAsk, kProbe, kRefuse };
  // kAsk or kProbe: send the request and report its outcome to Record();
  // kRefuse: refuse without asking.
  Admission Admit();

  enum class Change { kNone, kOpened, kClosed };
  // The outcome of an admitted request. `whole_limit`: the request failed
  // only after waiting its whole time limit.
  Change Record(Admission admitted, bool answered, bool whole_limit);

  // Milliseconds until the next probe (0 while closed).
  uint64_t RefusingForMs() const;
  uint32_t refuse_ms() const { return refuse_ms_; }

 private:
  const uint32_t refuse_ms_;
  const Clock now_;
  mutable std::mutex mu_;
  unsigned failures_ = 0;    // guarded by mu_: failed requests in a row
  bool open_ = false;        // guarded by mu_
  uint64_t open_until_ = 0;  // guarded by mu_
  bool probing_ = false;     // guarded by mu_: a probe is out
};

}  // namespace kel::outbound
