// Deletion of expired logs: the daily logs in the log directory and the
// account logs in every account directory whose date in the name is more
// than "LogRetainDays" (default 90) days back. Run by the service's daily
// housekeeping.
#pragma once

#include <string_view>

namespace kel::core {

void RunLogRetention();
// Whether a log named `name` is due for deletion today (exposed for tests).
bool LogFileExpired(std::string_view name, int retain_days, int today_year, int today_month,
                    int today_day);

}  // namespace kel::core
