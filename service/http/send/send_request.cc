/*
 * Turns the parameters of one submission into a SendRequest, and holds the checks run on its
 * sender, delay and continue link. ReadSendRequest first builds a Fields index, so each known
 * parameter is looked up only when the request named it. It then fills the record field by field,
 * applying SplitSender to the sender and ContinueUrl to the link. SenderFailure and
 * DelayUntilFailure are not called while reading; they judge values already in the record, so the
 * caller decides when to refuse.
 */
#include "service/http/send/send_request.h"

#include "charset/charset_names.h"
#include "platform/text.h"
#include "service/http/send/recipients.h"

namespace kel::http {
namespace {

// The length limit passed when reading Text and Data.
constexpr size_t kTextMax = 8191;
// The floor for the Phone limit: ReadSendRequest raises it to the request line plus body, so the
// limit is never below the request's own size.
constexpr size_t kPhoneMin = 8192;
constexpr size_t kAlphanumericSenderMax = 11;
constexpr std::string_view kDefaultContinue = "javascript:history.back()";

// The parameters a submission reads. A request names few of them: one pass
// over its names tells which are there, and only those are looked up.
enum Field : unsigned {
  kPhone,
  kPhoneNumber,
  kText,
  kData,
  kUdh,
  kPid,
  kDcs,
  kSender,
  kValidity,
  kServiceType,
  kBillingInfo,
  kSmscRoute,
  kReplyRequested,
  kReceipt,
  kReceiptRequested,
  kReceiptDelivered,
  kReceiptFailed,
  kReceiptIntransit,
  kReceiptMessageId,
  kInboundMessage,
  kInboundMsg,
  kLocalUser,
  kSourcePort,
  kDestPort,
  kDelayUntil,
  kCharset,
  kContinueUrl,
  kOtaSubmitViewXml,
  kFieldCount
};
constexpr std::string_view kFieldNames[kFieldCount] = {
    "Phone",
    "PhoneNumber",
    "Text",
    "Data",
    "UDH",
    "pid",
    "dcs",
    "Sender",
    "Validity",
    "ServiceType",
    "BillingInfo",
    "SMSCRoute",
    "ReplyRequested",
    "Receipt",
    "ReceiptRequested",
    "ReceiptDelivered",
    "ReceiptFailed",
    "ReceiptIntransit",
    "ReceiptMessageId",
    "InboundMessage",
    "InboundMsg",
    "LocalUser",
    "SourcePort",
    "DestPort",
    "DelayUntil",
    "charset",
    "ContinueURL",
    "OTA_SUBMIT_VIEWXML",
};
// Each field owns one bit of present_, so there can be at most 64 fields; there are 28 here.
static_assert(kFieldCount <= 64);

class Fields {
 public:
  explicit Fields(const Params& p) : p_(p) {
    // Names are matched without regard to case, so "text" and "TEXT" both mark kText; a name
    // matching no field sets no bit.
    p.AnyName([this](std::string_view name) {
      for (unsigned f = 0; f < kFieldCount; ++f)
        if (name.size() == kFieldNames[f].size() && EqualsNoCase(name, kFieldNames[f]))
          present_ |= uint64_t{1} << f;
      return false;  // every name is looked at
    });
  }
  std::optional<std::string> Get(Field f, size_t max_chars) const {
    // An absent field gives nullopt, which differs from a field present with an empty value.
    // ReadSendRequest relies on this for Receipt and InboundMessage, where a present but empty
    // value still takes precedence over the fallback.
    if (!(present_ >> f & 1)) return std::nullopt;
    return p_.Get(kFieldNames[f], max_chars);
  }
  std::string Value(Field f, size_t max_chars) const { return Get(f, max_chars).value_or(""); }
  uint8_t HexByte(Field f) const {
    // Only the low byte of the parsed number is kept: a value parsing to 0x1F5 gives 0xF5.
    return static_cast<uint8_t>(ParseLeadingHex(Value(f, 1023)) & 0xFF);
  }
  bool Flag(Field f) const { return ParseBool(Value(f, 1023)); }

