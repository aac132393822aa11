// Pieces shared by the message and account log lines (internal to the logs):
// the date-time prefix, the comma-separated detail items and the content
// part.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "service/core/message_log.h"

namespace kel::core {

// "YYYY-MM-DD hh:mm:ss" without padding of the year.
std::string DateTimePrefix(const LocalTime& t);

// The local time now with its date-time prefix. The conversion and the
// prefix are worked out once per second on each thread, and again when the
// time zone changes (tzset); the milliseconds are always current. The view
// stays valid until the thread's next call of NowForLog or DateTimePrefix.
struct LogStamp {
  LocalTime time;
  std::string_view prefix;
};
LogStamp NowForLog();

void AddItem(std::string* details, std::string_view item);
// "<name><value>" as one item (name ends with its '=').
void AddItem(std::string* details, std::string_view name, std::string_view value);
void AddHexItem(std::string* details, const char* name, unsigned value);
// Binary, PID, DCS, UDH and the content item. Binary content in the GSM
// 7-bit or UCS-2 coding is shown as text.
void AddContent(std::string* details, const ContentView& c, bool quote_text,
                bool escape_line_breaks);
// The line with its details appended after a comma, ended by CR LF.
std::string Finish(std::string line, const std::string& details);

}  // namespace kel::core
