/*
 * Hands out references round-robin from next_. A slot is reused once it is closed or has been held
 * longer than kHoldMs, and Close frees only an open slot.
 */
#include "bridges/emiwire/trn_window.h"

namespace kel::emi {

std::optional<uint8_t> TrnWindow::Open(uint32_t now_ms) {
  for (size_t tries = 0; tries < slots_.size(); ++tries) {
    uint8_t trn = next_;
    next_ = static_cast<uint8_t>((next_ + 1) % slots_.size());
    Slot& slot = slots_[trn];
    // Unsigned subtraction keeps the age right when the clock wraps.
    if (slot.open && now_ms - slot.opened_ms < kHoldMs) continue;
    slot.open = true;
    slot.opened_ms = now_ms;
    return trn;
  }
  return std::nullopt;
}

bool TrnWindow::Close(uint8_t trn) {
  if (trn >= slots_.size() || !slots_[trn].open) return false;
  slots_[trn].open = false;
  return true;
}

size_t TrnWindow::outstanding() const {
  size_t n = 0;
  for (const Slot& slot : slots_) n += slot.open ? 1 : 0;
  return n;
}

}  // namespace kel::emi
