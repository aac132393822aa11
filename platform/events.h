// System event log: syslog with the ident "KelSMS".
#pragma once

#include <string_view>

namespace kel {

enum class EventType { kInformation = 0, kError = 1, kWarning = 2 };

// Reports one line; thread-safe. Information -> LOG_INFO, error -> LOG_ERR,
// warning -> LOG_WARNING.
void ReportSystemEvent(EventType type, std::string_view text);

}  // namespace kel
