// The retry schedule: when a failed message is due again, when it has used
// up its lifetime, when a status report is due, and when a connection may
// try to reconnect.
//
// The schedule keeps no state: a message carries its RetryCount and
// LastRetryTime in its [ErrorDetail] section, a connection thread its count
// of consecutive failures. Every setting is read from [RELAYCFG] at each call
// (through the user store's cached reader), so edits apply without a
// restart. An empty value takes the default; a non-empty one is read as a
// decimal number, so "0" means 0; negative values count as 0.
//
//   RetryDelay 30 s, RetryDelayMultiplier 1, RetryDelayAfterAttempts 2,
//   RetryDelayMax 0 (no cap), RetryMaxAttempts 20, RetryMaxAge 1440 min;
//   InitRetryDelay empty (20 s per failure, up to InitRetryDelayMax),
//   InitRetryDelayMultiplier 1, InitRetryDelayAfterAttempts 1,
//   InitRetryDelayMax 300 s.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "service/queue/message_file.h"

namespace kel::queue {

// Seconds a message with `retry_count` failures waits after its last one.
int64_t RetryDelaySeconds(uint32_t retry_count);
// Due when it never failed, its last failure time is unknown, or the delay
// has passed since LastRetryTime (local time).
bool MessageDue(uint32_t retry_count, const MessageTime& last_retry);
// "RetryMaxAttempts".
uint32_t MaxAttempts();
// The file's creation time + RetryMaxAge minutes lies before now. A file
// whose time cannot be read is not expired.
bool MessageExpired(const std::string& path);
// Status reports: due when `minutes` is 0, the time is unknown, or that many
// minutes have passed since LastRetryTime.
bool ReceiptDue(uint32_t minutes, const MessageTime& last_retry);
// When a connection with `failures` consecutive failed attempts may try
// again, in seconds since 1970 (now for 0 failures).
int64_t NextReconnectTime(uint32_t failures);
// The local time now as YYYYMMDDhhmmss, the form of LastRetryTime.
std::string TimestampText();

}  // namespace kel::queue
