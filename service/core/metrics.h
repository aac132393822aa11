// Event counts kept for the monitoring endpoint ("/metrics"): per connection
// (sent, failed, retried, received, receipts), web answers by status code,
// SMPP server binds by outcome and the messages for SMPP clients that were
// deleted without a deliver_sm, by reason.
//
// Unlike the daily counter files (counters.h), these only ever grow for the
// life of the process, which is what a scraper expects of a counter; a
// restart starts them at 0 again. Counting is a memory operation under one
// short lock; any thread may count and read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kel::core {

enum class ConnectionEvent : unsigned { kSent, kFailed, kRetried, kReceived, kReceipt };
inline constexpr size_t kConnectionEventCount = 5;

// An empty connection name (a listener without a connection) is not counted.
void CountConnectionEvent(std::string_view connection, ConnectionEvent event);
// The status code of a web answer (0 when the answer had no status line).
void CountHttpAnswer(int status);
void CountSmppBind(bool accepted);

// Why a message queued for an SMPP client was deleted without reaching it.
enum class SmppDrop : unsigned {
  kNoRecipient,       // e.g. a receipt for a message submitted without a sender
  kRetriesExhausted,  // more attempts than RetryMaxAttempts
  kRefused,           // the client answered deliver_sm with a permanent error
};
inline constexpr size_t kSmppDropCount = 3;
void CountSmppDrop(SmppDrop reason);

struct MetricsSnapshot {
  std::map<std::string, std::array<uint64_t, kConnectionEventCount>, std::less<>> connections;
  std::map<int, uint64_t> http_answers;
  uint64_t smpp_binds_accepted = 0;
  uint64_t smpp_binds_rejected = 0;
  std::array<uint64_t, kSmppDropCount> smpp_dropped{};  // by SmppDrop
  int64_t start_time = 0;                               // seconds since 1970 when counting began
};
MetricsSnapshot SnapshotMetrics();

}  // namespace kel::core
