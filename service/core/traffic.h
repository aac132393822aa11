// Traffic over time for the administration site's charts: messages sent,
// received, failed and receipts, in all and per connection, and the outbound
// queue depth, per minute for the last hour and per hour for the last seven
// days.
//
// The events are counted where the monitoring counts are made
// (CountConnectionEvent in metrics.cc), so the charts and "/metrics" never
// disagree. The per-minute buckets live in memory only. The per-hour buckets
// are written to "STATS/TRAFFIC.DAT" under the private data directory (whole
// file under a temporary name, then renamed over the old one) by
// FlushTraffic, which main calls once a second and which writes at most once
// a minute and at shutdown; LoadTraffic reads them back at start-up, so the
// week survives a restart. A damaged line of that file is skipped.
//
// Thread-safe: one short lock; any thread may count and read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kel::core {

enum class TrafficSeries : unsigned { kSent, kReceived, kFailed, kReceipts, kQueue };
inline constexpr size_t kTrafficSeriesCount = 5;
// "sent", "received", "failed", "receipts", "queue".
std::string_view TrafficSeriesName(TrafficSeries series);

using TrafficPoint = std::array<uint64_t, kTrafficSeriesCount>;  // by TrafficSeries

inline constexpr int64_t kTrafficMinutes = 60;
inline constexpr int64_t kTrafficHours = 7 * 24;

// One span of buckets, oldest first, the last holding `now`.
struct TrafficSpan {
  int64_t first = 0;  // Unix seconds at the start of the first bucket
  int64_t step = 0;   // seconds per bucket: 60 or 3600
  // "" is every connection together; only it carries the queue depth.
  std::map<std::string, std::vector<TrafficPoint>, std::less<>> rows;
};

struct TrafficSnapshot {
  TrafficSpan minutes;  // kTrafficMinutes buckets
  TrafficSpan hours;    // kTrafficHours buckets
};

// Counts one event (kSent .. kReceipts) for the connection and for "".
void CountTraffic(std::string_view connection, TrafficSeries event, int64_t now);
// The outbound queue depth at `now`: a bucket keeps the highest sample.
void SampleTrafficQueue(uint64_t depth, int64_t now);
TrafficSnapshot SnapshotTraffic(int64_t now);

// Start-up: forgets everything, then reads the per-hour file.
void LoadTraffic();
// Samples the outbound queue once a minute and writes the per-hour file
// when a minute has passed since the last write or `force` is set.
void FlushTraffic(bool force = false);

// The per-hour file's path, and its text form (exposed for tests).
std::string TrafficFilePath();
std::string TrafficFileText(const TrafficSpan& hours);
// Adds the lines of `text` to the per-hour buckets, skipping damaged lines
// and hours older than the span that holds `now`.
void ReadTrafficFileText(std::string_view text, int64_t now);
// Forgets every bucket.
void ResetTraffic();

}  // namespace kel::core
