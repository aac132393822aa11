// What becomes of a message whose submission failed: retried later, or
// failed for good.
//
// The rules are part of each connection kind's row (kind_table.h): whether
// the reject list, the message's age (RetryMaxAge) and the attempt count
// apply, which codes are always retried (SMPP throttling 0x58 and 0x14,
// which only give up with the message's age) and which fail at once (SMPP
// 0x0A, 0x0B and 0x66: bad source or destination address, bad destination
// flag). The code of the failure receipt a submitter gets differs by kind
// too.
//
// Reject lists (the kind's reject-list key of [RELAYCFG]:
// "SMPPRejectErrorCodes" in hexadecimal, "UCPRejectErrorCodes" and
// "CIMDRejectErrorCodes" in decimal; items separated by ',' or ';') turn
// chosen SMSC codes into permanent failures; "All" stands for every code
// except the library's own -1, -2 and -3 and the kind's always-retried codes.
//
// Pure functions, except RejectListFor which reads [RELAYCFG].
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "service/core/connection_kinds.h"

namespace kel::connections {

inline constexpr int32_t kSmppThrottled = 0x58;
inline constexpr int32_t kSmppMessageQueueFull = 0x14;
inline constexpr std::string_view kNoSmscText = "Error:  No SMSC defined to route message";

// One kind's failure rules.
struct FailureRules {
  bool uses_reject_list = false;
  bool reject_codes_hex = false;  // reject-list items are hexadecimal
  bool uses_max_age = false;
  std::span<const int32_t> always_retried = {};  // whatever the attempt count
  std::span<const int32_t> always_permanent = {};
  int32_t receipt_code = -1;  // -1: the failure's own code
};

// The value of the kind's reject-list key (499 characters); "" for a kind
// without one.
std::string RejectListFor(core::ConnectionKind kind);

bool IsRejectCode(core::ConnectionKind kind, std::string_view list, int32_t code);

struct FailureFacts {
  core::ConnectionKind kind = core::ConnectionKind::kSmpp;
  int32_t code = 0;
  uint32_t retry_count = 0;  // failures before this one
  uint32_t max_attempts = 20;
  bool expired = false;   // older than RetryMaxAge
  bool rejected = false;  // IsRejectCode
};

// True: the failure is permanent.
bool FailsPermanently(const FailureFacts& facts);

// The error code written into the failure receipt.
int32_t FailureReceiptCode(core::ConnectionKind kind, int32_t code, bool no_smsc);

}  // namespace kel::connections
