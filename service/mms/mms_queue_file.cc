/*
 * Reads and updates one queue file's key=value text and derives its retry state. ParseMmsQueueFile
 * fills an MmsQueueEntry from the first bracketed section, DueState weighs its count and times
 * against `now` and the schedule, and WithRetryLines writes back the new count and times after a
 * failure. All times are local seconds, written and read as 14-digit stamps by Stamp and
 * ParseStamp. NotifyResponsePdu builds the answer to the MMSC from the notification's own fields.
 */
#include "service/mms/mms_queue_file.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/mms/mms_pdu.h"

namespace kel::inbound {

namespace {

// 14 digits, else 1 January 2000 00:00.
int64_t ParseStamp(std::string_view v) {
  v = TrimBlanks(v);
  bool digits = v.size() >= 14 &&
                std::all_of(v.begin(), v.begin() + 14, [](char c) { return c >= '0' && c <= '9'; });
  // The fallback lies before the 2001 cut-off in DueState, so an unreadable FirstAttemptTime never
  // starts the give-up clock.
  if (!digits) return FromLocal(2000, 1, 1, 0, 0, 0);
  auto n = [&](size_t at, size_t len) {
    return static_cast<int>(ParseLeadingUInt(v.substr(at, len)));
  };
  return FromLocal(n(0, 4), n(4, 2), n(6, 2), n(8, 2), n(10, 2), n(12, 2));
}

std::string Stamp(int64_t local_seconds) {
  LocalTime t = ToLocal(local_seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// The notification's hex: pairs of digits; a last odd digit is the high half.
std::string HexOctets(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    // Example: "ABC" gives 0xAB then 0xC0. A non-hex digit ends the output, keeping only the pairs
    // before it.
    int lo = i + 1 < hex.size() ? HexValue(hex[i + 1]) : 0;
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

MmsQueueEntry ParseMmsQueueFile(std::string_view text) {
  MmsQueueEntry e;
  bool first_section = true;
  for (std::string_view line : Split(text, "\n")) {
    line = TrimRightControl(line);
    size_t lead = line.find_first_not_of(" \t");
    if (lead == std::string_view::npos) continue;
    line = line.substr(lead);
    if (line.front() == '[') {
      // The first bracketed line only opens the section; a second one ends reading, so keys of
      // later sections are ignored.
      if (!first_section) break;
      first_section = false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The key is everything before the first '=', with no blanks trimmed on its right, so "To ="
    // matches no key.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (EqualsNoCase(key, "To"))
      e.to = CutTo(value, 149);
    else if (EqualsNoCase(key, "ModemName"))
      e.connection = CutTo(value, 249);
    else if (EqualsNoCase(key, "ContentLocation"))
      e.content_location = CutTo(value, 249);
    else if (EqualsNoCase(key, "Notification"))
      e.notification = HexOctets(value);
    else if (EqualsNoCase(key, "RetryCount"))
      e.retry_count = ParseLeadingUInt(value);
    else if (EqualsNoCase(key, "FirstAttemptTime"))
      e.first_attempt = ParseStamp(value);
    else if (EqualsNoCase(key, "LastRetryTime"))
      e.last_retry = ParseStamp(value);
  }
  return e;
}

MmsDue DueState(const MmsQueueEntry& e, int64_t now, const MmsRetrySchedule& s) {
  if (e.retry_count == 0) return MmsDue::kNow;
  // Stamps before 2001, which include the 2000 fallback and an absent 0, leave the give-up clock
  // off; such an entry is never given up by time.
  bool valid_first = e.first_attempt >= FromLocal(2001, 1, 1, 0, 0, 0);
  if (valid_first && now - e.first_attempt > s.give_up_minutes * s.minute_s) return MmsDue::kGiveUp;
  // The wait grows by one schedule minute per failure, capped at 15. With 60-second minutes, 3
  // failures wait 180 s and 20 failures wait 900 s after LastRetryTime.
  int64_t wait = std::min<int64_t>(e.retry_count, 15) * s.minute_s;
  return now >= e.last_retry + wait ? MmsDue::kNow : MmsDue::kLater;
}

std::string WithRetryLines(std::string_view text, const MmsQueueEntry& e, int64_t now) {
  std::string out(text);
  size_t at = FindNoCase(out, "\nRetryCount=");
  if (at != std::string::npos) {
    // Keeps the newline before RetryCount and drops that line and everything after it. A
    // FirstAttemptTime line therefore survives only when it comes before RetryCount, as this
    // function writes it.
    out.resize(at + 1);
  } else {
    if (!out.empty() && out.back() != '\n') out += "\r\n";
  }
  // A retry_count of 0 marks the first failure, the moment the give-up time is counted from.
  if (e.retry_count == 0) out += "FirstAttemptTime=" + Stamp(now) + "\r\n";
  out += "RetryCount=" + std::to_string(e.retry_count + 1) + "\r\n";
  out += "LastRetryTime=" + Stamp(now) + "\r\n";
  return out;
}

std::string NotifyResponsePdu(std::string_view notification, bool rejected) {
  std::string pdu = "\x8C\x83";
  auto copy = [&](uint8_t code, std::string_view fallback) {
    std::optional<mms::Field> f = mms::FindField(notification, code);
    if (f)
      pdu.append(notification.substr(f->start, f->end - f->start));
    else
      pdu.append(fallback);
  };
  // The whole Transaction-id field (code and value) is copied from the notification. The fallback
  // is code 0x98 with the text "unknown" and its NUL; the length 9 is given so the NUL is kept.
  copy(mms::kTransactionId, std::string_view("\x98unknown\0", 9));
  copy(mms::kMmsVersion, "\x8D\x90");
  pdu += '\x95';
  // 0x95 is kStatus; its value depends only on whether the message was given up.
  pdu += rejected ? '\x82' : '\x81';
  pdu += "\x91\x80";
  return pdu;
}

}  // namespace kel::inbound
