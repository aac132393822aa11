/*
 * Writes one-line records of outbound, inbound, web and callback events to four daily log files.
 * Each Log* function builds a comma-separated line that starts with the local date and time, adds
 * optional details and ends it with CR LF. It then hands the line to its DailyLog, which
 * serialises writes with its own mutex and opens the file for the line's day. Closing a log only
 * drops its descriptor, and the next write reopens it. Settings decide whether a log is written,
 * whether message details appear and whether lines are also copied to standard output.
 */
#include "service/core/message_log.h"

#include <unistd.h>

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

// Holds one append-only file per day, named from a fixed base. day_ records the day of the month
// that the open descriptor belongs to.
class DailyLog {
 public:
  explicit DailyLog(const char* base) : base_(base) {}

  void Write(const LocalTime& now, std::string_view line, bool flush) {
    std::lock_guard<std::mutex> lock(mu_);
    // Reopens when the day differs from the open file's day, or when an earlier open failed or
    // Close ran.
    if (day_ != now.day || !fd_.valid()) OpenFor(now);
    // If the file cannot be opened, the line is dropped, and the next write tries to open it
    // again.
    if (!fd_.valid()) return;
    WriteFileWithRetry(fd_.get(), line.data(), line.size());
    // When the caller asks for a flush, the data is forced to disk after each line.
    if (flush) (void)fs::SyncData(fd_.get());
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    OpenFor(LocalNow());
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    fd_.reset();
    day_ = -1;
  }

 private:
  void OpenFor(const LocalTime& now) {
    char name[64];
    // Builds the name "<base>-YYYYMMDD.LOG" with month and day padded to two digits. The file
    // lives in LogDir().
    snprintf(name, sizeof name, "%s-%04u%02u%02u.LOG", base_, now.year, now.month, now.day);
    fd_ = fs::OpenFile(LogDir() + name, fs::OpenMode::kAppendCreate);
    day_ = now.day;
  }

  const char* base_;
  std::mutex mu_;
  UniqueFd fd_;  // guarded by mu_
  int day_ = -1;
};

DailyLog& OutLog() {
  // The log is allocated once and never destroyed, so threads still logging during exit never
  // reach a destroyed object.
  static DailyLog* log = new DailyLog("SMSOUT");
  return *log;
}
DailyLog& InLog() {
  static DailyLog* log = new DailyLog("SMSIN");
  return *log;
}
DailyLog& WebLog() {
  static DailyLog* log = new DailyLog("SMSWEB");
  return *log;
}

DailyLog& CallbackLog() {
  static DailyLog* log = new DailyLog("CALLBACK");
  return *log;
}

}  // namespace

void LogOutbound(std::string_view message_id, std::string_view submitted_by,
                 std::string_view recipient, std::string_view status, const ContentView& content,
                 std::string_view submit_user, std::string_view smsc_message_id,
                 std::string_view sender) {
  const GlobalSettings& s = Settings();
  if (s.disable_out_log) return;
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  // The fixed fields are date and time, message id, submitter, recipient and status. Everything
  // else goes into details, which Finish adds after a comma.
  line.append(",").append(message_id).append(",").append(submitted_by);
  line.append(",").append(recipient).append(",").append(status);
  std::string details;
  // Reserves room for the usual items plus the content, so the appends rarely reallocate.
  details.reserve(128 + content.data.size());
  if (!submit_user.empty()) AddItem(&details, "SubmitUser=", submit_user);
  if (!sender.empty()) AddItem(&details, "Sender=", sender);
  if (!smsc_message_id.empty()) AddItem(&details, "SMSCMsgId=", smsc_message_id);
  // Content is quoted as text, and its line breaks are not escaped here.
  if (!s.exclude_sms_details_from_log) AddContent(&details, content, true, false);
  line = Finish(std::move(line), details);
  // Only the outbound log can flush, following its own setting. The inbound, web and callback logs
  // never do.
  OutLog().Write(now, line, s.flush_out_log);
  if (s.debug) fwrite(line.data(), 1, line.size(), stdout);
}

void LogInbound(std::string_view sender, std::string_view route, std::string_view recipient,
                const ContentView& content, std::string_view smsc_receipt_id,
                std::string_view smsc_receipt_id_orig) {
  const GlobalSettings& s = Settings();
  if (s.disable_in_log) return;
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  line.append(",").append(sender).append(",").append(route);
  std::string details;
  if (!s.exclude_sms_details_from_log) AddContent(&details, content, true, false);
  // Unlike the outbound line, the content item comes before the recipient and receipt ids here.
  if (!recipient.empty()) AddItem(&details, "Recip=" + std::string(recipient));
  if (!smsc_receipt_id.empty())
    AddItem(&details, "SMSCReceiptMsgId=" + std::string(smsc_receipt_id));
  if (!smsc_receipt_id_orig.empty())
    AddItem(&details, "SMSCReceiptMsgIdOrig=" + std::string(smsc_receipt_id_orig));
  line = Finish(std::move(line), details);
  InLog().Write(now, line, false);
  if (s.debug) fwrite(line.data(), 1, line.size(), stdout);
}

void LogWeb(std::string_view client, std::string_view account, std::string_view target,
            std::string_view kind) {
  const GlobalSettings& s = Settings();
  if (s.disable_web_log) return;
  // NowForLog reuses a per-thread prefix within the second, so a busy web port does not format the
  // date for every request.
  LogStamp now = NowForLog();
  thread_local std::string line;  // kept: no allocation per line
  line.clear();
  // The six extra bytes cover the four commas and the CR LF.
  line.reserve(now.prefix.size() + client.size() + account.size() + target.size() + kind.size() +
               6);
  line.append(now.prefix).append(",").append(client).append(",").append(account);
  line.append(",").append(target).append(",").append(kind);
  // A CR or LF inside a client, account or target would split the entry, so escaping keeps it on
  // one line.
  if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos)
    line = EscapeLineBreaks(line);
  line.append("\r\n");
  WebLog().Write(now.time, line, false);
  if (s.debug) fwrite(line.data(), 1, line.size(), stdout);
  // A buffer grown past 4096 bytes is released, so one long request does not keep memory in every
  // thread.
  if (line.capacity() > 4096) std::string().swap(line);  // an odd long line is not kept
}

void LogCallback(std::string_view message_id, std::string_view event, std::string_view method,
                 std::string_view url_for_log, std::string_view detail) {
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  line.append(",").append(message_id).append(",").append(event).append(",").append(method);
  line.append(",");
  // Commas in the URL become "%2C". This keeps the field count fixed while the detail may still
  // contain commas.
  for (char c : url_for_log) {
    if (c == ',')
      line.append("%2C");
    else
      line.push_back(c);
  }
  line.append(",").append(detail);
  if (line.find_first_of("\r\n") != std::string::npos) line = EscapeLineBreaks(line);
  line.append("\r\n");
  // No setting turns this log off, unlike the other three.
  CallbackLog().Write(now, line, false);
  if (Settings().debug) fwrite(line.data(), 1, line.size(), stdout);
}

void OpenOutboundLog() {
  if (!Settings().disable_out_log) OutLog().Open();
}

void CloseMessageLogs() {
  // Each log only drops its descriptor here, so a later line from any thread opens its file again.
  OutLog().Close();
  InLog().Close();
  WebLog().Close();
  CallbackLog().Close();
}

}  // namespace kel::core
