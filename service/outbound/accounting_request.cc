/*
 * Builds the GET URLs sent to the accounting application and reads its answers. UrlBuilder starts
 * from the base URL and appends one escaped "&Name=value" per non-empty field. AddContent uses
 * ReportedContent to decide whether a message body goes as UTF-8 text or as its hex data. Answers
 * are read through AnswerValue, which takes the capped text after a key; PreAuthAnswer turns it
 * into an SMPP code and a rejection text, and RouteFromAnswer into a route name. No function keeps
 * state between calls.
 */
#include "service/outbound/accounting_request.h"

#include <cstdio>
#include <optional>

#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/text.h"

namespace kel::outbound {
namespace {

constexpr size_t kMaxValueChars = 16383;
constexpr size_t kMaxAnswerChars = 100;
// '%' is in the list, so a literal percent sign in a value cannot be read back as the start of an
// escape.
constexpr std::string_view kEscaped = " !\"#%&*+,;<>?\\";

// What a message's content is reported as.
struct Content {
  bool binary = false;  // "&Binary=1" and "&Data="; else "&Text="
  std::string value;
};

// Content that is not binary passes through as text. For binary content, `data` is hex text: GSM
// 7-bit data is unpacked and sent as UTF-8 text, and UCS-2 data is sent as text only when its hex
// decodes. Anything else falls through as Data, unchanged.
Content ReportedContent(bool binary, uint8_t dcs, std::string_view udh, std::string_view data) {
  if (!binary) return {false, std::string(data)};
  if (gsm::IsGsmDefaultCoding(dcs)) {
    std::string septets;
    // `udh` is hex, so half its length is the header's octet count; the fill phase derived from it
    // decides where the first septet starts after the header.
    gsm::UnpackSeptetsHex(data, gsm::FillPhase(udh.size() / 2), &septets);
    return {false, gsm::GsmToUtf8(septets)};
  }
  if (gsm::IsUcs2Coding(dcs)) {
    if (std::optional<std::string> octets = HexDecode(data))
      return {false, gsm::Ucs2ToUtf8(*octets)};
  }
  return {true, std::string(data)};
}

// Appends fields in call order, so the order of the Add calls below is the order of the parameters
// in the URL.
class UrlBuilder {
 public:
  UrlBuilder(std::string_view base, std::string_view head) : url_(base) {
    url_ += url_.find('?') == std::string::npos ? '?' : '&';
    url_ += head;
  }
  void Add(std::string_view name, std::string_view value) {
    // A field with an empty value is left out entirely. The cut happens before escaping, so an
    // escaped value can be up to three times kMaxValueChars long.
    if (value.empty()) return;
    url_ += '&';
    url_ += name;
    url_ += '=';
    url_ += EscapeAccountingValue(CutTo(value, kMaxValueChars));
  }
  void AddHex(std::string_view name, uint8_t value) {
    // A zero PID or DCS is left out. Otherwise it is written as two uppercase hex digits, e.g. 8
    // becomes "08"; the four-byte buffer holds them plus the terminator.
    if (value == 0) return;
    char text[4];
    snprintf(text, sizeof text, "%02X", value);
    Add(name, text);
  }
  void AddFlag(std::string_view name, bool on, std::string_view value) {
    if (on) Add(name, value);
  }
  // DCS is reported as received, even when the content was converted to text.
  void AddContent(const ContentView& content) {
    Content c = ReportedContent(content.binary, content.dcs, content.udh, content.data);
    AddFlag("Binary", c.binary, "1");
    AddHex("PID", content.pid);
    AddHex("DCS", content.dcs);
    Add("UDH", content.udh);
    Add(c.binary ? "Data" : "Text", c.value);
  }
  // Moves the URL out, so it is meant to be called once, as the last step.
  std::string Take() { return std::move(url_); }

