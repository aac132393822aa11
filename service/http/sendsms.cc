/*
 * Serves the sendsms path. HandleSendSms checks the method, authenticates from the username and
 * password parameters or Basic authorization, and binds the account and its user queue to the
 * request. ReadSendSms then turns the parameters into a SendRequest, and SubmitSendRequest queues
 * it, answering with the plain-text replies from SendSmsAnswers. ReadSendSms reports the first
 * problem it finds as text, which becomes a 400 answer. A failed login returns its delay to the
 * caller instead of sleeping here.
 */
#include "service/http/sendsms.h"

#include "charset/ucs2.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/login_throttle.h"
#include "service/core/message_status.h"
#include "service/core/settings.h"
#include "service/core/user_queue.h"
#include "service/http/auth.h"
#include "service/http/send.h"
#include "service/outbound/callback_queue.h"
#include "service/queue/segments.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "SendSms";
constexpr std::string_view kPath = "/cgi-bin/sendsms";
constexpr size_t kTextMax = 8191;
constexpr size_t kCredentialMax = 250;
constexpr size_t kUdhMax = 140;  // octets: a whole user data field
// dlr-mask may combine only these bits; SmallNumber refuses any number above their union.
constexpr int kAllReports = core::kReportDelivered | core::kReportNotDelivered |
                            core::kReportQueuedOnSmsc | core::kReportAccepted |
                            core::kReportRejected;
// The report types that only the SMSC's receipts can give.
constexpr int kReceiptReports =
    core::kReportDelivered | core::kReportNotDelivered | core::kReportQueuedOnSmsc;

// Every answer is a complete HTTP/1.0 plain-text reply. The Expires date in the past and the
// no-cache header keep callers from caching a result.
void SendText(WebRequest& r, std::string_view status_line, std::string_view text) {
  Connection& c = r.connection;
  c.SendLine(status_line);
  c.SendLine("Content-type: text/plain");
  c.SendLine("Expires: Tue, 01 Jan 1980 1:00:00 GMT");
  c.SendLine("Cache-Control: no-cache");
  c.SendLine("");
  c.SendLine(text);
}

void SendBadRequest(WebRequest& r, std::string_view text) {
  core::DebugLinef(kSource, "Refused: %s", std::string(text).c_str());
  SendText(r, "HTTP/1.0 400 Bad Request", text);
}

// A whole number within [0, most]; nullopt for anything else.
std::optional<uint32_t> SmallNumber(std::string_view text, uint32_t most) {
  // Nine digits at most means n stays below 1,000,000,000, so it cannot overflow uint32_t before
  // the comparison with most. Signs, blanks and ten-digit values all give nullopt.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > most) return std::nullopt;
  return n;
}

// "udh" as hex digits: given so, or as the octets themselves.
std::string UdhHex(const std::string& value) {
  // "0500" (even length, all hex digits) is kept as given. "050", or raw octets such as a single
  // 0x05, are hex-encoded instead, so 0x05 becomes "05".
  bool hex = !value.empty() && value.size() % 2 == 0;
  for (char c : value) hex = hex && IsHexDigit(c);
  return hex ? value : HexEncode(value);
}

const SendAnswers& SendSmsAnswers() {
  static const SendAnswers answers{
      .invalid = [](WebRequest& r, std::string_view m) { SendBadRequest(r, m); },
      .refused = [](WebRequest& r,
                    std::string_view m) { SendText(r, "HTTP/1.0 403 Forbidden", m); },
      .not_queued =
          [](WebRequest& r) {
            SendText(r, "HTTP/1.0 500 Internal Server Error",
                     "Message not queued, please try again later");
          },
      .accepted =
          [](WebRequest& r, const SendRequest&, const std::vector<WrittenFile>& written) {
            if (core::DebugWanted() && !written.empty())
              r.result_text =
                  std::to_string(written.size()) +
                  " message file(s) written, first MessageID=" + written.front().message_id;
            SendText(r, "HTTP/1.0 202 Accepted", "0: Accepted for delivery");
          },
  };
  return answers;
}

}  // namespace

bool IsSendSmsPath(std::string_view path) {
  return path == kPath || (path.starts_with(kPath) && path[kPath.size()] == '?');
}

