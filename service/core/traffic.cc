/*
 * Counts sent, received, failed and receipt events per connection, plus a total row under the
 * empty name, in minute and hour buckets keyed by bucket number, and keeps the highest outbound
 * queue depth per bucket in the total row only. One mutex guards the maps; SnapshotTraffic prunes
 * them and returns fixed-length spans, FlushTraffic samples the queue each minute and rewrites the
 * hour file, and LoadTraffic reads that file back at start-up.
 */
#include "service/core/traffic.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/counters.h"
#include "service/core/debug_log.h"
#include "service/core/paths.h"

namespace kel::core {
namespace {

// Indexed by the TrafficSeries value, so the order must follow the enum; series from kQueue on
// hold a maximum, not a count, and CountTraffic ignores them.
constexpr std::string_view kNames[kTrafficSeriesCount] = {"sent", "received", "failed", "receipts",
                                                          "queue"};
constexpr size_t kQueue = static_cast<size_t>(TrafficSeries::kQueue);
constexpr int64_t kWriteEverySeconds = 60;

// Buckets by bucket number (Unix seconds / step), per connection.
using Buckets = std::map<std::string, std::map<int64_t, TrafficPoint>, std::less<>>;

struct Store {
  std::mutex mu;
  Buckets minutes;             // guarded by mu
  Buckets hours;               // guarded by mu
  int64_t last_write = 0;      // guarded by mu
  int64_t last_sample = -1;    // minute number of the last queue sample; guarded by mu
  bool hours_changed = false;  // guarded by mu
};

Store& Traffic() {
  static Store* store = new Store;  // outlives every thread
  return *store;
}

// Rounds toward minus infinity where / truncates: FloorDiv(125, 60) is 2, FloorDiv(-1, 60) is -1
// rather than 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// Drops buckets older than `keep` buckets before `current`.
void Prune(Buckets* buckets, int64_t current, int64_t keep) {
  for (auto it = buckets->begin(); it != buckets->end();) {
    auto& row = it->second;
    // Keeps bucket numbers from current - keep + 1 on: current 100 and keep 60 keep 41..100. A row
    // left empty removes its connection.
    row.erase(row.begin(), row.lower_bound(current - keep + 1));
    it = row.empty() ? buckets->erase(it) : std::next(it);
  }
}

TrafficPoint& Bucket(Buckets* buckets, std::string_view connection, int64_t number) {
  auto it = buckets->find(connection);
  if (it == buckets->end())
    it = buckets->emplace(std::string(connection), decltype(it->second){}).first;
  return it->second[number];
}

TrafficSpan Span(const Buckets& buckets, int64_t now, int64_t step, int64_t count) {
  TrafficSpan span;
  // Bucket n lands at index n - first: now 7265, step 60, count 60 give last 121, first 62,
  // span.first 3720, bucket 121 at index 59. The total row is always present, zero-filled if
  // nothing was counted.
  int64_t last = FloorDiv(now, step);
  int64_t first = last - count + 1;
  span.first = first * step;
  span.step = step;
  span.rows[""].assign(static_cast<size_t>(count), TrafficPoint{});
  for (const auto& [name, row] : buckets) {
    std::vector<TrafficPoint>& out = span.rows[name];
    out.assign(static_cast<size_t>(count), TrafficPoint{});
    for (auto it = row.lower_bound(first); it != row.end() && it->first <= last; ++it)
      out[static_cast<size_t>(it->first - first)] = it->second;
  }
  return span;
}

bool ParseNumber(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<hour start>\t<sent>\t<received>\t<failed>\t<receipts>\t<queue>\t<connection>"
bool ParseLine(std::string_view line, int64_t* start, TrafficPoint* point, std::string* name) {
  // An hour start and one value per series, each ended by a tab and not negative; the rest of the
  // line is the connection name, empty for the total row.
  int64_t fields[1 + kTrafficSeriesCount];
  for (int64_t& field : fields) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || !ParseNumber(line.substr(0, tab), &field) || field < 0)
      return false;
    line.remove_prefix(tab + 1);
  }
  *start = fields[0];
  for (size_t i = 0; i < kTrafficSeriesCount; ++i)
    (*point)[i] = static_cast<uint64_t>(fields[i + 1]);
  *name = std::string(line);
  return true;
}

}  // namespace

std::string_view TrafficSeriesName(TrafficSeries series) {
  return kNames[static_cast<size_t>(series)];
}

void CountTraffic(std::string_view connection, TrafficSeries event, int64_t now) {
  auto index = static_cast<size_t>(event);
  if (index >= kQueue) return;
  Store& s = Traffic();
  std::lock_guard<std::mutex> lock(s.mu);
  int64_t minute = FloorDiv(now, 60), hour = FloorDiv(now, 3600);
  // Counts into the total row, then the connection's; an empty connection is the total row itself,
  // so one pass is enough and a second would count it twice.
  for (std::string_view name : {std::string_view(), connection}) {
    ++Bucket(&s.minutes, name, minute)[index];
    ++Bucket(&s.hours, name, hour)[index];
    if (connection.empty()) break;
  }
  s.hours_changed = true;
}

