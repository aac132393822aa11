/*
 * Converts between the client's text and the hex forms that UCP fields carry. ISO 8859-1 octets
 * become IRA hex, alphanumeric originators become a semi-octet count plus packed GSM septets, and
 * XSer items become type-length-value hex. The decoders check each declared length against the
 * text present and return nullopt instead of reading past it.
 */
#include "bridges/emiwire/text_fields.h"

#include <cstdio>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/utf8.h"
#include "platform/text.h"

namespace kel::emi {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<uint8_t> HexOctet(std::string_view two) {
  if (two.size() != 2) return std::nullopt;
  int high = HexValue(two[0]), low = HexValue(two[1]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<uint8_t>(high * 16 + low);
}

std::string Upper(std::string_view hex) {
  std::string out(hex);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<std::string> Latin1FromUtf8(std::string_view utf8) {
  std::string out;
  gsm::Utf8Reader reader(utf8);
  uint32_t cp = 0;
  while (reader.Next(&cp)) {
    // NUL is refused because Utf8FromLatin1 stops at the first zero octet. C1 controls 0x80-0x9F
    // and anything above 0xFF are refused too, and any one of them refuses the whole text.
    if (cp > 0xFF || (cp >= 0x80 && cp < 0xA0) || cp == 0) return std::nullopt;
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

std::string IraHex(std::string_view octets) { return HexEncode(octets); }

std::optional<std::string> IraOctets(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    std::optional<uint8_t> octet = HexOctet(hex.substr(i, 2));
    if (!octet) return std::nullopt;
    out.push_back(static_cast<char>(*octet));
  }
  return out;
}

std::string Utf8FromLatin1(std::string_view octets) {
  std::string out;
  for (char c : octets) {
    uint8_t u = static_cast<uint8_t>(c);
    // Reading stops at a zero octet, which drops everything after it.
    if (u == 0) break;
    // Control characters would break the one-line fields the gateway writes.
    gsm::AppendUtf8(u < 0x20 && u != '\r' && u != '\n' ? ' ' : u, &out);
  }
  return out;
}

bool IsAddressDigits(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string EncodeAlphaAddress(std::string_view utf8) {
  std::string septets = gsm::GsmFromUtf8(utf8, kMaxAlphaSender);
  std::string packed;
  gsm::PackSeptetsHex(septets, 0, &packed);
  // The count is the packed bits rounded up to 4-bit units: 11 septets give (77 + 3) / 4 = 20,
  // written "14".
  size_t semi_octets = (septets.size() * 7 + 3) / 4;
  char length[20];
  snprintf(length, sizeof length, "%02zX", semi_octets);
  return length + packed;
}

std::optional<std::string> DecodeAlphaAddress(std::string_view field) {
  if (field.size() < 2) return std::nullopt;
  std::optional<uint8_t> semi_octets = HexOctet(field.substr(0, 2));
  std::optional<std::string> packed = IraOctets(field.substr(2));
  // n semi-octets need (n + 1) / 2 packed octets to be present; 20 semi-octets need 10.
  if (!semi_octets || !packed || (size_t{*semi_octets} + 1) / 2 > packed->size())
    return std::nullopt;
  // Septets are recovered by truncation: 20 semi-octets are 80 bits, and 80 / 7 = 11 septets.
  size_t septets = *semi_octets * 4 / 7;
  std::string unpacked;
  gsm::UnpackSeptets(*packed, 0, &unpacked, septets);
  std::string name = gsm::GsmToUtf8(unpacked);
  for (char& c : name)
    if (static_cast<uint8_t>(c) < 0x20) c = ' ';
  return name;
}

std::string EncodeXSer(std::string_view udh_hex, std::optional<uint8_t> dcs) {
  std::string out;
  char item[40];
  if (!udh_hex.empty()) {
    // The length is the octet count of the hex given, so 12 hex digits give length 06.
    snprintf(item, sizeof item, "%02X%02zX", kXSerUdh, udh_hex.size() / 2);
    out += item + Upper(udh_hex);
  }
  if (dcs) {
    // A DCS item is always one octet long: DCS 0xF5 becomes "0201F5".
    snprintf(item, sizeof item, "%02X01%02X", kXSerDcs, *dcs);
    out += item;
  }
  return out;
}

std::optional<XSerItems> DecodeXSer(std::string_view field) {
  XSerItems items;
  size_t pos = 0;
  while (pos < field.size()) {
    if (pos + 4 > field.size()) return std::nullopt;
    std::optional<uint8_t> type = HexOctet(field.substr(pos, 2));
    std::optional<uint8_t> length = HexOctet(field.substr(pos + 2, 2));
    // The declared length is checked against what remains before any data is taken.
    if (!type || !length || pos + 4 + 2 * size_t{*length} > field.size()) return std::nullopt;
    std::string_view data = field.substr(pos + 4, 2 * size_t{*length});
    // The data of every item must be valid hex, even for a type that is then skipped.
    if (!IraOctets(data)) return std::nullopt;
    if (*type == kXSerUdh) items.udh_hex = Upper(data);
    // A DCS item whose length is not 1 is skipped, not rejected.
    if (*type == kXSerDcs && *length == 1) items.dcs = HexOctet(data);
    pos += 4 + data.size();
  }
  return items;
}

}  // namespace kel::emi
