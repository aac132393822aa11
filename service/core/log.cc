#include "service/core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/content_text.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kMonthAbbrev[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDayAbbrev[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// Debug lines are copied to standard output while they are written to the
// debug log, or always when RELAY_CONSOLE is set to a true value (a run in a
// terminal or under a test); otherwise nothing goes there.
bool ConsoleForced() {
  static const bool forced = [] {
    const char* value = getenv("RELAY_CONSOLE");
    return value && ParseBool(value);
  }();
  return forced;
}

void Echo(std::string_view source, std::string_view text) {
  std::string line;
  line.reserve(source.size() + text.size() + 3);
  line.append(source).append(": ").append(text).push_back('\n');
  fwrite(line.data(), 1, line.size(), stdout);
}

std::string DateTimePrefix(const LocalTime& t) {
  char buf[40];
  snprintf(buf, sizeof buf, "%u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  return buf;
}

// ---- Debug log -----------------------------------------------------------

class DebugLog {
 public:
  void Write(std::string_view source, std::string_view text) {
    LocalTime now = LocalNow();
    char prefix[48];
    snprintf(prefix, sizeof prefix, "%02u:%02u:%02u:%03u [%u] ", now.hour, now.minute, now.second,
             now.millisecond, CurrentThreadNumber());
    std::string line;
    line.reserve(64 + source.size() + text.size());
    line.append(prefix).append(source).append(":  ").append(text).append("\r\n");

    std::lock_guard<std::mutex> lock(mu_);
    uint64_t limit = Settings().debug_max_size;
    bool forced = fd_.valid() && limit != 0 && size_ > limit;
    if (day_ != now.day || forced) Rotate(now);
    if (!fd_.valid()) return;
    if (WriteFileWithRetry(fd_.get(), line.data(), line.size())) size_ += line.size();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    fd_.reset();
    day_ = -1;
  }

 private:
  // Close, drop the backup, move the log to the backup (deleting it when the
  // rename fails, so the log never grows past one rotation), open anew. The
  // rename is atomic here, so no pause is needed around it.
  void Rotate(const LocalTime& now) {
    fd_.reset();
    std::string dir = DebugLogDir();
    std::string log = dir + "SMSDEBUG.LOG", bak = dir + "SMSDEBUG.BAK";
    ::unlink(bak.c_str());
    if (::rename(log.c_str(), bak.c_str()) != 0) ::unlink(log.c_str());
    fd_.reset(OpenAppend(log));
    day_ = now.day;
    size_ = 0;
    struct stat st;
    if (fd_.valid() && ::fstat(fd_.get(), &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }

  std::mutex mu_;
  UniqueFd fd_;   // guarded by mu_
  int day_ = -1;  // day of month at opening; -1 = unset, so the first line rotates
  uint64_t size_ = 0;
};

DebugLog& TheDebugLog() {
  static DebugLog* log = new DebugLog;  // outlives every thread
  return *log;
}

// ---- Daily logs -------------------------------------------------------------

class DailyLog {
 public:
  explicit DailyLog(const char* base) : base_(base) {}

  void Write(const LocalTime& now, std::string_view line, bool flush) {
    std::lock_guard<std::mutex> lock(mu_);
    if (day_ != now.day || !fd_.valid()) OpenFor(now);
    if (!fd_.valid()) return;
    WriteFileWithRetry(fd_.get(), line.data(), line.size());
    if (flush) ::fdatasync(fd_.get());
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
    snprintf(name, sizeof name, "%s-%04u%02u%02u.LOG", base_, now.year, now.month, now.day);
    fd_.reset(OpenAppend(LogDir() + name));
    day_ = now.day;
  }

  const char* base_;
  std::mutex mu_;
  UniqueFd fd_;  // guarded by mu_
  int day_ = -1;
};

DailyLog& OutLog() {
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

// ---- Account log ------------------------------------------------------------

struct AccountLog {
  std::mutex mu;
  UniqueFd fd;       // guarded by mu
  std::string path;  // guarded by mu
};

AccountLog& TheAccountLog() {
  static AccountLog* log = new AccountLog;
  return *log;
}

// ---- Content details ------------------------------------------------------

void AddItem(std::string* details, std::string_view item) {
  if (!details->empty()) details->push_back(';');
  details->append(item);
}

void AddHexItem(std::string* details, const char* name, unsigned value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s=%X", name, value);
  AddItem(details, buf);
}

// Binary, PID, DCS, UDH and the content item. Binary content in the GSM
// 7-bit or UCS-2 coding is shown as text.
void AddContent(std::string* details, const LoggedContent& c, bool quote_text,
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
  line = EscapeLineBreaks(line);
  line.append("\r\n");
  return line;
}

}  // namespace

// ---- Public: debug ----------------------------------------------------------

void DebugLine(std::string_view source, std::string_view text) {
  DebugLineIf(Settings().debug, source, text);
}

void DebugLineIf(bool enabled, std::string_view source, std::string_view text) {
  bool console = enabled || ConsoleForced();
  if (!console) return;
  // One call, one line: a trailing line break is dropped, inner ones escaped.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string safe = EscapeLineBreaks(text);
  if (enabled) TheDebugLog().Write(source, safe);
  if (console) Echo(source, safe);
}

void DebugLinef(const char* source, const char* format, ...) {
  if (!Settings().debug && !ConsoleForced()) return;
  char small[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    DebugLine(source, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  big.resize(static_cast<size_t>(n));
  DebugLine(source, big);
}

std::string HexDumpLine(std::span<const uint8_t> octets) {
  std::string line;
  char hex[4];
  for (size_t i = 0; i < octets.size() && i < 16; ++i) {
    if (i == 8) line += "  ";
    snprintf(hex, sizeof hex, "%02X ", octets[i]);
    line += hex;
  }
  if (line.size() < 60) line.append(60 - line.size(), ' ');
  for (size_t i = 0; i < octets.size() && i < 16; ++i)
    line.push_back(octets[i] < 0x20 || octets[i] > 0x7E ? ' ' : static_cast<char>(octets[i]));
  return line;
}

void HexDump(std::string_view source, std::span<const uint8_t> octets) {
  if (!Settings().debug) return;
  DebugLinef(std::string(source).c_str(), "Packet Length is %u bytes",
             static_cast<unsigned>(octets.size()));
  for (size_t i = 0; i < octets.size(); i += 16)
    DebugLine(source, HexDumpLine(octets.subspan(i, std::min<size_t>(16, octets.size() - i))));
}

// ---- Public: message logs ---------------------------------------------------

void LogOutbound(std::string_view message_id, std::string_view submitted_by,
                 std::string_view recipient, std::string_view status, const LoggedContent& content,
                 std::string_view submit_user, std::string_view smsc_message_id,
                 std::string_view sender) {
  const GlobalSettings& s = Settings();
  if (s.disable_out_log) return;
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  line.append(",").append(message_id).append(",").append(submitted_by);
  line.append(",").append(recipient).append(",").append(status);
  std::string details;
  if (!submit_user.empty()) AddItem(&details, "SubmitUser=" + std::string(submit_user));
  if (!sender.empty()) AddItem(&details, "Sender=" + std::string(sender));
  if (!smsc_message_id.empty()) AddItem(&details, "SMSCMsgId=" + std::string(smsc_message_id));
  if (!s.exclude_sms_details_from_log) AddContent(&details, content, true, false);
  line = Finish(std::move(line), details);
  OutLog().Write(now, line, s.flush_out_log);
  if (s.debug) fwrite(line.data(), 1, line.size(), stdout);
}

void LogInbound(std::string_view sender, std::string_view route, std::string_view recipient,
                const LoggedContent& content, std::string_view smsc_receipt_id,
                std::string_view smsc_receipt_id_orig) {
  const GlobalSettings& s = Settings();
  if (s.disable_in_log) return;
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  line.append(",").append(sender).append(",").append(route);
  std::string details;
  if (!s.exclude_sms_details_from_log) AddContent(&details, content, true, false);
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
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  line.append(",").append(client).append(",").append(account).append(",").append(target);
  line.append(",").append(kind);
  line = EscapeLineBreaks(line);
  line.append("\r\n");
  WebLog().Write(now, line, false);
  if (s.debug) fwrite(line.data(), 1, line.size(), stdout);
}

void LogAccount(std::string_view account, std::string_view action, std::string_view recipient,
                std::string_view sender, std::string_view message_id, std::string_view kind,
                const LoggedContent& content, std::string_view detail_sender) {
  const GlobalSettings& s = Settings();
  if (s.disable_user_log || account.empty() || EqualsNoCase(account, "localsystem")) return;
  LocalTime now = LocalNow();
  std::string line = DateTimePrefix(now);
  for (std::string_view field : {account, action, recipient, sender, message_id, kind})
    line.append(",").append(field);
  std::string details;
  if (!detail_sender.empty()) AddItem(&details, "Sender=" + std::string(detail_sender));
  if (!s.exclude_sms_details_from_log) AddContent(&details, content, false, true);
  if (details.size() > 2047) details.resize(2047);
  line = Finish(std::move(line), details);

  char name[32];
  snprintf(name, sizeof name, "SMS-%04d%02d%02d.LOG", now.year, now.month, now.day);
  std::string path = AccountDir(account) + name;
  AccountLog& log = TheAccountLog();
  std::lock_guard<std::mutex> lock(log.mu);
  if (!log.fd.valid() || !EqualsNoCase(log.path, path)) {
    log.fd.reset(OpenAppend(path));
    if (!log.fd.valid()) {
      (void)fs::MakeDirs(fs::DirName(path));
      log.fd.reset(OpenAppend(path));
    }
    log.path = log.fd.valid() ? path : std::string();
  }
  if (log.fd.valid()) WriteFileWithRetry(log.fd.get(), line.data(), line.size());
}

// ---- Public: events and alerts ---------------------------------------------

std::string LongDate() {
  LocalTime t = LocalNow();
  char buf[48];
  snprintf(buf, sizeof buf, "%s %d, %d", kMonthNames[t.month - 1], t.day, t.year);
  return buf;
}

std::string ShortTime() {
  LocalTime t = LocalNow();
  char buf[16];
  snprintf(buf, sizeof buf, "%02d:%02d", t.hour, t.minute);
  return buf;
}

void SendAlertEmail(EventType type, std::string_view text) {
  std::string recip = MainKey("AlertEMailRecip", "", 249);
  if (recip.empty()) return;
  static constexpr const char* kEnableKey[] = {"AlertEMailSendInfo", "AlertEMailSendError",
                                               "AlertEMailSendWarning"};
  static constexpr const char* kSubject[] = {"Information", "ERROR", "Warning"};
  int index = static_cast<int>(type);
  if (!MainBool(kEnableKey[index], true)) return;
  std::string sender = MainKey("AlertEMailSender", "", 249);
  if (sender.empty()) {
    std::string domain = userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", "DomainName");
    if (domain.empty())
      domain = userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", "HostName", "kelsms");
    sender = "kelsms@" + domain;
  }
  LocalTime t = LocalNow();
  long bias = t.gmtoff / 60;
  char zone[40];
  snprintf(zone, sizeof zone, "%c%02ld%02ld", bias < 0 ? '-' : '+', std::labs(bias) / 60,
           std::labs(bias) % 60);
  char date[96];
  snprintf(date, sizeof date, "%s, %d %s %02d %02d:%02d:%02d %s", kDayAbbrev[t.weekday], t.day,
           kMonthAbbrev[t.month - 1], t.year, t.hour, t.minute, t.second, zone);
  std::string mail;
  mail += "To: " + recip + "\r\n";
  mail += "X-MMSC-RCPT-TO: " + recip + "\r\n";
  mail += "Date: " + std::string(date) + "\r\n";
  mail += "From: " + sender + "\r\n";
  mail += "Subject:  KelSMS Alert - " + std::string(kSubject[index]) + "\r\n";
  mail += "\r\n";
  mail.append(text).append("\r\n");
  mail += LongDate() + " @ " + ShortTime() + "\r\n";
  std::string dir = ProgramDataDir() + "MMSCOUT/";
  (void)fs::MakeDirs(dir);
  Status error;
  if (PublishUnique(dir, Settings().message_id_prefix, "RFC", mail, &error).empty())
    DebugLine("SendAlertEmail", error.message());
}

void ReportEvent(EventType type, std::string_view text) {
  SendAlertEmail(type, text);
  ReportSystemEvent(type, text);
}

std::string PrivateMarker(std::string_view name) { return PrivateDataDir() + std::string(name); }

void ReportDailyEvent(const std::string& marker_path, EventType type, std::string_view text) {
  int64_t written = 0;
  if (fs::ModifyTime(marker_path, &written)) {
    LocalTime then = ToLocal(written), now = LocalNow();
    if (then.year != now.year || then.month != now.month || then.day != now.day)
      ::unlink(marker_path.c_str());
  }
  if (fs::Exists(marker_path)) return;
  (void)fs::MakeDirs(fs::DirName(marker_path));
  UniqueFd marker(::open(marker_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  ReportEvent(type, text);
}

// ---- Public: lifecycle and retention ------------------------------------------

void OpenOutboundLog() {
  if (!Settings().disable_out_log) OutLog().Open();
}

void CloseLogs() {
  OutLog().Close();
  InLog().Close();
  WebLog().Close();
  {
    AccountLog& log = TheAccountLog();
    std::lock_guard<std::mutex> lock(log.mu);
    log.fd.reset();
    log.path.clear();
  }
  TheDebugLog().Close();
}

namespace {

int DayNumber(int year, int month, int day) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  return kBefore[month - 1] + day + ((year % 4 == 0 && month > 2) ? 1 : 0);
}

void DeleteExpiredLogs(const std::string& dir, int retain_days, const LocalTime& today) {
  std::vector<std::string> names;
  if (!fs::ListDir(dir, "SMS*.LOG", fs::EntryKind::kFile, &names).ok()) return;
  for (const std::string& name : names) {
    if (LogFileExpired(name, retain_days, today.year, today.month, today.day)) {
      std::string path = dir + name;
      ::unlink(path.c_str());
    }
  }
}

}  // namespace

bool LogFileExpired(std::string_view name, int retain_days, int today_year, int today_month,
                    int today_day) {
  size_t digits_at = std::string_view::npos;
  for (std::string_view prefix : {"SMS-", "SMSIN-", "SMSOUT-", "SMSWEB-"}) {
    if (StartsWithNoCase(name, prefix)) {
      digits_at = prefix.size();
      break;
    }
  }
  if (digits_at == std::string_view::npos || name.size() < digits_at + 8) return false;
  std::string_view digits = name.substr(digits_at, 8);
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  int year = static_cast<int>(ParseLeadingInt(digits.substr(0, 4)));
  int month = static_cast<int>(ParseLeadingInt(digits.substr(4, 2)));
  int day = static_cast<int>(ParseLeadingInt(digits.substr(6, 2)));
  int file_day = DayNumber(year, month, day);
  int today = DayNumber(today_year, today_month, today_day);
  if (year < today_year) today += (year % 4 == 0) ? 366 : 365;
  return file_day + retain_days < today;
}

void RunLogRetention() {
  int retain = static_cast<int>(MainNumber("LogRetainDays"));
  if (retain <= 0) retain = 90;
  LocalTime today = LocalNow();
  DeleteExpiredLogs(LogDir(), retain, today);
  std::string users = UsersDir();
  std::vector<std::string> accounts;
  if (!fs::ListDir(users, "*", fs::EntryKind::kDirectory, &accounts).ok()) return;
  for (const std::string& account : accounts)
    DeleteExpiredLogs(users + account + "/", retain, today);
}

// ---- Public: retrying I/O ----------------------------------------------------

namespace {

bool Transient(int err) { return err == ENOMEM || err == ENOBUFS || err == EAGAIN; }

void ReportRetries(const char* source, unsigned retries, bool ok) {
  if (retries == 0) return;
  if (ok)
    DebugLinef(source, "Debug:  ERROR_NO_SYSTEM_RESOURCES triggered %u retry attempt%s", retries,
               retries == 1 ? "" : "s");
  else
    DebugLine(source, "Debug:  ERROR_NO_SYSTEM_RESOURCES failed");
}

}  // namespace

long ReadFileWithRetry(int fd, void* buffer, size_t length) {
  unsigned retries = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, length);
    if (n >= 0) {
      ReportRetries("ReadFileWithRetry", retries, true);
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    if (!Transient(errno) || retries + 1 >= 20) {
      int err = errno;
      ReportRetries("ReadFileWithRetry", retries, false);
      errno = err;
      return -1;
    }
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * retries));
  }
}

bool WriteFileWithRetry(int fd, const void* buffer, size_t length) {
  const char* p = static_cast<const char*>(buffer);
  unsigned retries = 0;
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n >= 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (!Transient(errno) || retries + 1 >= 20) {
      int err = errno;
      ReportRetries("WriteFileWithRetry", retries, false);
      errno = err;
      return false;
    }
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * retries));
  }
  ReportRetries("WriteFileWithRetry", retries, true);
  return true;
}

bool WriteStringWithRetry(int fd, std::string_view text) {
  return WriteFileWithRetry(fd, text.data(), text.size());
}

bool WriteLineWithRetry(int fd, std::string_view text) {
  std::string line(text);
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return WriteFileWithRetry(fd, line.data(), line.size());
}

}  // namespace kel::core
