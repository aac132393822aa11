// The pure pieces of an SMPP submission: the extra parameters the service
// reads, the queue file text, the concatenation element of a UDH, the forced
// sender rule and the message id of a written file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/user_queue.h"
#include "service/queue/queue_dirs.h"
#include "service/smppserver/smpp_server.h"

namespace kel::smppserver {

// ESME_RSYSERR: the file could not be written.
inline constexpr int32_t kErrorSystem = 0x08;
// ESME_RINVMSGLEN: more segments than a concatenation header can number.
inline constexpr int32_t kErrorMessageLength = 0x01;

struct SubmitExtras {
  std::string service_type;      // "ServiceType="
  std::string local_user;        // "RouteToLocalUser="
  std::string validity;          // "Validity="
  std::string route;             // "SMSCRouteInfo=", at most 249
  std::string smpp_options;      // "SMPPOption_x=v; ..." items, at most 499
  queue::SendAfter delay_until;  // "DelayUntil=": the local minute to send at
};
// Items "name=value" separated by ';' (value: leading blanks skipped, at most
// 99 characters unless noted).
SubmitExtras ReadExtras(std::string_view extra);

// The submissions a long one becomes: a text over 160 GSM characters is
// split into 7-bit segments of 153 (152 with `alt_long_text`, behind a
// padding septet) written as binary with `long_text_dcs` for a DCS of 0; a
// binary message whose UDH and data hex exceed 280 characters is split
// keeping the header's other elements. Each segment carries "050003" (or the
// longer header) with `reference`, the count and its number. Anything
// shorter comes back as it is. Empty when more than 255 segments would be
// needed: the header cannot number them.
std::vector<Submission> SplitSubmission(const Submission& s, bool alt_long_text,
                                        uint8_t long_text_dcs, uint8_t reference);

// The queue file of one submission.
std::string SubmissionFileText(const Submission& s, const SubmitExtras& x);

struct Concat {
  uint32_t reference = 0;
  uint32_t count = 0;
  uint32_t number = 0;
};
// The concatenation element (0x00 with an 8-bit, 0x08 with a 16-bit
// reference, its low octet used) of a hex UDH whose first octet is its
// length; nullopt when there is none or it is malformed.
std::optional<Concat> ConcatOf(std::string_view udh_hex);

// The file name without directory and extension.
std::string MessageIdOfPath(std::string_view path);

// Waits (interruptibly) until the entry's send interval has passed since its
// last stamp, then restamps it.
void ThrottleWait(core::UserQueueEntry* entry);

}  // namespace kel::smppserver
