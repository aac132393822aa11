// The message flag word (SMPPMessageFlags, declared in pdulink.h) against
// the wire fields it stands for: esm_class, registered_delivery and the
// message_state of delivery receipts.
#pragma once

#include <cstdint>

#include "pdulink/pdulink.h"

namespace kel::smpp {

namespace esm {
inline constexpr uint8_t kReceipt = 0x04;       // outbound: SMSC delivery receipt
inline constexpr uint8_t kReceiptMask = 0x0C;   // inbound: any receipt or acknowledgement
inline constexpr uint8_t kUdhIndicator = 0x40;  // short_message starts with a user data header
inline constexpr uint8_t kReplyPath = 0x80;
}  // namespace esm

namespace message_state {
inline constexpr uint8_t kEnroute = 1;
inline constexpr uint8_t kDelivered = 2;
inline constexpr uint8_t kExpired = 3;
inline constexpr uint8_t kDeleted = 4;
inline constexpr uint8_t kUndeliverable = 5;
inline constexpr uint8_t kAccepted = 6;
inline constexpr uint8_t kUnknown = 7;
inline constexpr uint8_t kRejected = 8;
}  // namespace message_state

// esm_class of an outbound message.
constexpr uint8_t EsmClassFor(SMPPMessageFlags flags, bool sends_udh) {
  uint8_t esm = sends_udh ? esm::kUdhIndicator : 0;
  if (flags & FlagReplyPath) esm |= esm::kReplyPath;
  if (flags & FlagIsReceipt) esm |= esm::kReceipt;
  return esm;
}

// Flags of a received esm_class (FlagIsReceipt for any receipt type).
constexpr SMPPMessageFlags FlagsFromEsmClass(uint8_t esm_class) {
  return (esm_class & esm::kReceiptMask) ? FlagIsReceipt : 0;
}

// Flags of a received registered_delivery.
constexpr SMPPMessageFlags FlagsFromRegisteredDelivery(uint8_t registered_delivery) {
  switch (registered_delivery & 3) {
    case 1:
      return FlagReceiptRequested;
    case 2:
      return FlagReceiptOnFailure;
    default:
      return 0;
  }
}

// message_state written on an outbound receipt.
constexpr uint8_t MessageStateFor(SMPPMessageFlags flags) {
  if (flags & FlagReceiptEnroute) return message_state::kEnroute;
  if (flags & FlagReceiptFailed) return message_state::kUndeliverable;
  return message_state::kDelivered;
}

// Flags of a received message_state.
constexpr SMPPMessageFlags FlagsFromMessageState(uint8_t state) {
  if (state == message_state::kDelivered || state == message_state::kAccepted)
    return FlagReceiptDelivered;
  if (state == message_state::kEnroute) return FlagReceiptEnroute;
  return FlagReceiptFailed;
}

}  // namespace kel::smpp
