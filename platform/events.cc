/*
 * Writes one line to syslog, at a priority chosen from the event type, and opens the log once per
 * process.
 */
#include "platform/events.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace kel {

void ReportSystemEvent(EventType type, std::string_view text) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("KelSMS", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  int priority = LOG_INFO;
  if (type == EventType::kError) priority = LOG_ERR;
  if (type == EventType::kWarning) priority = LOG_WARNING;
  // The copy supplies the terminator that a string_view may lack.
  std::string line(text);
  syslog(priority, "%s", line.c_str());
}

}  // namespace kel
