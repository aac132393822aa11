/*
 * Serves the sendsms interface. HandleSendSms accepts only GET and POST, then takes the
 * credentials from the parameters, or from Basic authentication when both are empty, and
 * authenticates them; a failed named login is throttled. It then stores the account on the
 * request, and TranslateSendSms rewrites the parameters into a URL-encoded form in the form
 * interface's names, plus the report URL and mask. Finally SubmitMessages runs that form, and
 * SendSmsAnswers turns each of its outcomes into a text/plain answer. Every parameter error is
 * found before anything is submitted.
 */
#include "service/http/api/sendsms.h"

#include <cstdio>

#include "charset/ucs2.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/login_throttle.h"
#include "service/core/message_status.h"
#include "service/core/user_queue.h"
#include "service/http/send/send.h"
#include "service/http/server/auth.h"
#include "service/outbound/callback_queue.h"
#include "service/outbound/status_callbacks.h"
#include "service/queue/segments.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "SendSms";
constexpr std::string_view kPath = "/cgi-bin/sendsms";
constexpr size_t kTextMax = 8191;
constexpr size_t kCredentialMax = 250;
constexpr size_t kUdhMax = 140;  // octets: a whole user data field
constexpr int kAllReports = core::kReportDelivered | core::kReportNotDelivered |
                            core::kReportQueuedOnSmsc | core::kReportAccepted |
                            core::kReportRejected;
// The report types that only the SMSC's receipts can give.
constexpr int kReceiptReports =
    core::kReportDelivered | core::kReportNotDelivered | core::kReportQueuedOnSmsc;

// Writes a complete HTTP/1.0 answer. An Expires date in the past plus no-cache keeps browsers and
// proxies from reusing the answer, and the empty line ends the headers before the body.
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
  // Taking at most nine digits keeps n no larger than 999,999,999, well under the uint32_t limit,
  // so the loop cannot overflow. For example, "07" gives 7, while "", "-1" and "1e3" give nullopt.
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
  // The value counts as hex only when it is non-empty, has an even length and consists entirely of
  // hex digits. "0605040B84" passes unchanged, while raw octets such as 0x06 0x05 are encoded to
  // "0605". Octets that happen to be hex digit characters are taken as hex.
  bool hex = !value.empty() && value.size() % 2 == 0;
  for (char c : value) hex = hex && IsHexDigit(c);
  return hex ? value : HexEncode(value);
}

class SendSmsAnswers : public SendAnswers {
 public:
  void Invalid(WebRequest& r, std::string_view why) override { SendBadRequest(r, why); }
  void Refused(WebRequest& r, std::string_view why) override {
    SendText(r, "HTTP/1.0 403 Forbidden", why);
  }
  void NotQueued(WebRequest& r) override {
    SendText(r, "HTTP/1.0 500 Internal Server Error", "Message not queued, please try again later");
  }
  void Accepted(WebRequest& r, const SendRequest&,
                const std::vector<WrittenFile>& written) override {
    if (core::DebugWanted() && !written.empty())
      r.result_text = std::to_string(written.size()) +
                      " message file(s) written, first MessageID=" + written.front().message_id;
    SendText(r, "HTTP/1.0 202 Accepted", "0: Accepted for delivery");
  }
};

// Appends name=value to a form, the value percent-encoded.
void Add(std::string* form, std::string_view name, std::string_view value) {
  // The '&' goes only between pairs. The name is appended without encoding, so names must be
  // plain.
  if (!form->empty()) form->push_back('&');
  form->append(name).append("=").append(outbound::PercentEncode(value));
}

}  // namespace

bool IsSendSmsPath(std::string_view path) {
  // The index is read only after starts_with has succeeded on a path that differs from kPath, so
  // the path is longer and the read is in range. "/cgi-bin/sendsms/x" gives false.
  return path == kPath || (path.starts_with(kPath) && path[kPath.size()] == '?');
}

