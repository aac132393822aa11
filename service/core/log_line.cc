#include "service/core/log_line.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "platform/text.h"
#include "service/core/content_text.h"

namespace kel::core {

namespace {

// Writes the prefix into `buf` (at least 40 octets); returns its length.
size_t FormatDateTime(const LocalTime& t, char* buf) {
  const int two_digits[5] = {t.month, t.day, t.hour, t.minute, t.second};
  bool plain = t.year >= 0 && t.year <= 9999;
  for (int v : two_digits) plain = plain && v >= 0 && v <= 99;
  if (!plain) {
    int n = snprintf(buf, 40, "%u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
    return n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), 39);
  }
  char year[4];
  size_t n = 0, digits = 0;
  for (int y = t.year; digits == 0 || y > 0; y /= 10)
    year[digits++] = static_cast<char>('0' + y % 10);
  while (digits > 0) buf[n++] = year[--digits];
  const char separators[5] = {'-', '-', ' ', ':', ':'};
  for (int i = 0; i < 5; ++i) {
    buf[n++] = separators[i];
    buf[n++] = static_cast<char>('0' + two_digits[i] / 10);
    buf[n++] = static_cast<char>('0' + two_digits[i] % 10);
  }
  buf[n] = '\0';
  return n;
}

// One thread's last conversion, keyed by the second and the time zone.
struct StampCache {
  int64_t seconds = INT64_MIN;
  long zone = 0;
  const char* zone_names[2] = {nullptr, nullptr};
  LocalTime time;
  char prefix[40] = "";
  size_t length = 0;
};

}  // namespace

// Log lines come many to the second: each thread keeps its last prefix,
// for exactly the local date and time it shows.
std::string DateTimePrefix(const LocalTime& t) {
  struct Last {
    int fields[6] = {-1, -1, -1, -1, -1, -1};
    std::string text;
  };
  thread_local Last last;
  const int fields[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  if (!std::equal(std::begin(fields), std::end(fields), std::begin(last.fields))) {
    char buf[40];
    last.text.assign(buf, FormatDateTime(t, buf));
    std::copy(std::begin(fields), std::end(fields), std::begin(last.fields));
  }
  return last.text;
}

LogStamp NowForLog() {
  thread_local StampCache cache;
  WallTime now = WallNow();
  // tzset() sets these (and localtime_r reads the zone once): a new zone
  // shows in them, so the cached conversion is not used across a change.
  if (now.seconds != cache.seconds || timezone != cache.zone || tzname[0] != cache.zone_names[0] ||
      tzname[1] != cache.zone_names[1]) {
    cache.time = ToLocal(now.seconds);
    cache.length = FormatDateTime(cache.time, cache.prefix);
    cache.seconds = now.seconds;
    cache.zone = timezone;
    cache.zone_names[0] = tzname[0];
    cache.zone_names[1] = tzname[1];
  }
  LogStamp stamp{cache.time, std::string_view(cache.prefix, cache.length)};
  stamp.time.millisecond = now.millisecond;
  return stamp;
}

void AddItem(std::string* details, std::string_view item) {
  if (!details->empty()) details->push_back(';');
  details->append(item);
}

void AddItem(std::string* details, std::string_view name, std::string_view value) {
  if (!details->empty()) details->push_back(';');
  details->append(name).append(value);
}

void AddHexItem(std::string* details, const char* name, unsigned value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s=%X", name, value);
  AddItem(details, buf);
}

// Binary, PID, DCS, UDH and the content item. Binary content in the GSM
// 7-bit or UCS-2 coding is shown as text.
void AddContent(std::string* details, const ContentView& c, bool quote_text,
                bool escape_line_breaks) {
  std::string text;
  bool as_text = !c.binary;
  if (c.binary)
    as_text = BinaryContentAsText(c.dcs, c.udh, c.data, &text);
  else
    text.assign(c.data);
  if (c.binary && !as_text) AddItem(details, "Binary=1");
  if (c.pid) AddHexItem(details, "PID", c.pid);
  if (c.dcs) AddHexItem(details, "DCS", c.dcs);
  if (!c.udh.empty()) AddItem(details, "UDH=" + std::string(c.udh));
  if (!as_text) {
    AddItem(details, "Data=" + std::string(c.data));
    return;
  }
  if (escape_line_breaks) text = EscapeLineBreaks(text);
  AddItem(details, quote_text ? "Text=\"" + text + "\"" : "Text=" + text);
}

// Values from outside (a message text, a receipt id) may hold line breaks;
// escaped, they cannot forge a line of their own.
std::string Finish(std::string line, const std::string& details) {
  if (!details.empty()) line.append(",").append(details);
  if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }))
    line = EscapeLineBreaks(line);
  line.append("\r\n");
  return line;
}

}  // namespace kel::core
