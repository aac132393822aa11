/*
 * Counts open connections overall and per client address under one mutex, so every Admit that
 * succeeds must be paired with a Release for the same address.
 */
#include "service/core/connection_gate.h"

namespace kel::core {

ConnectionGate::Refusal ConnectionGate::Admit(uint32_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (max_total_ != 0 && total_ >= max_total_) return Refusal::kTotal;
  unsigned& mine = by_addr_[address];
  if (max_per_address_ != 0 && mine >= max_per_address_) return Refusal::kAddress;
  ++mine;
  ++total_;
  return Refusal::kNone;
}

void ConnectionGate::Release(uint32_t address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_addr_.find(address);
  // An address with no entry is ignored, so an unmatched Release leaves total_ untouched; an entry
  // that reaches zero is erased.
  if (it == by_addr_.end()) return;
  if (--it->second == 0) by_addr_.erase(it);
  --total_;
}

unsigned ConnectionGate::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

unsigned ConnectionGate::from(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_addr_.find(address);
  return it == by_addr_.end() ? 0 : it->second;
}

}  // namespace kel::core
