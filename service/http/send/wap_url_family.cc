/*
 * Builds WAP push documents straight from send-interface parameters. ReadWapUrlDocument collects
 * and cleans the values, and ServiceLoading or ServiceIndication encodes them as binary WBXML
 * using the fixed token tables below. WapUrlPdu then wraps that body with push headers in a WSP
 * Push PDU. HandleWapUrl chains these steps, takes the initiator URI and push flag from
 * ApplyInitiatorAndFlag, and hands the finished PDU to PushToRequestRecipients, which does the
 * delivery and the result page.
 */
#include "service/http/send/wap_url_family.h"

#include <ctime>

#include "platform/text.h"
#include "service/core/settings.h"
#include "service/http/send/send_request.h"
#include "service/http/send/wap_push_family.h"
#include "service/wbxml/wsp_push.h"

namespace kel::http {
namespace {

// Every parameter of this family is read with at most this many characters.
constexpr size_t kValueMax = 1023;
constexpr size_t kDateDigitsMax = 14;  // year to second

// A prefix of the address and the attribute-start token that stands for it.
struct HrefToken {
  std::string_view prefix;
  char token;
};
// Longest prefixes first; the last row (no prefix) always matches.
constexpr HrefToken kSlHref[] = {{"http://www.", 0x0A},
                                 {"http://", 0x09},
                                 {"https://www.", 0x0C},
                                 {"https://", 0x0B},
                                 {"", 0x08}};
// Same row order and empty catch-all row as kSlHref, but with the indication's token values.
constexpr HrefToken kSiHref[] = {{"http://www.", 0x0D},
                                 {"http://", 0x0C},
                                 {"https://www.", 0x0F},
                                 {"https://", 0x0E},
                                 {"", 0x0B}};

struct ValueToken {
  std::string_view value;
  char token;
};
constexpr ValueToken kSlActions[] = {
    {"execute-low", 0x05}, {"execute-high", 0x06}, {"cache", 0x07}};
constexpr ValueToken kSiActions[] = {{"signal-none", 0x05},
                                     {"signal-low", 0x06},
                                     {"signal-medium", 0x07},
                                     {"signal-high", 0x08},
                                     {"delete", 0x09}};

constexpr char kEnd = 0x01;
constexpr char kStrI = 0x03;
constexpr char kOpaque = static_cast<char>(0xC3);

template <size_t N>
void AppendHref(std::string_view url, const HrefToken (&table)[N], std::string* out) {
  for (const HrefToken& h : table) {
    if (!StartsWithNoCase(url, h.prefix)) continue;
    out->push_back(h.token);
    out->push_back(kStrI);
    out->append(url.substr(h.prefix.size()));
    out->push_back('\0');
    return;
  }
}

// The match ignores case. An empty or unknown action writes nothing, so the attribute is simply
// absent from the document.
template <size_t N>
void AppendAction(std::string_view action, const ValueToken (&table)[N], std::string* out) {
  for (const ValueToken& v : table)
    if (EqualsNoCase(action, v.value)) out->push_back(v.token);
}

// Writes the attribute, the opaque marker, a one-octet length and the packed date. The length
// always fits in one octet because DateOctets yields at most 7 octets. An empty text writes
// nothing at all.
void AppendDate(char attribute, std::string_view text, std::string* out) {
  if (text.empty()) return;
  std::string octets = DateOctets(text);
  out->push_back(attribute);
  out->push_back(kOpaque);
  out->push_back(static_cast<char>(octets.size()));
  out->append(octets);
}

// Strings inside the document end at a NUL: one in a value would end it early.
std::string WithoutNul(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\0') out.push_back(c);
  return out;
}

}  // namespace

std::string CompleteUrl(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  return "http://" + std::string(url);
}

// Worked example: "12-34-5" keeps the digits "12345" and packs them as 0x12, 0x34, 0x50. "1200"
// packs as 0x12, 0x00, and the trailing zero octet is then dropped, leaving 0x12. Digits past the
// 14th are ignored.
std::string DateOctets(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9' && digits.size() < kDateDigitsMax) digits.push_back(c);
  std::string octets;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int high = digits[i] - '0';
    int low = i + 1 < digits.size() ? digits[i + 1] - '0' : 0;
    octets.push_back(static_cast<char>(high << 4 | low));
  }
  while (!octets.empty() && octets.back() == '\0') octets.pop_back();
  return octets;
}

