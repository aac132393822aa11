/*
 * Renders traffic history as inline SVG line charts. Each chart looks up one connection's row of
 * points in a minute or hour span, scales all of its series against their common maximum, and
 * wraps the polylines, axis labels and a legend in a figure. TrafficChartsHtml emits the
 * all-connections charts (row key "") for messages and queue depth, then message charts for each
 * named connection found in the hourly rows. Each polyline also carries its raw numbers in a
 * data-values attribute.
 */
#include "service/http/admin/traffic_charts.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>

#include "service/http/server/pages.h"

namespace kel::http {
namespace {

using core::TrafficSeries;

// The plot area is the canvas minus its margins: 720−48−8 = 664 wide and 180−10−24 = 146 high.
constexpr int kWidth = 720, kHeight = 180;
constexpr int kLeft = 48, kRight = 8, kTop = 10, kBottom = 24;

struct Style {
  TrafficSeries series;
  const char* colour;
};
constexpr Style kMessageSeries[] = {{TrafficSeries::kSent, "#1f77b4"},
                                    {TrafficSeries::kReceived, "#2ca02c"},
                                    {TrafficSeries::kFailed, "#d62728"},
                                    {TrafficSeries::kReceipts, "#ff7f0e"}};
constexpr Style kQueueSeries[] = {{TrafficSeries::kQueue, "#9467bd"}};

std::string TimeLabel(int64_t t, bool with_day) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // gmtime_r gives UTC, which matches the " UTC" suffix that Chart appends.
  gmtime_r(&tt, &tm);
  char text[32];
  std::strftime(text, sizeof text, with_day ? "%d %b %H:%M" : "%H:%M", &tm);
  return text;
}

// A single maximum is taken across every series drawn, so they all share one vertical scale.
uint64_t Highest(const std::vector<core::TrafficPoint>& row, std::span<const Style> styles) {
  uint64_t top = 0;
  for (const core::TrafficPoint& p : row)
    for (const Style& s : styles) top = std::max(top, p[static_cast<size_t>(s.series)]);
  return top;
}

std::string Polyline(const std::vector<core::TrafficPoint>& row, const Style& style, uint64_t top) {
  size_t index = static_cast<size_t>(style.series);
  std::string values, points;
  double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  for (size_t i = 0; i < row.size(); ++i) {
    uint64_t v = row[i][index];
    if (i) values += ',', points += ' ';
    values += std::to_string(v);
    // Points are spread evenly across the plot width, and a lone point sits at the left edge. For
    // example, with 61 points, point 30 lands at 48 + 664·30/60 = 380.
    double x = kLeft + (row.size() > 1 ? plot_w * static_cast<double>(i) / (row.size() - 1) : 0);
    // SVG y grows downwards, so the scaled value is subtracted from the plot bottom, and with top
    // 0 every point lies on the bottom line. For example, v=50 and top=100 give 10 + 146 − 73 =
    // 83.
    double y = kTop + plot_h - (top ? plot_h * static_cast<double>(v) / top : 0);
    char pair[48];
    std::snprintf(pair, sizeof pair, "%.1f,%.1f", x, y);
    points += pair;
  }
  std::string name(core::TrafficSeriesName(style.series));
  return "<polyline class=\"series\" data-series=\"" + name + "\" data-values=\"" + values +
         "\" points=\"" + points + "\" fill=\"none\" stroke=\"" + style.colour +
         "\" stroke-width=\"1.5\"><title>" + name + "</title></polyline>\r\n";
}

std::string Chart(const core::TrafficSpan& span, std::string_view connection,
                  std::span<const Style> styles, std::string_view title) {
  auto it = span.rows.find(connection);
  // A connection without a row in this span produces no chart at all.
  if (it == span.rows.end()) return "";
  const std::vector<core::TrafficPoint>& row = it->second;
  uint64_t top = Highest(row, styles);
  // A step of an hour or more makes this the hourly chart, whose labels include the day.
  bool hourly = span.step >= 3600;
  // The time of the last point is the first time plus (points − 1) steps.
  int64_t last = span.first + static_cast<int64_t>(row.size() - 1) * span.step;
  std::string out = "<figure class=\"chart\" data-span=\"" +
                    std::string(hourly ? "hours" : "minutes") + "\" data-connection=\"" +
                    HtmlEscape(connection) + "\" data-kind=\"" +
                    std::string(styles.size() == 1 ? "queue" : "messages") + "\">\r\n<figcaption>" +
                    HtmlEscape(title) + "</figcaption>\r\n";
  out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) +
         "\" height=\"" + std::to_string(kHeight) + "\" viewBox=\"0 0 " + std::to_string(kWidth) +
         " " + std::to_string(kHeight) + "\" role=\"img\">\r\n";
  int bottom = kHeight - kBottom;
  out += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kTop) + "\" width=\"" +
         std::to_string(kWidth - kLeft - kRight) + "\" height=\"" + std::to_string(bottom - kTop) +
         "\" fill=\"#fafafa\" stroke=\"#ccc\"/>\r\n";
  // Only two y labels are drawn: the maximum at the top edge and 0 at the bottom.
  out += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(kTop + 10) +
         "\" font-size=\"10\" text-anchor=\"end\">" + std::to_string(top) + "</text>\r\n";
  out += "<text x=\"" + std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(bottom) +
         "\" font-size=\"10\" text-anchor=\"end\">0</text>\r\n";
  out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(kHeight - 6) +
         "\" font-size=\"10\">" + TimeLabel(span.first, hourly) + " UTC</text>\r\n";
  out += "<text x=\"" + std::to_string(kWidth - kRight) + "\" y=\"" + std::to_string(kHeight - 6) +
         "\" font-size=\"10\" text-anchor=\"end\">" + TimeLabel(last, hourly) + " UTC</text>\r\n";
  for (const Style& s : styles) out += Polyline(row, s, top);
  out += "</svg>\r\n<p class=\"legend\">";
  for (const Style& s : styles)
    out += "<span style=\"color:" + std::string(s.colour) + "\">&#9632; " +
           std::string(core::TrafficSeriesName(s.series)) + "</span> ";
  return out + "</p>\r\n</figure>\r\n";
}

}  // namespace

std::string TrafficChartsHtml(const core::TrafficSnapshot& traffic) {
  std::span<const Style> messages(kMessageSeries), queue(kQueueSeries);
  std::string out = "<div id=\"traffic\">\r\n<h3>All connections</h3>\r\n";
  out += Chart(traffic.minutes, "", messages, "Messages per minute, last hour");
  out += Chart(traffic.hours, "", messages, "Messages per hour, last 7 days");
  out += "<h3>Outbound queue</h3>\r\n";
  out += Chart(traffic.minutes, "", queue, "Queue depth per minute, last hour");
  out += Chart(traffic.hours, "", queue, "Queue depth per hour, last 7 days");
  // Named connections are taken from the hourly rows, so a name missing from the minute span gets
  // only its hourly chart.
  for (const auto& [name, row] : traffic.hours.rows) {
    if (name.empty()) continue;
    out += "<h3>" + HtmlEscape(name) + "</h3>\r\n";
    out += Chart(traffic.minutes, name, messages, "Messages per minute, last hour");
    out += Chart(traffic.hours, name, messages, "Messages per hour, last 7 days");
  }
  return out + "</div>\r\n";
}

}  // namespace kel::http
