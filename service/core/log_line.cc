#include "service/core/log_line.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "platform/text.h"
#include "service/core/content_text.h"

namespace kel::core {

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
    snprintf(buf, sizeof buf, "%u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
             t.minute, t.second);
    last.text = buf;
    std::copy(std::begin(fields), std::end(fields), std::begin(last.fields));
  }
  return last.text;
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
