/*
 * Appends one comma-separated line per account message event to that account's daily log file. A
 * single shared descriptor stays open between calls and is reopened only when the target path
 * changes. Nothing is written when user logging is disabled, the account is empty, or the account
 * is localsystem in any case. CloseAccountLog drops the descriptor, so the next line reopens its
 * file.
 */
#include "service/core/account_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log_line.h"
#include "service/core/paths.h"
#include "service/core/retry_io.h"
#include "service/core/settings.h"

namespace kel::core {
namespace {

struct AccountLog {
  std::mutex mu;
  UniqueFd fd;       // guarded by mu
  std::string path;  // guarded by mu
};

AccountLog& TheAccountLog() {
  // Allocated and never deleted, so no destructor runs for it at exit.
  static AccountLog* log = new AccountLog;
  return *log;
}

}  // namespace

void LogAccount(std::string_view account, std::string_view action, std::string_view recipient,
                std::string_view sender, std::string_view message_id, std::string_view kind,
                const ContentView& content, std::string_view detail_sender) {
  const GlobalSettings& s = Settings();
  if (s.disable_user_log || account.empty() || EqualsNoCase(account, "localsystem")) return;
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  for (std::string_view field : {account, action, recipient, sender, message_id, kind})
    line.append(",").append(field);
  std::string details;
  if (!detail_sender.empty()) AddItem(&details, "Sender=" + std::string(detail_sender));
  if (!s.exclude_sms_details_from_log) AddContent(&details, content, false, true);
  // The details part is cut to at most 2047 characters.
  if (details.size() > 2047) details.resize(2047);
  line = Finish(std::move(line), details);

  char name[32];
  // The file name comes from the local date of this line: a 4-digit year, then 2-digit month and
  // day.
  snprintf(name, sizeof name, "SMS-%04d%02d%02d.LOG", now.year, now.month, now.day);
  std::string path = AccountDir(account) + name;
  AccountLog& log = TheAccountLog();
  std::lock_guard<std::mutex> lock(log.mu);
  // The path is compared ignoring case, so a change of account or day reopens the file, while a
  // differently cased same path does not.
  if (!log.fd.valid() || !EqualsNoCase(log.path, path)) {
    log.fd = fs::OpenFile(path, fs::OpenMode::kAppendCreate);
    // On the first failure the directories are created and the open is tried once more.
    if (!log.fd.valid()) {
      (void)fs::MakeDirs(fs::DirName(path));
      log.fd = fs::OpenFile(path, fs::OpenMode::kAppendCreate);
    }
    // The path is cleared on failure so the next call tries to open again.
    log.path = log.fd.valid() ? path : std::string();
  }
  // The write happens under the lock, so lines from different threads never interleave.
  if (log.fd.valid()) WriteFileWithRetry(log.fd.get(), line.data(), line.size());
}

void CloseAccountLog() {
  AccountLog& log = TheAccountLog();
  std::lock_guard<std::mutex> lock(log.mu);
  log.fd.reset();
  log.path.clear();
}

}  // namespace kel::core