WapUrlDocument ReadWapUrlDocument(const Params& p, std::string_view text) {
  WapUrlDocument d;
  // NULs are stripped after the URL is completed, because AppendHref writes it as a NUL-ended
  // inline string.
  d.url = WithoutNul(CompleteUrl(p.Value("WAPURL", kValueMax)));
  // Any non-empty WAPSL value selects service loading, even "0".
  d.service_loading = !p.Value("WAPSL", kValueMax).empty();
  d.sl_action = p.Value("WAPSLACTION", kValueMax);
  d.si_id = WithoutNul(p.Value("WAPSIID", kValueMax));
  d.si_action = p.Value("WAPSIACTION", kValueMax);
  d.si_expires = p.Value("WAPSIEXPIRES", kValueMax);
  d.si_created = p.Value("WAPSICREATED", kValueMax);
  d.text = WithoutNul(text);
  return d;
}

std::string ServiceLoading(const WapUrlDocument& d) {
  std::string out("\x02\x06\x6A\x00\x85", 5);  // version 1.2, SL 1.0, UTF-8, no strings; sl
  AppendHref(d.url, kSlHref, &out);
  AppendAction(d.sl_action, kSlActions, &out);
  out.push_back(kEnd);
  return out;
}

std::string ServiceIndication(const WapUrlDocument& d) {
  // Version 1.2, SI 1.0, UTF-8, no strings; si with content; indication
  // with attributes and content.
  std::string out("\x02\x05\x6A\x00\x45\xC6", 6);
  AppendHref(d.url, kSiHref, &out);
  // The si-id attribute is written only when given, as an inline NUL-ended string; WithoutNul has
  // already removed any NUL inside it.
  if (!d.si_id.empty()) {
    out.append({'\x11', kStrI});
    out.append(d.si_id);
    out.push_back('\0');
  }
  AppendAction(d.si_action, kSiActions, &out);
  AppendDate(0x10, d.si_expires, &out);
  AppendDate(0x0A, d.si_created, &out);
  // Ends the attribute list, then opens the inline content text, which the three octets appended
  // after the text terminate.
  out.append({kEnd, kStrI});
  out.append(d.text);
  out.append({'\0', kEnd, kEnd});
  return out;
}

std::string WapUrlPdu(const WapUrlDocument& d, uint8_t transaction_id, std::optional<uint32_t> date,
                      std::string_view initiator_uri, std::optional<uint8_t> push_flag) {
  wbxml::PushHeaders h;
  if (d.service_loading) {
    h.content_type = "application/vnd.wap.slc";
  } else {
    h.content_type = "application/vnd.wap.sic";
    // The charset header is added only for an indication that carries text, as the header file
    // describes.
    if (!d.text.empty()) h.charset = "utf-8";
  }
  h.date = date;
  h.initiator_uri = initiator_uri;
  h.push_flag = push_flag;
  return wbxml::PushPdu(transaction_id, h,
                        d.service_loading ? ServiceLoading(d) : ServiceIndication(d));
}

void HandleWapUrl(WebRequest& r) {
  const Params& p = r.params();
  SendRequest q = ReadSendRequest(p, false);
  WapUrlDocument d = ReadWapUrlDocument(p, TextInUtf8(q));
  wbxml::PushHeaders h;
  ApplyInitiatorAndFlag(p, &h);
  std::optional<uint32_t> date;
  // The Date header carries the current Unix time, and only when WAPPushIncludeDate is on.
  if (core::MainBool("WAPPushIncludeDate", false)) date = static_cast<uint32_t>(time(nullptr));
  PushDelivery how;
  how.log_kind = "WAPPush";
  how.max_datagram = 8000;
  PushToRequestRecipients(
      r, WapUrlPdu(d, RandomTransactionId(), date, h.initiator_uri, h.push_flag), how);
}

}  // namespace kel::http
