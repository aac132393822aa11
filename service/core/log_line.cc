#include "service/core/log_line.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Log lines come many to the second: each thread keeps its last prefix,
// for exactly the local date and time it shows. Valid until the thread's
// next call.
std::string_view CachedPrefix(const LocalTime& t) {
  struct Last {
    int fields[6] = {-1, -1, -1, -1, -1, -1};
    char text[40] = "";
    size_t length = 0;
  };
  thread_local Last last;
  const int fields[6] = {t.year, t.month, t.day, t.hour, t.minute, t.second};
  if (!std::equal(std::begin(fields), std::end(fields), std::begin(last.fields))) {
    last.length = FormatDateTime(t, last.text);
    std::copy(std::begin(fields), std::end(fields), std::begin(last.fields));
  }
  return {last.text, last.length};
}

}  // namespace

std::string DateTimePrefix(const LocalTime& t) { return std::string(CachedPrefix(t)); }

// ToLocal keeps the conversion per second and time zone already.
LogStamp NowForLog() {
  WallTime now = WallNow();
  LocalTime time = ToLocal(now.seconds, now.millisecond);
  return {time, CachedPrefix(time)};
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