void SampleTrafficQueue(uint64_t depth, int64_t now) {
  Store& s = Traffic();
  std::lock_guard<std::mutex> lock(s.mu);
  // hours_changed rises only when the hour's maximum grows, so a repeated depth causes no file
  // write.
  uint64_t& minute = Bucket(&s.minutes, "", FloorDiv(now, 60))[kQueue];
  minute = std::max(minute, depth);
  uint64_t& hour = Bucket(&s.hours, "", FloorDiv(now, 3600))[kQueue];
  if (depth > hour) s.hours_changed = true;
  hour = std::max(hour, depth);
}

TrafficSnapshot SnapshotTraffic(int64_t now) {
  Store& s = Traffic();
  std::lock_guard<std::mutex> lock(s.mu);
  // Pruning first drops buckets outside the windows from memory, not just from the spans.
  Prune(&s.minutes, FloorDiv(now, 60), kTrafficMinutes);
  Prune(&s.hours, FloorDiv(now, 3600), kTrafficHours);
  TrafficSnapshot t{Span(s.minutes, now, 60, kTrafficMinutes),
                    Span(s.hours, now, 3600, kTrafficHours)};
  // A connection known only from the hours (read back at start-up) has a quiet last hour.
  for (const auto& [name, row] : t.hours.rows)
    t.minutes.rows.try_emplace(name, static_cast<size_t>(kTrafficMinutes), TrafficPoint{});
  return t;
}

std::string TrafficFilePath() { return PrivateDataDir() + "STATS/TRAFFIC.DAT"; }

std::string TrafficFileText(const TrafficSpan& hours) {
  std::string text;
  for (const auto& [name, row] : hours.rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      // All-zero hours are left out; a line starts with the hour's Unix start, first + i * step.
      if (row[i] == TrafficPoint{}) continue;
      text += std::to_string(hours.first + static_cast<int64_t>(i) * hours.step);
      for (uint64_t v : row[i]) text += '\t' + std::to_string(v);
      text += '\t' + name + "\r\n";
    }
  }
  return text;
}

void ReadTrafficFileText(std::string_view text, int64_t now) {
  Store& s = Traffic();
  std::lock_guard<std::mutex> lock(s.mu);
  // The same hour window Prune keeps; older lines are skipped, and values are added to whatever
  // the bucket already holds.
  int64_t oldest = FloorDiv(now, 3600) - kTrafficHours + 1;
  while (!text.empty()) {
    // Splits on CR or LF alike, so a CRLF ending yields an empty line, skipped like any line
    // ParseLine rejects.
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    int64_t start = 0;
    TrafficPoint point{};
    std::string name;
    if (line.empty() || !ParseLine(line, &start, &point, &name)) continue;
    int64_t hour = FloorDiv(start, 3600);
    if (hour < oldest) continue;
    TrafficPoint& bucket = Bucket(&s.hours, name, hour);
    for (size_t i = 0; i < kTrafficSeriesCount; ++i) bucket[i] += point[i];
  }
}

void ResetTraffic() {
  Store& s = Traffic();
  std::lock_guard<std::mutex> lock(s.mu);
  s.minutes.clear();
  s.hours.clear();
  s.last_write = 0;
  s.last_sample = -1;
  s.hours_changed = false;
}

void LoadTraffic() {
  ResetTraffic();
  std::string text;
  // A missing or unreadable file leaves the store empty; hours_changed stays false, so nothing is
  // rewritten until something new is counted.
  if (fs::ReadFile(TrafficFilePath(), &text).ok()) ReadTrafficFileText(text, UnixNow());
}

void FlushTraffic(bool force) {
  int64_t now = UnixNow();
  Store& s = Traffic();
  bool sample = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // One sample per minute number, however often this is called; the lock is released first
    // because SampleTrafficQueue takes the same mutex.
    sample = s.last_sample != FloorDiv(now, 60);
    if (sample) s.last_sample = FloorDiv(now, 60);
  }
  if (sample) SampleTrafficQueue(OutboundQueueSize(), now);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Unless forced, at most one write per 60 s. The flag is cleared and the time stamped before
    // the unlocked write so a concurrent flush does not write the same data; a failed write raises
    // the flag again.
    if (!s.hours_changed || (!force && now - s.last_write < kWriteEverySeconds)) return;
    s.hours_changed = false;
    s.last_write = now;
  }
  std::string text = TrafficFileText(SnapshotTraffic(now).hours);
  (void)fs::MakeDirs(PrivateDataDir() + "STATS/");
  if (Status st = fs::ReplaceFile(TrafficFilePath(), text); !st.ok()) {
    std::lock_guard<std::mutex> lock(Traffic().mu);
    Traffic().hours_changed = true;  // try again at the next flush
    DebugLinef("FlushTraffic", "Unable to write %s: %s", TrafficFilePath().c_str(),
               st.message().c_str());
  }
}

}  // namespace kel::core
