// Events for the operator: the system event log, an alert e-mail for the same
// type and text, and daily events that are reported at most once a day.
//
// The alert e-mail is an "RFC" file in "MMSCOUT" for the mail sender, written
// when "AlertEMailRecip" is set and the event type is enabled; these keys are
// read at each event, so changes apply at once. Any thread may report.
#pragma once

#include <string>
#include <string_view>

#include "platform/events.h"

namespace kel::core {

// Alert e-mail for the same type and text first, then the system event log.
void ReportEvent(EventType type, std::string_view text);
// At most once a day per marker file (a full path); the marker is deleted when
// its last-write date is not today.
void ReportDailyEvent(const std::string& marker_path, EventType type, std::string_view text);
// "SOCKET.ERR"-style markers in the private data directory.
std::string PrivateMarker(std::string_view name);
// An "RFC" file in "MMSCOUT" when "AlertEMailRecip" is set and the type enabled.
void SendAlertEmail(EventType type, std::string_view text);

// The local date as "December 13, 2026" and the time as "00:37".
std::string LongDate();
std::string ShortTime();

}  // namespace kel::core
