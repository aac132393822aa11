#include "service/core/metrics.h"

#include <ctime>
#include <mutex>

#include "platform/clock.h"
#include "service/core/traffic.h"

namespace kel::core {
namespace {

struct Registry {
  std::mutex mu;
  MetricsSnapshot counts;  // guarded by mu
  Registry() { counts.start_time = static_cast<int64_t>(std::time(nullptr)); }
};

Registry& Metrics() {
  static Registry* registry = new Registry;  // lives as long as the process
  return *registry;
}

// Made when the program loads, so start_time is the process's start (the
// status page's uptime) rather than the moment of the first count.
[[maybe_unused]] const Registry& kMadeAtStart = Metrics();

}  // namespace

void CountConnectionEvent(std::string_view connection, ConnectionEvent event) {
  if (connection.empty()) return;
  Registry& r = Metrics();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.counts.connections.find(connection);
  if (it == r.counts.connections.end())
    it = r.counts.connections.emplace(std::string(connection), std::array<uint64_t, 5>{}).first;
  ++it->second[static_cast<size_t>(event)];
  static constexpr TrafficSeries kSeries[kConnectionEventCount] = {
      TrafficSeries::kSent, TrafficSeries::kFailed, TrafficSeries::kQueue, TrafficSeries::kReceived,
      TrafficSeries::kReceipts};  // kQueue: retries are not charted
  CountTraffic(connection, kSeries[static_cast<size_t>(event)], UnixNow());
}

void CountHttpAnswer(int status) {
  Registry& r = Metrics();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.counts.http_answers[status];
}

void CountSmppBind(bool accepted) {
  Registry& r = Metrics();
  std::lock_guard<std::mutex> lock(r.mu);
  ++(accepted ? r.counts.smpp_binds_accepted : r.counts.smpp_binds_rejected);
}

void CountSmppDrop(SmppDrop reason) {
  Registry& r = Metrics();
  std::lock_guard<std::mutex> lock(r.mu);
  ++r.counts.smpp_dropped[static_cast<size_t>(reason)];
}

MetricsSnapshot SnapshotMetrics() {
  Registry& r = Metrics();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.counts;
}

}  // namespace kel::core
