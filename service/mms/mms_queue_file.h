// The "[MMSINQ]" file of one waiting MMS notification (written by the WAP
// push handler, taken by the retrieval thread) and its retry state.
//
//   [MMSINQ]
//   To=<recipient override>            ModemName=<receiving connection>
//   Notification=<PDU in hex>          ContentLocation=<URL>
//   FirstAttemptTime=YYYYMMDDhhmmss    (local time of the first failure)
//   RetryCount=<failed attempts>
//   LastRetryTime=YYYYMMDDhhmmss       (local time of the latest failure)
//
// Keys are compared ignoring case, leading blanks skipped, up to the next
// line beginning "[". A time that is not 14 digits counts as 1 January 2000.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::inbound {

struct MmsQueueEntry {
  std::string to;                // at most 149 characters
  std::string connection;        // at most 249
  std::string content_location;  // at most 249
  std::string notification;      // the PDU octets
  uint32_t retry_count = 0;
  int64_t first_attempt = 0;  // local seconds (FromLocal), 0 when absent
  int64_t last_retry = 0;
};

MmsQueueEntry ParseMmsQueueFile(std::string_view text);

// The retry schedule: `minute_s` seconds per minute of the schedule (60, or
// shorter in tests), give-up `give_up_minutes` after the first failure.
struct MmsRetrySchedule {
  int64_t minute_s = 60;
  int64_t give_up_minutes = 1440;
};

enum class MmsDue { kNow, kLater, kGiveUp };
// `now` in local seconds (FromLocal of the local time).
MmsDue DueState(const MmsQueueEntry& e, int64_t now, const MmsRetrySchedule& schedule);

// The file after a failed attempt at local time `now`: FirstAttemptTime
// (first failure only), RetryCount + 1 and LastRetryTime replace the
// "RetryCount=" line and everything after it, or are appended.
std::string WithRetryLines(std::string_view text, const MmsQueueEntry& e, int64_t now);

// The m-notifyresp-ind for a notification: status Retrieved, or Rejected
// when the message was given up.
std::string NotifyResponsePdu(std::string_view notification, bool rejected);

}  // namespace kel::inbound
