// Transaction references 00-99 of one link and the window of those still
// outstanding. A reference whose result did not come in time stays taken for
// kHoldMs more, so that a late result is never matched to a newer request;
// a result whose reference is not outstanding is not ours and is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kel::emi {

class TrnWindow {
 public:
  static constexpr uint32_t kHoldMs = 120000;

  // The next free reference after the last one handed out, or nullopt when
  // all 100 are outstanding.
  std::optional<uint8_t> Open(uint32_t now_ms);
  // True when `trn` was outstanding; it is free again.
  bool Close(uint8_t trn);
  size_t outstanding() const;

 private:
  struct Slot {
    bool open = false;
    uint32_t opened_ms = 0;
  };
  std::array<Slot, 100> slots_{};
  uint8_t next_ = 0;
};

}  // namespace kel::emi
