/*
 * Builds the request an HTTP SMSC connection sends and judges the answer. FillTemplate replaces
 * each @@Name@@ in a configured template with a field of HttpFields, most of them percent-encoded
 * by HttpSmscEncode. HttpContentOf decides whether binary content goes out as text and whether it
 * carries the WEMT teleservice. UdhPortAddress reads the ports from a UDH, and CdmaWapPdu builds
 * numbered CDMA WAP request PDUs. JudgeHttpAnswer turns status and body into success with an SMSC
 * id or an error, and MessageKeyValue reads one key of a message's [SMS] section.
 */
#include "service/connections/http_request.h"

#include <algorithm>
#include <cstdio>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/text.h"

namespace kel::connections {
namespace {

bool Unreserved(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // Bytes outside letters, digits and this list, including space, '&', '+', '%' and bytes above
  // 0x7F, become %XX.
  return std::string_view("$'()-./:=@[]^_`{|}~\x7F").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string Hex(unsigned value, const char* format) {
  char buf[16];
  snprintf(buf, sizeof buf, format, value);
  return buf;
}

// The value of one placeholder name (without the "@@"); nullopt when the
// name is not one of ours.
std::optional<std::string> Value(std::string_view name, const HttpFields& f) {
  auto is = [&](std::string_view n) { return EqualsNoCase(name, n); };
  // The UDH is hex text with two characters per octet, so "050003A10201" gives 6.
  size_t udh_octets = f.udh.size() / 2;
  if (is("UserName")) return HttpSmscEncode(f.user_name);
  if (is("Password")) return HttpSmscEncode(f.password);
  if (is("PhoneNumber")) return HttpSmscEncode(f.phone_number);
  if (is("Sender")) return HttpSmscEncode(f.sender);
  // Extra fields are tried after the four names above and before the rest, so an extra key named
  // like Text replaces the message data.
  for (const auto& [key, value] : f.extra)
    if (is(key)) return HttpSmscEncode(value);
  if (is("CDMAWAPPDU")) return HttpSmscEncode(f.cdma_pdu);
  if (is("CDMAWAPMMTS")) return HttpSmscEncode(f.cdma_mmts);
  if (is("Text") || is("Data")) return HttpSmscEncode(f.data);
  if (is("UDH")) return HttpSmscEncode(f.udh);
  if (is("UDHLendecimal")) return std::to_string(udh_octets);
  if (is("UDHLen")) return Hex(static_cast<unsigned>(udh_octets), "%02X");
  if (is("PID")) return Hex(f.pid, "%X");
  if (is("DCS")) return Hex(f.dcs, "%X");
  if (is("PIDdecimal")) return std::to_string(f.pid);
  if (is("DCSdecimal")) return std::to_string(f.dcs);
  // With no port the value is empty yet known, so the placeholder is removed rather than kept.
  if (is("UDHDestPort")) return f.dest_port ? Hex(*f.dest_port, "%04X") : "";
  if (is("UDHDestPortDecimal")) return f.dest_port ? std::to_string(*f.dest_port) : "";
  if (is("UDHBin")) return PercentPairs(f.udh);
  // Both branches give hex, since binary content already holds its data as hex text.
  if (is("DataBin")) return PercentPairs(f.binary ? f.data : HexEncode(f.data));
  if (is("ServiceType")) return HttpSmscEncode(f.service_type);
  if (is("ReceiptRequested")) return std::string(f.receipt_requested ? "Yes" : "No");
  if (is("SubmitUser")) return HttpSmscEncode(f.submit_user);
  if (is("SubmitPassword")) return std::string();
  if (is("MessageID")) return HttpSmscEncode(f.message_id);
  if (is("Teleservice")) return HttpSmscEncode(f.teleservice);
  return std::nullopt;
}

}  // namespace

std::string HttpSmscEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (Unreserved(c))
      out += ch;
    else
      out += Hex(c, "%%%02X");
  }
  return out;
}

std::string PercentPairs(std::string_view hex) {
  std::string out;
  // Example: "0A1" gives "%0A%10"; an odd last digit is padded with '0'.
  for (size_t i = 0; i < hex.size(); i += 2) {
    out += '%';
    out += hex[i];
    out += i + 1 < hex.size() ? hex[i + 1] : '0';
  }
  return out;
}

std::string FillTemplate(std::string_view tmpl, const HttpFields& f) {
  std::string out;
  size_t from = 0;
  while (from < tmpl.size()) {
    size_t open = tmpl.find("@@", from);
    size_t close = open == std::string_view::npos ? open : tmpl.find("@@", open + 2);
    // A "@@" with no partner ends the search, and the rest is copied unchanged.
    if (close == std::string_view::npos) break;
    // Example: "n=@@PhoneNumber@@&x=@@Foo@@" gives the encoded number, then "&x=@@Foo@@"
    // unchanged. Foo is unknown, so its first "@@" is kept, and the search resumes at its second
    // "@@", which has no partner.
    std::optional<std::string> value = Value(tmpl.substr(open + 2, close - open - 2), f);
    if (!value) {  // not a placeholder: keep the first "@@" and look on
      out.append(tmpl.substr(from, open + 2 - from));
      from = open + 2;
      continue;
    }
    out.append(tmpl.substr(from, open - from)).append(*value);
    from = close + 2;
  }
  out.append(tmpl.substr(std::min(from, tmpl.size())));
  return out;
}

