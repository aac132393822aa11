// Admission of accepted connections: at most `max_total` at once and at most
// `max_per_address` from one client address (0 = no limit for either).
//
// The listener asks Admit() before it starts a connection thread, so a
// refused connection never costs a thread; the thread calls Release() with
// the same address when the connection is closed. Thread-safe (one lock
// guards the counts).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace kel::core {

class ConnectionGate {
 public:
  enum class Refusal { kNone, kTotal, kAddress };

  ConnectionGate(unsigned max_total, unsigned max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // Counts the connection in when both limits allow it.
  Refusal Admit(uint32_t address);
  void Release(uint32_t address);

  unsigned total() const;
  unsigned from(uint32_t address) const;

 private:
  const unsigned max_total_;
  const unsigned max_per_address_;
  mutable std::mutex mu_;
  unsigned total_ = 0;                              // guarded by mu_
  std::unordered_map<uint32_t, unsigned> by_addr_;  // guarded by mu_; no zero entries
};

}  // namespace kel::core
