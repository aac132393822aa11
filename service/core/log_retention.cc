/*
 * Deletes daily and per-account log files whose names carry a date older than the retention
 * period. RunLogRetention reads the period and takes the local date once. It passes both to
 * DeleteExpiredLogs, first for the log directory and then for each account directory.
 * LogFileExpired decides from the file name alone, so a file without a known prefix and eight
 * digits is never deleted.
 */
#include "service/core/log_retention.h"

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/paths.h"
#include "service/core/settings.h"

namespace kel::core {
namespace {

void DeleteExpiredLogs(const std::string& dir, int retain_days, const LocalTime& today) {
  std::vector<std::string> names;
  // A directory that cannot be listed is skipped. Removal failures are ignored, so a file that
  // stays is simply met again on a later run.
  if (!fs::ListDir(dir, "*.LOG", fs::EntryKind::kFile, &names).ok()) return;
  for (const std::string& name : names) {
    if (LogFileExpired(name, retain_days, today.year, today.month, today.day)) {
      (void)fs::RemoveFile(dir + name);
    }
  }
}

}  // namespace

bool LogFileExpired(std::string_view name, int retain_days, int today_year, int today_month,
                    int today_day) {
  size_t digits_at = std::string_view::npos;
  for (std::string_view prefix : {"SMS-", "SMSIN-", "SMSOUT-", "SMSWEB-", "CALLBACK-"}) {
    if (StartsWithNoCase(name, prefix)) {
      digits_at = prefix.size();
      break;
    }
  }
  // Prefix matching ignores case, and the eight digits must follow right after the prefix, as in
  // "SMSIN-YYYYMMDD.LOG".
  if (digits_at == std::string_view::npos || name.size() < digits_at + 8) return false;
  std::string_view digits = name.substr(digits_at, 8);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  int year = static_cast<int>(ParseLeadingInt(digits.substr(0, 4)));
  int month = static_cast<int>(ParseLeadingInt(digits.substr(4, 2)));
  int day = static_cast<int>(ParseLeadingInt(digits.substr(6, 2)));
  int file_day = DayOfYear(year, month, day);
  int today = DayOfYear(today_year, today_month, today_day);
  // A file from an earlier year is compared by moving today past the end of the file's year, by
  // that year's number of days.
  if (year < today_year) today += DaysInYear(year);
  // The comparison is strict. With 90 days kept, a file from day 10 of a year is deleted from day
  // 101 on, not on day 100.
  return file_day + retain_days < today;
}

void RunLogRetention() {
  int retain = static_cast<int>(MainNumber("LogRetainDays"));
  // A missing, zero or negative setting falls back to 90 days.
  if (retain <= 0) retain = 90;
  LocalTime today = LocalNow();
  DeleteExpiredLogs(LogDir(), retain, today);
  std::string users = UsersDir();
  std::vector<std::string> accounts;
  if (!fs::ListDir(users, "*", fs::EntryKind::kDirectory, &accounts).ok()) return;
  for (const std::string& account : accounts)
    DeleteExpiredLogs(users + account + "/", retain, today);
}

}  // namespace kel::core
