/*
 * Builds an MMS m-notification-ind and pushes it to the request's recipients over WAP push.
 * HandleMmsNotification fills an MmsNotification from the request parameters, and
 * MmsNotificationPdu encodes its fields in a fixed order using the long-integer, uintvar and
 * string encoders below. The result is wrapped in a WSP push PDU for the MMS user agent and passed
 * to PushToRequestRecipients. An empty notification is passed on as an empty payload rather than
 * wrapped.
 */
#include "service/http/send/mms_notification_family.h"

#include <random>

#include "platform/text.h"
#include "service/http/send/send_request.h"
#include "service/http/send/wap_push_family.h"
#include "service/http/send/wap_url_family.h"
#include "service/wbxml/wsp_push.h"

namespace kel::http {
namespace {

// MMS encapsulation header codes and values.
constexpr char kMessageType = '\x8C', kNotificationInd = '\x82';
constexpr char kTransactionId = '\x98', kMmsVersion = '\x8D', kVersion10 = '\x90';
constexpr char kSubject = '\x96', kMessageClass = '\x8A', kPersonal = '\x80';
constexpr char kMessageSize = '\x8E', kExpiry = '\x88', kRelativeToken = '\x81';
constexpr char kContentLocation = '\x83';
constexpr char kUtf8Charset = '\xEA';  // MIBenum 106 as a short integer
constexpr uint32_t kMmsUserAgent = 4;  // x-wap-application:mms.ua
// The longest MMSURL value read from the request.
constexpr size_t kValueMax = 1024;

// A long integer: the octet count, then the value's octets, high first.
std::string LongInteger(uint64_t value) {
  std::string octets;
  do {
    octets.insert(octets.begin(), static_cast<char>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  return static_cast<char>(octets.size()) + octets;
}

// A WSP uintvar: seven bits an octet, high first, the continuation bit set
// on all but the last.
std::string Uintvar(uint32_t value) {
  std::string out(1, static_cast<char>(value & 0x7F));
  for (value >>= 7; value != 0; value >>= 7)
    out.insert(out.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  return out;
}

// A text value ends at its NUL, so none may be inside it.
std::string TextString(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\0') out.push_back(c);
  // A first octet of 0x80 or above gets the 7F quote in front so that it is not read as a header
  // code.
  if (!out.empty() && static_cast<unsigned char>(out[0]) >= 0x80) out.insert(out.begin(), '\x7F');
  out.push_back('\0');
  return out;
}

// An encoded string: plain text when ASCII, else value-length + UTF-8.
std::string EncodedString(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string body = TextString(text);
  if (ascii) return body;
  body.insert(body.begin(), kUtf8Charset);
  if (body.size() <= 30) return static_cast<char>(body.size()) + body;
  return std::string(1, '\x1F') + Uintvar(static_cast<uint32_t>(body.size())) + body;
}

std::string RandomTransactionText() {
  // One generator per thread, seeded once, giving 16 upper-case hex digits per call.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char text[17];
  snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(random()));
  return text;
}

uint64_t NumberOr(const Params& p, std::string_view name, uint64_t def) {
  std::string v = p.Value(name, 20);
  std::string_view digits = TrimBlanks(v);
  // A blank or missing value gives the default.
  if (digits.empty()) return def;
  return ParseLeadingUInt(digits);
}

}  // namespace

std::string MmsNotificationPdu(const MmsNotification& n) {
  // Without a content location, only the raw header block can be sent, and only when it starts
  // with the message-type code and the notification value.
  if (n.content_location.empty()) {
    bool notification = n.extra_headers.size() >= 2 && n.extra_headers[0] == kMessageType &&
                        n.extra_headers[1] == kNotificationInd;
    return notification ? n.extra_headers : std::string();
  }
  std::string pdu{kMessageType, kNotificationInd, kTransactionId};
  pdu += TextString(n.transaction_id);
  pdu += {kMmsVersion, kVersion10};
  if (!n.subject.empty()) pdu += kSubject + EncodedString(n.subject);
  pdu += {kMessageClass, kPersonal, kMessageSize};
  pdu += LongInteger(n.message_size);
  // The expiry is a value length, then the relative token and a long integer: 7 days is 604800,
  // which gives 88 05 81 03 09 3A 80.
  std::string expiry = kRelativeToken + LongInteger(n.expiry_seconds);
  pdu += kExpiry + std::string(1, static_cast<char>(expiry.size())) + expiry;
  pdu += n.extra_headers;
  pdu += kContentLocation + TextString(n.content_location);
  return pdu;
}

void HandleMmsNotification(WebRequest& r) {
  const Params& p = r.params();
  SendRequest q = ReadSendRequest(p, false);
  MmsNotification n;
  std::string url = p.Value("MMSURL", kValueMax);
  if (!TrimBlanks(url).empty()) n.content_location = CompleteUrl(TrimBlanks(url));
  n.subject = TextInUtf8(q);
  n.message_size = NumberOr(p, "MMSMessageSize", 0);
  n.expiry_seconds = NumberOr(p, "MMSExpiry", n.expiry_seconds);
  n.transaction_id = p.Value("MMSTransactionID", 40);
  if (n.transaction_id.empty()) n.transaction_id = RandomTransactionText();
  std::string pdu;
  // When the hex cannot be decoded, no PDU is built and an empty payload goes to the push step.
  std::optional<std::string> extra = HexDecode(TrimBlanks(p.Value("MMSNotificationHeaders", 4000)));
  if (extra) {
    n.extra_headers = std::move(*extra);
    pdu = MmsNotificationPdu(n);
  }
  wbxml::PushHeaders h;
  h.content_type = "application/vnd.wap.mms-message";
  h.application_id = kMmsUserAgent;
  ApplyInitiatorAndFlag(p, &h);
  PushDelivery how;
  how.log_kind = "WAPPush";
  how.max_datagram = 8000;
  PushToRequestRecipients(
      r, pdu.empty() ? std::string() : wbxml::PushPdu(RandomTransactionId(), h, pdu), how);
}

}  // namespace kel::http