 private:
  const Params& p_;
  uint64_t present_ = 0;
};

}  // namespace

queue::SendAfter ParseDelayUntil(std::string_view text) { return queue::ParseSendAfter(text); }

std::string DelayUntilFailure(std::string_view text) {
  if (text.empty()) return "";
  bool digit = false;
  for (char c : text) digit = digit || (c >= '0' && c <= '9');
  queue::SendAfter t = ParseDelayUntil(text);
  // A zero year means no delay and skips the range checks; otherwise month 1-12, day 1-31, hour
  // 0-23 and minute 0-59 are required. A value with no digit at all, such as "soon", is refused
  // even if it parses to a zero year.
  bool valid = digit && (t.year == 0 || (t.month >= 1 && t.month <= 12 && t.day >= 1 &&
                                         t.day <= 31 && t.hour <= 23 && t.minute <= 59));
  if (valid) return "";
  return "Invalid format for DelayUntil (year, month, day, hour and minute expected, such as "
         "2030-12-31 18:30): " +
         std::string(text);
}

std::string SenderFailure(std::string_view sender) {
  // A leading '+' is dropped before the digit test, so "+123" is numeric with 3 digits, while "+"
  // alone is alphanumeric with 1 character. An empty sender passes both limits.
  std::string_view digits = sender.substr(!sender.empty() && sender[0] == '+' ? 1 : 0);
  bool numeric = !digits.empty();
  for (char c : digits) numeric = numeric && c >= '0' && c <= '9';
  size_t chars = 0;  // UTF-8 characters
  // Counts only bytes that are not of the form 10xxxxxx, one per UTF-8 character, so "Café" counts
  // 4 though it is 5 bytes.
  for (char c : sender) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (numeric && digits.size() > kAddressDigitsMax)
    return "Invalid format for Sender: " + std::string(sender) + " has " +
           std::to_string(digits.size()) + " digits; a numeric sender has at most " +
           std::to_string(kAddressDigitsMax) + ".";
  if (!numeric && chars > kAlphanumericSenderMax)
    return "Invalid format for Sender: " + std::string(sender) + " has " + std::to_string(chars) +
           " characters; an alphanumeric sender has at most " +
           std::to_string(kAlphanumericSenderMax) + ".";
  return "";
}

void SplitSender(std::string* sender, uint16_t* port) {
  size_t colon = sender->rfind(':');
  if (colon == std::string::npos) return;
  *port = static_cast<uint16_t>(ParseLeadingUInt(std::string_view(*sender).substr(colon + 1)));
  std::string number;
  for (size_t i = 0; i < colon; ++i) {
    char c = (*sender)[i];
    if ((c >= '0' && c <= '9') || (c == '+' && i == 0)) number.push_back(c);
  }
  *sender = number;
}

std::string ContinueUrl(std::string_view value) {
  // Browsers ignore control characters and blanks inside a scheme
  // ("java\tscript:"), so they go before the scheme is judged.
  std::string url;
  for (char c : value)
    if (static_cast<unsigned char>(c) > 32 && c != 0x7F) url.push_back(c);
  if (url.empty()) return std::string(kDefaultContinue);
  size_t colon = url.find(':');
  size_t scheme_end = url.find_first_of("/?#");
  // A colon ends a scheme only when it comes before any '/', '?' or '#' and is not the first
  // character.
  bool has_scheme = colon != std::string::npos && colon < scheme_end && colon > 0;
  if (has_scheme) {
    std::string_view scheme = std::string_view(url).substr(0, colon);
    bool port = colon + 1 < url.size() && url[colon + 1] >= '0' && url[colon + 1] <= '9';
    if (EqualsNoCase(scheme, "http") || EqualsNoCase(scheme, "https")) {
      // An http or https scheme must be followed directly by "//"; "http:/x" gives the default.
      return url.find("://") == colon ? url : std::string(kDefaultContinue);
    }
    if (!port) return std::string(kDefaultContinue);  // javascript:, data:, ftp: ...
  }
  return "http://" + url;  // "host/path" or "host:8080/path"
}

std::string ConvertToUtf8(std::string_view charset, std::string text) {
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return text;
  std::optional<std::string> utf8 = gsm::ToUtf8(charset, text);
  return utf8 ? *utf8 : text;
}

std::string TextInUtf8(const SendRequest& q) {
  return q.data_given ? q.text : ConvertToUtf8(q.charset, q.text);
}

SendRequest ReadSendRequest(const Params& p, bool default_receipt) {
  SendRequest r;
  Fields f(p);
  size_t phone_max = std::max(kPhoneMin, p.request_line().size() + p.body().size());
  r.phone = f.Get(kPhone, phone_max).value_or("");
  if (r.phone.empty()) r.phone = f.Value(kPhoneNumber, phone_max);
  r.text = f.Value(kText, kTextMax);
  // Data is read only when Text is empty, and it marks the request as binary with hex data as its
  // text.
  if (r.text.empty()) {
    r.text = f.Value(kData, kTextMax);
    if (!r.text.empty()) r.binary = r.data_given = true;
  }
  r.udh = f.Value(kUdh, 499);
  // Any UDH makes the message binary, even when Text is given.
  if (!r.udh.empty()) r.binary = true;
  r.pid = f.HexByte(kPid);
  r.dcs = f.HexByte(kDcs);
  r.sender = f.Value(kSender, 149);
  SplitSender(&r.sender, &r.source_port);
  r.validity = f.Value(kValidity, 49);
  r.service_type = f.Value(kServiceType, 99);
  r.billing_info = f.Value(kBillingInfo, 99);
  r.smsc_route = f.Value(kSmscRoute, 99);
  r.reply_requested = f.Flag(kReplyRequested);
  // Receipt takes precedence over ReceiptRequested; the configured default applies only when
  // neither is present.
  if (auto v = f.Get(kReceipt, 1023)) {
    r.receipt_requested = ParseBool(*v);
  } else if (auto w = f.Get(kReceiptRequested, 1023)) {
    r.receipt_requested = ParseBool(*w);
  } else {
    r.receipt_requested = default_receipt;
  }
  r.receipt_delivered = f.Flag(kReceiptDelivered);
  r.receipt_failed = f.Flag(kReceiptFailed);
  r.receipt_intransit = f.Flag(kReceiptIntransit);
  r.receipt_message_id = f.Value(kReceiptMessageId, 99);
  if (auto v = f.Get(kInboundMessage, 1023)) {
    r.inbound = ParseBool(*v);
  } else {
    r.inbound = f.Flag(kInboundMsg);
  }
  r.local_user = f.Value(kLocalUser, 99);
  // SourcePort replaces the port taken from Sender only when it parses to a nonzero number.
  if (uint32_t port = ParseLeadingUInt(f.Value(kSourcePort, 1023)))
    r.source_port = static_cast<uint16_t>(port);
  r.dest_port = static_cast<uint16_t>(ParseLeadingUInt(f.Value(kDestPort, 1023)));
  r.delay_text = f.Value(kDelayUntil, 1023);
  r.delay_until = ParseDelayUntil(r.delay_text);
  r.charset = f.Value(kCharset, 1023);
  // Every SMPPOption_ parameter is joined as a "name=value" pair, separated by "; ", and the
  // result is then cut to 499.
  p.NamesWithPrefix("SMPPOption_", [&](std::string_view name) {
    std::string pair = std::string(name) + "=" + p.Value(name, 1023);
    if (!r.smpp_options.empty()) r.smpp_options += "; ";
    r.smpp_options += pair;
  });
  r.smpp_options = std::string(CutTo(r.smpp_options, 499));
  r.continue_url = ContinueUrl(f.Value(kContinueUrl, 1023));
  // Only the presence of OTA_SUBMIT_VIEWXML matters; its value is not kept.
  r.ota_view_xml = f.Get(kOtaSubmitViewXml, 0).has_value();
  return r;
}

}  // namespace kel::http