std::optional<std::string> MessageKeyValue(std::string_view text, std::string_view name) {
  constexpr size_t kMaxValue = 4095;
  bool in_message = false;
  std::optional<std::string> found;
  // Only the first [SMS] section is read, because the next header after it stops the scan. Leading
  // blanks and control characters are skipped, keys match without case, and values are cut to 4095
  // characters.
  for (std::string_view line : Split(text, "\r\n")) {
    size_t start = 0;
    while (start < line.size() && static_cast<unsigned char>(line[start]) <= ' ') ++start;
    line = line.substr(start);
    if (!line.empty() && line.front() == '[') {
      if (in_message) break;
      in_message = StartsWithNoCase(line, "[SMS]");
      continue;
    }
    size_t eq = line.find('=');
    if (in_message && eq != std::string_view::npos && EqualsNoCase(line.substr(0, eq), name))
      found = std::string(CutTo(line.substr(eq + 1), kMaxValue));  // a later line overrides
  }
  return found;
}

bool TemplateUses(std::string_view tmpl, std::string_view placeholder) {
  return FindNoCase(tmpl, placeholder) != std::string_view::npos;
}

// The first octet is the header length, and elements follow as id, length, data. Example: 06 05 04
// 12 34 56 78 gives ports 0x1234 and 0x5678 from element 05.
std::optional<UdhPorts> UdhPortAddress(std::string_view udh_hex) {
  std::optional<std::string> udh = HexDecode(udh_hex);
  if (!udh || udh->empty()) return std::nullopt;
  auto octet = [&](size_t i) { return static_cast<uint8_t>((*udh)[i]); };
  size_t end = std::min<size_t>(udh->size(), 1 + octet(0));
  for (size_t i = 1; i + 1 < end;) {
    uint8_t id = octet(i);
    uint8_t len = octet(i + 1);
    // An element running past the header length ends the search without ports.
    if (i + 2 + len > end) break;
    if (id == 0x05 && len >= 4)
      return UdhPorts{static_cast<uint16_t>((octet(i + 2) << 8) | octet(i + 3)),
                      static_cast<uint16_t>((octet(i + 4) << 8) | octet(i + 5))};
    i += 2 + len;
  }
  return std::nullopt;
}

namespace {

constexpr uint32_t kMinCdmaSizeLimit = 8;
// Octets of the request PDU before the data: "00", count, index, and on the
// first request the two ports.
constexpr uint32_t kCdmaHeader = 3;
constexpr uint32_t kCdmaFirstHeader = 7;

}  // namespace

uint32_t CdmaRequestCount(size_t data_octets, uint32_t size_limit) {
  // Limits below 8 are raised to 8 so the room left after the header stays positive.
  size_t limit = std::max(size_limit, kMinCdmaSizeLimit);
  return static_cast<uint32_t>(std::max<size_t>(1, (data_octets + limit) / (limit - kCdmaHeader)));
}

std::string CdmaWapPdu(std::string_view data_hex, UdhPorts ports, uint32_t size_limit,
                       uint32_t count, uint32_t index) {
  size_t limit = std::max(size_limit, kMinCdmaSizeLimit);
  size_t first = limit - kCdmaFirstHeader;
  size_t later = limit - kCdmaHeader;
  // Request 0 carries limit-7 data octets after its ports, and each later request carries limit-3.
  // With limit 20, request 0 takes octets 0-12, request 1 takes octets 13-29, and request 2 starts
  // at 30.
  size_t from = index == 0 ? 0 : first + (index - 1) * later;
  size_t octets = index == 0 ? first : later;
  std::string pdu = "00" + Hex(count, "%02X") + Hex(index, "%02X");
  if (index == 0) pdu += Hex(ports.source, "%04X") + Hex(ports.destination, "%04X");
  // A request starting past the data gets only its header, and substr shortens the last one.
  if (from * 2 < data_hex.size()) pdu.append(data_hex.substr(from * 2, octets * 2));
  return pdu;
}

