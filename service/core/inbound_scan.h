// What one inbound thread (ThreadProcessInboundSMS) scans the inbound queue
// for. The service starts one thread of each of the first two kinds and, for
// every extra 2-way thread, one of the last two.
#pragma once

namespace kel::core {

enum class InboundScan {
  kMessagesAndRecombine,  // "*.IN", then the recombination pass (one thread)
  kStatusReports,         // "*.REC"
  kMessages,              // "*.IN"
};

}  // namespace kel::core
