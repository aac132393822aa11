// What becomes of a message whose submission failed: retried later, or
// failed for good.
//
// The rules per protocol are one table (kFailureRules in the .cc): whether
// the reject list, the message's age (RetryMaxAge) and the attempt count
// apply, which codes are always retried (SMPP throttling 0x58 and 0x14,
// which only give up with the message's age) and which fail at once (SMPP
// 0x0A, 0x0B and 0x66: bad source or destination address, bad destination
// flag). The code of the failure receipt a submitter gets differs by
// protocol too.
//
// Reject lists ("SMPPRejectErrorCodes" in hexadecimal, "UCPRejectErrorCodes"
// and "CIMDRejectErrorCodes" in decimal; items separated by ',' or ';') turn
// chosen SMSC codes into permanent failures; "All" stands for every code
// except the library's own -1, -2 and -3 and, for SMPP, 0x14 and 0x58.
//
// Pure functions, except RejectListFor which reads [RELAYCFG].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::connections {

enum class FailureProtocol { kSmpp, kUcp, kCimd, kModem, kHttp };

inline constexpr int32_t kSmppThrottled = 0x58;
inline constexpr int32_t kSmppMessageQueueFull = 0x14;
inline constexpr std::string_view kNoSmscText = "Error:  No SMSC defined to route message";

// "SMPPRejectErrorCodes" / "UCPRejectErrorCodes" / "CIMDRejectErrorCodes"
// (499 characters); "" for the other protocols.
std::string RejectListFor(FailureProtocol protocol);

bool IsRejectCode(FailureProtocol protocol, std::string_view list, int32_t code);

struct FailureFacts {
  FailureProtocol protocol = FailureProtocol::kSmpp;
  int32_t code = 0;
  uint32_t retry_count = 0;  // failures before this one
  uint32_t max_attempts = 20;
  bool expired = false;   // older than RetryMaxAge
  bool rejected = false;  // IsRejectCode
};

// True: the failure is permanent.
bool FailsPermanently(const FailureFacts& facts);

// The error code written into the failure receipt.
int32_t FailureReceiptCode(FailureProtocol protocol, int32_t code, bool no_smsc);

}  // namespace kel::connections
