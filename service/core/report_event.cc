/*
 * Builds notices for the operator. ReportEvent first writes an alert e-mail as an RFC file in the
 * mail-out directory, then passes the same type and text to the system event log. ReportDailyEvent
 * uses a marker file's last-write date to report an event at most once per local day. The
 * recipient, sender and per-type switches are read from the settings at every call.
 */
#include "service/core/report_event.h"

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/debug_log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/unique_id.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

// Indexed by month - 1, so the month must be 1 to 12.
constexpr const char* kMonthNames[] = {"January",   "February", "March",    "April",
                                       "May",       "June",     "July",     "August",
                                       "September", "October",  "November", "December"};
constexpr const char* kMonthAbbrev[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by weekday, with 0 as Sunday.
constexpr const char* kDayAbbrev[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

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
  // An empty recipient turns alert mail off.
  std::string recip = MainKey("AlertEMailRecip", "", 249);
  if (recip.empty()) return;
  static constexpr const char* kEnableKey[] = {"AlertEMailSendInfo", "AlertEMailSendError",
                                               "AlertEMailSendWarning"};
  static constexpr const char* kSubject[] = {"Information", "ERROR", "Warning"};
  // The type's value indexes both three-entry tables, so it must be 0, 1 or 2 in the order
  // Information, Error, Warning.
  int index = static_cast<int>(type);
  if (!MainBool(kEnableKey[index], true)) return;
  std::string sender = MainKey("AlertEMailSender", "", 249);
  // Without a configured sender, the address is built from the domain name, falling back to the
  // host name and then to "kelsms".
  if (sender.empty()) {
    std::string domain = userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", "DomainName");
    if (domain.empty())
      domain = userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", "HostName", "kelsms");
    sender = "kelsms@" + domain;
  }
  LocalTime t = LocalNow();
  // gmtoff is in seconds and bias in minutes. For example, -18000 seconds gives a bias of -300 and
  // the zone "-0500".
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
  std::string dir = MailOutDir();
  (void)fs::MakeDirs(dir);
  Status error;
  // An empty name means publishing failed; the error is logged and the mail is not retried.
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
  // A marker written on an earlier local day is removed so the event fires again. If its time
  // cannot be read, an existing marker stays.
  if (fs::ModifyTime(marker_path, &written)) {
    LocalTime then = ToLocal(written), now = LocalNow();
    if (then.year != now.year || then.month != now.month || then.day != now.day)
      (void)fs::RemoveFile(marker_path);
  }
  if (fs::Exists(marker_path)) return;
  (void)fs::MakeDirs(fs::DirName(marker_path));
  (void)fs::TouchFile(marker_path);
  ReportEvent(type, text);
}

}  // namespace kel::core