std::string ReadSendSms(const Params& p, int64_t now, SendRequest* q) {
  // The recipient limit grows with the size of the whole request, so a long list in "to" is never
  // cut short; it is at least 8192.
  size_t phone_max = std::max<size_t>(8192, p.request_line().size() + p.body().size());
  q->phone = p.Value("to", phone_max);
  // A value made only of blanks counts as missing.
  if (TrimBlanks(q->phone).empty()) return "Missing receiver number (to)";
  std::string text = p.Value("text", kTextMax);
  q->sender = p.Value("from", 149);
  q->smsc_route = p.Value("smsc", 99);
  q->charset = p.Value("charset", 1023);

  uint32_t coding = 0;
  if (std::optional<std::string> v = p.Get("coding", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 2);
    if (!n) return "Invalid coding (0 for 7-bit, 1 for 8-bit, 2 for UCS-2): " + *v;
    coding = *n;
  }
  // The data coding scheme: its alphabet bits, and the class when given.
  q->dcs = static_cast<uint8_t>(coding << 2);
  if (std::optional<std::string> v = p.Get("mclass", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 3);
    if (!n) return "Invalid mclass (0 to 3): " + *v;
    // Worked example: coding 2 with mclass 1 gives 0x10 | 0x08 | 0x01 = 0x19. Coding 2 without
    // mclass gives just 0x08.
    q->dcs = static_cast<uint8_t>(0x10 | (coding << 2) | *n);
  }

  // One octet beyond the limit is read so an over-long header is caught rather than silently
  // truncated. 281 raw octets hex-encode to 562 digits, and an odd 281-digit string is treated as
  // raw octets, so both exceed 280 and are refused.
  std::string udh = p.GetOctets("udh", 2 * kUdhMax + 1).value_or("");
  if (!udh.empty()) {
    q->udh = UdhHex(udh);
    if (q->udh.size() > 2 * kUdhMax) return "Invalid udh (more than 140 octets)";
    // Any udh makes the message binary, whatever the coding.
    q->binary = true;
  }
  switch (coding) {
    case 0:
      if (q->binary) {
        // Text behind a header is packed here, so text that happens to
        // look like hex digits is never taken for data.
        bool unicode = false;
        q->text = queue::TextBehindHeader(ConvertToUtf8(q->charset, std::move(text)), q->udh,
                                          &q->dcs, &unicode);
        q->data_given = true;
      } else {
        q->text = std::move(text);  // converted from "charset" by the send path
      }
      break;
    case 1:
      // The octets as given, trailing control octets included.
      q->text = HexEncode(p.GetOctets("text", kTextMax).value_or(""));
      q->binary = q->data_given = true;
      break;
    default:
      // Coding 2 converts the text from "charset" to UTF-8, then to UCS-2 octets, then sends those
      // octets as hex digits.
      q->text = HexEncode(gsm::Utf8ToUcs2(ConvertToUtf8(q->charset, std::move(text))));
      q->binary = q->data_given = true;
      break;
  }

  if (std::optional<std::string> v = p.Get("validity", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 999999);
    // A validity of zero is refused, whereas a deferred value of zero below is accepted and means
    // no delay.
    if (!n || *n == 0) return "Invalid validity (minutes): " + *v;
    q->validity = std::to_string(*n) + "M";
  }
  if (std::optional<std::string> v = p.Get("deferred", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 999999);
    if (!n) return "Invalid deferred (minutes): " + *v;
    if (*n > 0) {
      // Worked example: deferred 90 gives now + 5400 seconds, expressed in local time to the
      // minute.
      LocalTime t = ToLocal(now + int64_t{*n} * 60);
      q->delay_until = queue::SendAfter{t.year, t.month, t.day, t.hour, t.minute};
    }
  }

  if (std::optional<std::string> v = p.Get("dlr-mask", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, kAllReports);
    if (!n) return "Invalid dlr-mask (0 to 31): " + *v;
    q->report_mask = static_cast<int>(*n);
  }
  q->report_url = p.Value("dlr-url", 2048);
  if (!q->report_url.empty()) {
    if (std::string failure = outbound::CallbackUrlFailure(q->report_url); !failure.empty())
      return "Invalid dlr-url: " + failure;
  }
  // Receipts are asked of the SMSC when the report URL wants what only they
  // tell; otherwise the gateway's default ("ReceiptRequested") holds.
  q->receipt_requested = ((q->report_mask & kReceiptReports) != 0 && !q->report_url.empty()) ||
                         core::MainBool("ReceiptRequested", false);
  // An empty string means every parameter was accepted.
  return "";
}

unsigned HandleSendSms(WebRequest& r, const WebSettings& s) {
  std::string_view line = r.request.request_line();
  // The method check compares the prefix ignoring case, and answers 405 before any authentication
  // is attempted.
  if (!StartsWithNoCase(line, "GET ") && !StartsWithNoCase(line, "POST ")) {
    SendText(r, "HTTP/1.0 405 Method Not Allowed", "Only GET and POST are accepted");
    return 0;
  }
  const Params& p = r.params();
  // The interface always needs an account: its credentials are parameters
  // of every request, and its callbacks are made on an application's behalf.
  Credentials given{p.Value("username", kCredentialMax), p.Value("password", kCredentialMax)};
  // Basic authorization is consulted only when both parameters are empty, so parameter credentials
  // take precedence.
  if (given.user.empty() && given.password.empty()) {
    if (std::optional<BasicCredentials> basic = BasicAuthorization(r.request.headers())) {
      given.user = basic->user.substr(0, kCredentialMax);
      given.password = basic->password.substr(0, kCredentialMax);
    }
  }
  // web_auth is forced on, so this interface authenticates even when WebAuth is off.
  AuthPolicy policy{true, s.local_system_password, s.local_addresses};
  AuthOutcome outcome = Authenticate(given, r.peer, policy);
  if (!outcome.passed) {
    unsigned delay = 0;
    // Only attempts that named a user are counted; the delay is returned for the caller to apply.
    if (!given.user.empty()) delay = core::NoteFailedLogin(r.peer, given.user, TickMs());
    core::DebugLinef(kSource, "Authorization failed for %s from %s", given.user.c_str(),
                     r.peer.c_str());
    SendText(r, "HTTP/1.0 403 Forbidden", "Authorization failed for sendsms");
    return delay;
  }
  core::NoteGoodLogin(outcome.user);
  r.user = outcome.user;
  r.forced_sender = outcome.forced_sender;
  r.web_options = outcome.web_options;
  // The user queue is always bound here, unlike the general request path, which binds it only
  // under some conditions.
  r.queue_entry = core::UserQueueFor(r.user);
  r.post = IsPost(line);
  SendRequest q;
  if (std::string failure = ReadSendSms(p, UnixNow(), &q); !failure.empty()) {
    SendBadRequest(r, failure);
    return 0;
  }
  // Returning 0 means the caller applies no delay; the answer itself comes from SendSmsAnswers.
  SubmitSendRequest(r, std::move(q), SendSmsAnswers());
  return 0;
}

}  // namespace kel::http
