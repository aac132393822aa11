/*
 * Turns one change of a message's status into the callbacks it asks for and queues them. The
 * listener that InstallStatusCallbacks registers calls CallbacksFor with the current Unix time.
 * CallbacksFor builds a POST of ReceiptJson when a receipt URL is set and the state is final, and
 * a GET of FillReportUrl's result when a report URL is set and its mask holds the report type.
 * Each URL is first checked with CallbackUrlFailure: a refused one is logged and skipped, and the
 * rest go to QueueCallback.
 */
#include "service/outbound/status_callbacks.h"

#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "service/core/log.h"

namespace kel::outbound {
namespace {

constexpr char kSource[] = "StatusCallbacks";

// An empty text becomes JSON null rather than "", so a done_at of 0, which Rfc3339 turns into "",
// is written as null.
nlohmann::json TextOrNull(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The fields are zero-padded to a fixed width, giving the "YYYY-MM-DD HH:MM:SS" form that %t
// promises.
std::string LocalTimeText(int64_t unix_seconds) {
  LocalTime t = ToLocal(unix_seconds);
  char text[32];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
           t.minute, t.second);
  return text;
}

}  // namespace

std::string Rfc3339(int64_t unix_seconds) {
  if (unix_seconds == 0) return "";
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  // gmtime_r gives UTC, so the text ends in Z whatever the server's time zone is; for example,
  // 86400 gives 1970-01-02T00:00:00Z.
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string ReceiptJson(const core::MessageStatus& s) {
  nlohmann::json j = {
      {"id", s.id},
      {"to", s.recipient},
      {"from", TextOrNull(s.sender)},
      {"status", std::string(core::MessageStateName(s.state))},
      {"smsc_message_id", TextOrNull(s.smsc_message_id)},
      {"done_at", TextOrNull(Rfc3339(s.done_at))},
      {"error", TextOrNull(s.error)},
      {"reference", TextOrNull(s.reference)},
  };
  // Bytes that are not UTF-8 (a receipt text in another character set)
  // are replaced rather than refused.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (Unreserved(c)) {
      out.push_back(c);
      continue;
    }
    // The cast keeps bytes above 0x7F positive so that b >> 4 indexes the table; for example, a
    // space (0x20) becomes "%20".
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string FillReportUrl(std::string_view url, const core::MessageStatus& s, int report_type,
                          std::string_view answer, int64_t now) {
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    // A '%' that is the last character has no letter after it and is copied as it is.
    if (url[i] != '%' || i + 1 == url.size()) {
      out.push_back(url[i]);
      continue;
    }
    std::string value;
    switch (url[i + 1]) {
      case 'd':
        value = std::to_string(report_type);
        break;
      case 'p':
        value = s.recipient;
        break;
      case 'P':
        value = s.sender;
        break;
      case 'i':
        value = s.connection;
        break;
      case 'I':
        value = s.id;
        break;
      case 'A':
        value = std::string(answer);
        break;
      case 'T':
        value = std::to_string(now);
        break;
      case 't':
        value = LocalTimeText(now);
        break;
      // An unknown letter keeps the '%' and skips the ++i, so the next pass handles the letter
      // itself: "%x" stays "%x", while "%%d" gives "%" followed by the report type.
      default:
        out.push_back('%');
        continue;
    }
    out += PercentEncode(value);
    // This skips the escape letter that was just replaced; for example, "?t=%d" with report type 1
    // gives "?t=1".
    ++i;
  }
  return out;
}

std::vector<Callback> CallbacksFor(const core::MessageStatus& s, int report_type,
                                   std::string_view answer, int64_t now) {
  std::vector<Callback> out;
  // A receipt is sent only once the state is final, so changes before that produce no POST.
  if (!s.receipt_url.empty() && core::IsFinalState(s.state))
    out.push_back(
        {.method = "POST", .url = s.receipt_url, .body = ReceiptJson(s), .message_id = s.id});
  // The mask is tested bitwise and a report type of 0 never matches; for example, a mask of 3
  // selects types 1 and 2.
  if (!s.report_url.empty() && report_type != 0 && (s.report_mask & report_type) != 0)
    out.push_back({.method = "GET",
                   .url = FillReportUrl(s.report_url, s, report_type, answer, now),
                   .body = "",
                   .message_id = s.id});
  return out;
}

void InstallStatusCallbacks() {
  core::AddStatusListener(
      [](const core::MessageStatus& now, int report_type, std::string_view answer) {
        // The time is taken once per change, so %T and %t in the same URL show the same second.
        for (const Callback& c : CallbacksFor(now, report_type, answer, UnixNow())) {
          if (std::string failure = CallbackUrlFailure(c.url); !failure.empty()) {
            core::DebugLinef(kSource, "No callback %s for message %s: %s", c.method.c_str(),
                             c.message_id.c_str(), failure.c_str());
            continue;
          }
          (void)QueueCallback(c);
        }
      });
}

}  // namespace kel::outbound