namespace {

bool Gsm7Bit(uint8_t dcs) {
  // 7-bit means the general coding group (top two bits clear) with alphabet bits 00, or group F
  // with bit 2 clear; Ucs2 takes alphabet bits 10, or group E.
  return ((dcs & 0xC0) == 0 && (dcs & 0x0C) == 0) || ((dcs & 0xF0) == 0xF0 && (dcs & 0x04) == 0);
}
bool Ucs2(uint8_t dcs) {
  return ((dcs & 0xC0) == 0 && (dcs & 0x0C) == 0x08) || (dcs & 0xF0) == 0xE0;
}

struct UdhSummary {
  bool concatenated = false;
  bool ported = false;
  bool other = false;
};

// Elements are classed by id: 0x00 and 0x08 are concatenation, 0x04 and 0x05 are ports, and any
// other id counts as other.
UdhSummary Summarise(std::string_view udh_hex) {
  UdhSummary u;
  std::optional<std::string> udh = HexDecode(udh_hex);
  if (!udh || udh->empty()) return u;
  size_t end = std::min<size_t>(udh->size(), 1 + static_cast<uint8_t>((*udh)[0]));
  for (size_t i = 1; i + 1 < end;) {
    uint8_t id = static_cast<uint8_t>((*udh)[i]);
    if (id == 0x00 || id == 0x08)
      u.concatenated = true;
    else if (id == 0x04 || id == 0x05)
      u.ported = true;
    else
      u.other = true;
    i += 2 + static_cast<uint8_t>((*udh)[i + 1]);
  }
  return u;
}

// The septets after the UDH as UTF-8; a final '@' that only fills the last
// octet is dropped.
std::string SeptetsAsText(std::string_view data_hex, size_t udh_octets) {
  unsigned fill = gsm::FillPhase(udh_octets);
  std::string septets;
  gsm::UnpackSeptetsHex(data_hex, fill, &septets);
  // Example: 7 octets with no fill bits give 56 bits, eight septets, so a zero eighth septet is
  // dropped; 8 octets give 64 bits, and a last zero septet is kept.
  size_t bits = data_hex.size() / 2 * 8 - gsm::FillBits(fill);
  if (bits % 7 == 0 && !septets.empty() && septets.back() == 0) septets.pop_back();
  return gsm::GsmToUtf8(septets);
}

}  // namespace

HttpContent HttpContentOf(bool binary, uint8_t dcs, std::string_view udh_hex, std::string_view data,
                          bool long_text_as_text, bool unicode_as_text,
                          std::string_view binary_template) {
  HttpContent c;
  c.binary = binary;
  c.data = std::string(data);
  // 7-bit content becomes text only with long_text_as_text. UCS2 becomes text only with
  // unicode_as_text and either no UDH or long_text_as_text.
  if (binary && long_text_as_text && Gsm7Bit(dcs)) {
    c.binary = false;
    c.data = SeptetsAsText(data, udh_hex.size() / 2);
  } else if (binary && unicode_as_text && Ucs2(dcs) && (udh_hex.empty() || long_text_as_text)) {
    c.binary = false;
    // Hex that fails to decode gives empty text.
    c.data = gsm::Ucs2ToUtf8(HexDecode(data).value_or(""));
  }
  UdhSummary u = Summarise(udh_hex);
  // WEMT needs no port element, plus either an element other than concatenation or ports, or
  // concatenation with a binary template that uses @@Teleservice@@.
  if (!u.ported &&
      (u.other || (u.concatenated && TemplateUses(binary_template, "@@Teleservice@@"))))
    c.teleservice = "WEMT";
  return c;
}

namespace {

bool HoldsAny(std::string_view body, const std::vector<std::string>& texts) {
  for (const std::string& t : texts)
    if (FindNoCase(body, t) != std::string_view::npos) return true;
  return false;
}

// The id after the prefix: blanks skipped, then characters from '!' upward
// except '<' and '>' (149 at most), without trailing '.', ',' and ';'.
std::string MessageIdAfter(std::string_view body, std::string_view prefix) {
  // Example: prefix "ID:" and body "OK ID: 12ab;\r\n" give "12ab". The blank is skipped, '\r'
  // stops the id, and the ';' is trimmed.
  if (prefix.empty()) return "";
  size_t at = FindNoCase(body, prefix);
  if (at == std::string_view::npos) return "";
  size_t i = at + prefix.size();
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t')) ++i;
  std::string id;
  for (; i < body.size() && id.size() < 149; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < '!' || c == '<' || c == '>') break;
    id += body[i];
  }
  while (!id.empty() && (id.back() == '.' || id.back() == ',' || id.back() == ';')) id.pop_back();
  return id;
}

}  // namespace

HttpVerdict JudgeHttpAnswer(int status, std::string_view body, const ResponseTexts& texts,
                            std::string_view id_prefix) {
  HttpVerdict v;
  // Status comes before the body: 401, 403 and any other non-2xx give errors not marked permanent.
  // A 2xx body holding any failure text, matched without case, is permanent, as is one holding
  // none of the configured success texts. With no success texts, a 2xx without failure text counts
  // as sent.
  if (status == 401) {
    v.error = "HTTPSMSC:  Invalid user name or password";
  } else if (status == 403) {
    v.error =
        "HTTPSMSC:  Connection denied.  Possible invalid user name or password, or connection "
        "not allowed from this IP address.";
  } else if (status < 200 || status > 299) {
    v.error = "HTTPSMSC:  Connection failed, HTTP status code = " + std::to_string(status) + ".";
  } else if (HoldsAny(body, texts.failure)) {
    v.error = "HTTPSMSC:  Failure Response from SMSC";
    v.permanent = true;
  } else if (!texts.success.empty() && !HoldsAny(body, texts.success)) {
    v.error = "HTTPSMSC:  SMSC Response indicates Failure";
    v.permanent = true;
  } else {
    v.sent = true;
    v.smsc_id = MessageIdAfter(body, id_prefix);
  }
  return v;
}

}  // namespace kel::connections
