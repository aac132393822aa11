/*
 * Tests the traffic counters behind the admin charts: per-connection and total counts in minute
 * and hour buckets, queue-depth samples, the stats file that carries hours over a restart, and the
 * chart HTML. The wall clock is replaced by FakeNow, which reads g_now, so buckets fall at known
 * seconds. Each test starts from an empty STATS directory and cleared counters. A snapshot is
 * taken at an explicit time and gives rows keyed by connection name, with "" as the total row,
 * oldest bucket first and the current bucket last.
 */
#include "service/core/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <numeric>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/metrics.h"
#include "service/core/paths.h"
#include "service/http/admin/traffic_charts.h"

namespace kel::core {
namespace {

std::atomic<int64_t> g_now{0};
// Reports g_now as whole seconds with a zero sub-second part.
WallTime FakeNow() { return WallTime{g_now.load(), 0}; }

constexpr int64_t kNoon = 1339243200;  // 2012-06-09 12:00:00 UTC
// Indexes of each series inside a TrafficPoint.
constexpr size_t kSent = static_cast<size_t>(TrafficSeries::kSent);
constexpr size_t kFailed = static_cast<size_t>(TrafficSeries::kFailed);
constexpr size_t kReceived = static_cast<size_t>(TrafficSeries::kReceived);
constexpr size_t kReceipts = static_cast<size_t>(TrafficSeries::kReceipts);
constexpr size_t kQueueDepth = static_cast<size_t>(TrafficSeries::kQueue);

// Adds up one series over every bucket of a row.
uint64_t Sum(const std::vector<TrafficPoint>& row, size_t series) {
  uint64_t total = 0;
  for (const TrafficPoint& p : row) total += p[series];
  return total;
}

class TrafficTest : public ::testing::Test {
 protected:
  // The clock is set first. The previous test's STATS directory is then removed, with the error
  // ignored when it is absent, and the in-memory counts are cleared.
  void SetUp() override {
    g_now = kNoon;
    SetWallClockForTesting(&FakeNow);
    std::error_code ec;
    std::filesystem::remove_all(PrivateDataDir() + "STATS", ec);
    ResetTraffic();
  }
  // Passing nullptr puts back the real wall clock.
  void TearDown() override { SetWallClockForTesting(nullptr); }
};

TEST_F(TrafficTest, MonitoringEventsLandInTheTotalAndTheirConnection) {
  CountConnectionEvent("SMPP - a", ConnectionEvent::kSent);
  CountConnectionEvent("SMPP - a", ConnectionEvent::kSent);
  CountConnectionEvent("SMPP - b", ConnectionEvent::kSent);
  CountConnectionEvent("SMPP - b", ConnectionEvent::kFailed);
  CountConnectionEvent("SMPP - b", ConnectionEvent::kRetried);  // not charted
  CountConnectionEvent("SMPP - a", ConnectionEvent::kReceived);
  CountConnectionEvent("SMPP - a", ConnectionEvent::kReceipt);
  CountConnectionEvent("", ConnectionEvent::kSent);  // no connection: not counted anywhere

  // The snapshot is taken 30 s into the noon minute. The minute span starts 59 minutes and the
  // hour span 167 hours before noon, so noon's buckets are the last ones. Each event counts in its
  // connection row, in the "" total row, and in both spans.
  TrafficSnapshot t = SnapshotTraffic(kNoon + 30);
  ASSERT_EQ(t.minutes.rows.at("").size(), size_t(kTrafficMinutes));
  ASSERT_EQ(t.hours.rows.at("").size(), size_t(kTrafficHours));
  EXPECT_EQ(t.minutes.first, kNoon - 59 * 60);
  EXPECT_EQ(t.hours.first, kNoon - 167 * 3600);
  const TrafficPoint& all = t.minutes.rows.at("").back();
  EXPECT_EQ(all[kSent], 3u);
  EXPECT_EQ(all[kFailed], 1u);
  EXPECT_EQ(all[kReceived], 1u);
  EXPECT_EQ(all[kReceipts], 1u);
  EXPECT_EQ(all[kQueueDepth], 0u);
  EXPECT_EQ(t.minutes.rows.at("SMPP - a").back()[kSent], 2u);
  EXPECT_EQ(t.minutes.rows.at("SMPP - b").back()[kFailed], 1u);
  EXPECT_EQ(t.hours.rows.at("").back()[kSent], 3u);
  EXPECT_EQ(t.hours.rows.at("SMPP - b").back()[kSent], 1u);
}

TEST_F(TrafficTest, BucketsMoveWithTimeAndFallOutOfTheirSpan) {
  CountTraffic("c", TrafficSeries::kSent, kNoon);
  // kNoon + 61 falls in the next minute but the same hour. Minute index 58 is noon's and index 59
  // is 12:01, while the hour bucket holds both sends.
  CountTraffic("c", TrafficSeries::kSent, kNoon + 61);
  SampleTrafficQueue(7, kNoon);
  SampleTrafficQueue(4, kNoon + 5);  // a bucket keeps its highest sample

  TrafficSnapshot t = SnapshotTraffic(kNoon + 61);
  const std::vector<TrafficPoint>& m = t.minutes.rows.at("");
  EXPECT_EQ(m[58][kSent], 1u);
  EXPECT_EQ(m[59][kSent], 1u);
  // The queue maximum of the noon minute is 7, and the hour bucket also keeps 7 as its highest
  // sample.
  EXPECT_EQ(m[58][kQueueDepth], 7u);
  EXPECT_EQ(t.hours.rows.at("").back()[kSent], 2u);
  EXPECT_EQ(t.hours.rows.at("").back()[kQueueDepth], 7u);

  // 59 minutes on, the first minute is still shown as the oldest; a minute later it is gone.
  EXPECT_EQ(SnapshotTraffic(kNoon + 59 * 60).minutes.rows.at("")[0][kSent], 1u);
  // At 13:00 the minute span starts at 12:01, so only the second send is left in minutes. Both
  // sends are still inside the hour span.
  TrafficSnapshot later = SnapshotTraffic(kNoon + 60 * 60);
  EXPECT_EQ(Sum(later.minutes.rows.at(""), kSent), 1u);
  EXPECT_EQ(Sum(later.hours.rows.at(""), kSent), 2u);
  // After seven days the hours are gone too.
  TrafficSnapshot week = SnapshotTraffic(kNoon + kTrafficHours * 3600);
  EXPECT_EQ(Sum(week.hours.rows.at(""), kSent), 0u);
  // A connection with nothing left in the hour span loses its row there.
  EXPECT_EQ(week.hours.rows.count("c"), 0u);
}

// Five sends are counted in the hour before noon and one receipt at noon. FlushTraffic(true) then
// writes the stats file.
TEST_F(TrafficTest, HoursSurviveARestartThroughTheStatsFile) {
  for (int i = 0; i < 5; ++i) CountTraffic("SMPP - a", TrafficSeries::kSent, kNoon - 3600);
  CountTraffic("SMPP - a", TrafficSeries::kReceipts, kNoon);
  FlushTraffic(true);
  ASSERT_TRUE(fs::Exists(TrafficFilePath()));
  // Only the file itself is left in STATS/: it was written under another name and renamed.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(PrivateDataDir() + "STATS"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"TRAFFIC.DAT"});

  // Loading places the earlier hour at index kTrafficHours - 2 and the noon hour at the last
  // index.
  LoadTraffic();  // as at start-up
  TrafficSnapshot t = SnapshotTraffic(kNoon);
  EXPECT_EQ(t.hours.rows.at("SMPP - a")[kTrafficHours - 2][kSent], 5u);
  EXPECT_EQ(t.hours.rows.at("")[kTrafficHours - 2][kSent], 5u);
  EXPECT_EQ(t.hours.rows.at("")[kTrafficHours - 1][kReceipts], 1u);
  EXPECT_EQ(Sum(t.minutes.rows.at(""), kSent), 0u);          // minutes are kept in memory only
  EXPECT_EQ(Sum(t.minutes.rows.at("SMPP - a"), kSent), 0u);  // a quiet hour, still charted
}

TEST_F(TrafficTest, DamagedAndOutdatedLinesOfTheFileAreSkipped) {
  std::string hour = std::to_string(kNoon);
  std::string old = std::to_string(kNoon - kTrafficHours * 3600);
  // Each line holds the hour start, five counts and a name, separated by tabs, and the name takes
  // the rest of the line, tabs included. CRLF and LF endings are both read. Lines with a
  // non-number, too few fields, a negative count or an hour one full span old are dropped. The
  // last line has an empty name and fills the total row, which is why the total's sent count is 1,
  // not 2.
  ReadTrafficFileText(hour + "\t1\t2\t3\t4\t5\tname with\ttab\r\n" +  // name keeps the rest
                          hour + "\tx\t2\t3\t4\t5\tbad\r\n" + hour + "\t1\t2\r\n" + hour +
                          "\t-1\t2\t3\t4\t5\tneg\r\n" + old + "\t9\t9\t9\t9\t9\told\n" + hour +
                          "\t1\t0\t0\t0\t0\t\n",
                      kNoon);
  TrafficSnapshot t = SnapshotTraffic(kNoon);
  EXPECT_EQ(t.hours.rows.at("name with\ttab").back(), (TrafficPoint{1, 2, 3, 4, 5}));
  EXPECT_EQ(t.hours.rows.at("").back()[kSent], 1u);
  EXPECT_EQ(t.hours.rows.count("bad") + t.hours.rows.count("neg") + t.hours.rows.count("old"), 0u);
}

TEST_F(TrafficTest, ChartValuesAddUpAndNamesAreEscaped) {
  // The three sends fall at noon, 12:58 and 12:56, all inside both spans.
  for (int i = 0; i < 3; ++i) CountTraffic("<b>&x", TrafficSeries::kSent, kNoon - 120 * i);
  std::string html = http::TrafficChartsHtml(SnapshotTraffic(kNoon));
  EXPECT_EQ(html.find("<b>&x"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;&amp;x"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // Every "sent" line: three in all and three for the connection, per span.
  size_t lines = 0;
  for (size_t at = html.find("data-series=\"sent\""); at != std::string::npos;
       at = html.find("data-series=\"sent\"", at + 1)) {
    // 13 is the length of data-values=" which the value list follows.
    size_t open = html.find("data-values=\"", at) + 13;
    std::string values = html.substr(open, html.find('"', open) - open);
    uint64_t total = 0;
    // The loop splits the list at commas. p may equal the size so that the last value, which has
    // no comma after it, is still added.
    for (size_t p = 0; p <= values.size();) {
      size_t comma = std::min(values.find(',', p), values.size());
      total += std::stoull(values.substr(p, comma - p));
      p = comma + 1;
    }
    EXPECT_EQ(total, 3u);
    ++lines;
  }
  // There are four lines: the total and the connection, once for minutes and once for hours.
  EXPECT_EQ(lines, 4u);
}

}  // namespace
}  // namespace kel::core