 private:
  std::string url_;
};

// The value after `key` in an answer: at most 100 characters, ending at a
// control character, '<' or '>'.
std::string AnswerValue(std::string_view body, std::string_view key) {
  // Takes the first occurrence of `key` anywhere in the body, not only at the start of a line.
  size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = body.substr(at + key.size());
  size_t end = 0;
  // Ends at CR or LF as well, so "SMSCRoute=R1\r\nX" yields "R1".
  while (end < rest.size() && end < kMaxAnswerChars) {
    unsigned char c = static_cast<unsigned char>(rest[end]);
    if (c < 32 || c == '<' || c == '>') break;
    ++end;
  }
  return std::string(rest.substr(0, end));
}

// "SMPPErrorCode=" value: decimal digits, or hex after an 'x'; nullopt when
// there are no digits.
std::optional<int> ErrorCode(std::string_view value) {
  int base = 10;
  // An 'x' at position 0 or 1 switches to hex, so "x1F" and "0x1F" are both read as hex. In "12x"
  // the 'x' sits at position 2, so the value is read as decimal 12.
  if (size_t x = value.find_first_of("xX"); x != std::string_view::npos && x <= 1) {
    base = 16;
    value.remove_prefix(x + 1);
  }
  int64_t code = 0;
  size_t digits = 0;
  // At most nine digits are read, and the first non-digit ends the number. For example, "0x1F"
  // gives 1*16+15 = 31, and "45;" gives 45.
  for (; digits < value.size() && digits < 9; ++digits) {
    int d = base == 16                                       ? HexValue(value[digits])
            : (value[digits] >= '0' && value[digits] <= '9') ? value[digits] - '0'
                                                             : -1;
    if (d < 0) break;
    code = code * base + d;
  }
  // There are no digits for "" or "x", so the code cannot be read.
  if (digits == 0) return std::nullopt;
  return static_cast<int>(code);
}

}  // namespace

// Each byte is either kept or written as '%' followed by two uppercase hex digits. For example, "a
// b" becomes "a%20b", and byte 0xC3 becomes "%C3".
std::string EscapeAccountingValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c >= 127 || kEscaped.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string PreAuthUrl(std::string_view base, const core::AccountingPreAuth& q) {
  UrlBuilder b(base, "PreAuth=Yes&Type=" + EscapeAccountingValue(q.type));
  b.Add("From", q.account);
  std::string to;
  // All recipients go into one "To" value; Add then escapes each joining comma as "%2C".
  for (const std::string& r : q.recipients) to += (to.empty() ? "" : ",") + r;
  b.Add("To", to);
  // The count is left out when it is zero; Add alone would write "0", because that text is not
  // empty.
  if (q.message_count != 0) b.Add("MsgCount", std::to_string(q.message_count));
  b.Add("SubmitIP", q.submit_ip);
  b.Add("SMSCRoute", q.smsc_route);
  b.Add("Sender", q.sender);
  b.AddContent(q.content);
  b.AddFlag("ReceiptRequested", q.receipt_requested, "Yes");
  return b.Take();
}

std::string NotifyUrl(std::string_view base, const core::AccountingEvent& e) {
  UrlBuilder b(base, "Type=" + EscapeAccountingValue(e.type));
  b.Add("From", e.account);
  b.Add("To", e.recipient);
  b.Add("MessageID", e.message_id);
  b.Add("SubmitIP", e.submit_ip);
  b.Add("Sender", e.sender);
  b.AddContent(e.content);
  b.AddFlag("ReceiptRequested", e.receipt_requested, "Yes");
  b.Add("SMSCRoute", e.smsc_route);
  b.Add("SMSCMsgId", e.smsc_message_id);
  b.Add("SMSCReceiptMsgId", e.smsc_receipt_message_id);
  b.Add("SMSCReceiptMsgIdOrig", e.smsc_receipt_message_id_orig);
  b.Add("SMSCName", e.smsc_name);
  b.Add("Status", e.status);
  return b.Take();
}

// No answer gives kAccountingDenied. An answer with no "SMPPErrorCode=" gives 0, and
// "SMPPErrorCode=x45" gives 69. `*rejection` is written only when the result is non-zero; it holds
// the RejectMessage= text, or kDefaultRejection when that is absent.
int PreAuthAnswer(bool answered, std::string_view body, std::string* rejection) {
  int code = core::kAccountingDenied;
  if (answered) {
    code = 0;
    if (body.find("SMPPErrorCode=") != std::string_view::npos) {
      // A code that cannot be read is a refusal, never an approval.
      code = ErrorCode(AnswerValue(body, "SMPPErrorCode=")).value_or(core::kAccountingDenied);
    }
    // Deny refuses even when the error code read was 0.
    if (code == 0 && body.find("PreAuth=Deny") != std::string_view::npos)
      code = core::kAccountingDenied;
  }
  if (code != 0) {
    std::string text = AnswerValue(body, "RejectMessage=");
    *rejection = text.empty() ? std::string(kDefaultRejection) : text;
  }
  return code;
}

// A body without the key yields "". Otherwise the value ends at a control character or at 100
// characters, and trailing blanks and tabs are then removed.
std::string RouteFromAnswer(std::string_view body) {
  if (body.find("SMSCRoute=") == std::string_view::npos) return {};
  std::string route = AnswerValue(body, "SMSCRoute=");
  while (!route.empty() && (route.back() == ' ' || route.back() == '\t')) route.pop_back();
  return route;
}

}  // namespace kel::outbound