std::string TranslateSendSms(const Params& p, int64_t now, SendSmsSubmission* out) {
  std::string& form = out->form;
  // The limit is at least 8192 or the size of the whole request, so a long list of recipients is
  // never cut short.
  size_t phone_max = std::max<size_t>(8192, p.request_line().size() + p.body().size());
  std::string to = p.Value("to", phone_max);
  if (TrimBlanks(to).empty()) return "Missing receiver number (to)";
  Add(&form, "PhoneNumber", to);
  std::string text = p.Value("text", kTextMax);
  std::string charset = p.Value("charset", 1023);
  if (std::string from = p.Value("from", 149); !from.empty()) Add(&form, "Sender", from);
  if (std::string smsc = p.Value("smsc", 99); !smsc.empty()) Add(&form, "SMSCRoute", smsc);

  uint32_t coding = 0;
  if (std::optional<std::string> v = p.Get("coding", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 2);
    if (!n) return "Invalid coding (0 for 7-bit, 1 for 8-bit, 2 for UCS-2): " + *v;
    coding = *n;
  }
  // The data coding scheme: its alphabet bits, and the class when given.
  uint8_t dcs = static_cast<uint8_t>(coding << 2);
  // A class sets bit 0x10 and puts the class in the two low bits. For example, coding 2 with
  // mclass 1 gives 0x10|0x08|1 = 0x19. Without mclass, coding 2 gives 0x08 and coding 0 gives 0,
  // which adds no "dcs" at all.
  if (std::optional<std::string> v = p.Get("mclass", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 3);
    if (!n) return "Invalid mclass (0 to 3): " + *v;
    dcs = static_cast<uint8_t>(0x10 | (coding << 2) | *n);
  }

  // The read limit is one character past the 280-digit maximum, so an overlong value stays
  // overlong instead of being cut to fit, and the check below refuses it.
  std::string udh = p.GetOctets("udh", 2 * kUdhMax + 1).value_or("");
  if (!udh.empty()) {
    udh = UdhHex(udh);
    if (udh.size() > 2 * kUdhMax) return "Invalid udh (more than 140 octets)";
  }
  std::string data;  // hex; "" when the text goes as text
  switch (coding) {
    case 0:
      if (!udh.empty()) {
        // Text behind a header is packed here, so text that happens to
        // look like hex digits is never taken for data.
        bool unicode = false;
        // dcs is passed by pointer, so the packing may change the coding scheme that is written
        // below.
        data =
            queue::TextBehindHeader(ConvertToUtf8(charset, std::move(text)), udh, &dcs, &unicode);
      }
      break;
    case 1:
      // The octets as given, trailing control octets included.
      data = HexEncode(p.GetOctets("text", kTextMax).value_or(""));
      break;
    default:
      // Coding 2 converts the text from its charset to UCS-2 and sends it as hex; for example,
      // "Hi" becomes "00480069".
      data = HexEncode(gsm::Utf8ToUcs2(ConvertToUtf8(charset, std::move(text))));
      break;
  }
  // Only 7-bit text without a header goes as "Text". Every other case sends the hex "Data" built
  // above.
  if (coding == 0 && udh.empty()) {
    Add(&form, "Text", text);  // converted from "charset" by the send path
    if (!charset.empty()) Add(&form, "charset", charset);
  } else {
    Add(&form, "Data", data);
  }
  if (!udh.empty()) Add(&form, "UDH", udh);
  // A dcs of zero is left out, so the send path's default applies; any other value goes as two hex
  // digits.
  if (dcs != 0) Add(&form, "dcs", HexOctet(dcs));

  if (std::optional<std::string> v = p.Get("validity", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 999999);
    if (!n || *n == 0) return "Invalid validity (minutes): " + *v;
    // For example, "30" becomes "30M". Zero was refused just above.
    Add(&form, "Validity", std::to_string(*n) + "M");
  }
  if (std::optional<std::string> v = p.Get("deferred", 20); v && !v->empty()) {
    std::optional<uint32_t> n = SmallNumber(*v, 999999);
    if (!n) return "Invalid deferred (minutes): " + *v;
    if (*n > 0) {
      // The delay becomes local wall-clock time to the minute, with seconds dropped. A deferred
      // value of 0 adds no "DelayUntil".
      LocalTime t = ToLocal(now + int64_t{*n} * 60);
      char when[32];
      snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
               t.minute);
      Add(&form, "DelayUntil", when);
    }
  }

  if (std::optional<std::string> v = p.Get("dlr-mask", 20); v && !v->empty()) {
    // The upper bound is the union of the five report bits, so any mix of them is accepted.
    std::optional<uint32_t> n = SmallNumber(*v, kAllReports);
    if (!n) return "Invalid dlr-mask (0 to 31): " + *v;
    out->extras.report_mask = static_cast<int>(*n);
  }
  out->extras.report_url = p.Value("dlr-url", 2048);
  if (!out->extras.report_url.empty()) {
    if (std::string failure = outbound::CallbackUrlFailure(out->extras.report_url);
        !failure.empty())
      return "Invalid dlr-url: " + failure;
    // Receipts are asked of the SMSC when the report URL wants what only
    // they tell; otherwise the gateway's default ("ReceiptRequested") holds.
    if ((out->extras.report_mask & kReceiptReports) != 0) Add(&form, "Receipt", "Yes");
  }
  return "";
}

unsigned HandleSendSms(WebRequest& r, const WebSettings& s) {
  std::string_view line = r.request.request_line();
  if (!StartsWithNoCase(line, "GET ") && !StartsWithNoCase(line, "POST ")) {
    SendText(r, "HTTP/1.0 405 Method Not Allowed", "Only GET and POST are accepted");
    return 0;
  }
  const Params& p = r.params();
  // The interface always needs an account: its credentials are parameters
  // of every request, and its callbacks are made on an application's behalf.
  Credentials given{p.Value("username", kCredentialMax), p.Value("password", kCredentialMax)};
  // Basic credentials are consulted only when both parameters are empty, and they are cut to the
  // same length as the parameters.
  if (given.user.empty() && given.password.empty()) {
    if (std::optional<BasicCredentials> basic = BasicAuthorization(r.request.headers())) {
      given.user = basic->user.substr(0, kCredentialMax);
      given.password = basic->password.substr(0, kCredentialMax);
    }
  }
  AuthPolicy policy{true, s.local_system_password, s.local_addresses};
  AuthOutcome outcome = Authenticate(given, r.peer, policy);
  if (!outcome.passed) {
    unsigned delay = 0;
    // Only a named login counts against the throttle, and its delay is returned to the caller to
    // apply before the answer.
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
  r.queue_entry = core::UserQueueFor(r.user);
  r.post = IsPost(line);
  SendSmsSubmission submission;
  // The account fields are already set at this point, so a bad parameter is answered with 400 only
  // after a successful login.
  if (std::string failure = TranslateSendSms(p, UnixNow(), &submission); !failure.empty()) {
    SendBadRequest(r, failure);
    return 0;
  }
  // Parses the translated form as a body with an empty request line, so the submit path reads it
  // exactly like a posted form.
  Params form(std::string_view(), submission.form);
  SendSmsAnswers answers;
  SubmitMessages(r, form, submission.extras, answers);
  return 0;
}

}  // namespace kel::http
