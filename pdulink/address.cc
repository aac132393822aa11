/*
 * Derives the wire TON and NPI from the gateway's text addresses, with a configured value always
 * taking precedence over the derived one. The returned WireAddress::address is a view into the
 * caller's text, so that text must outlive it. It also formats received addresses and peer text
 * for message files.
 */
#include "pdulink/address.h"

#include <algorithm>

namespace kel::smpp {

namespace {

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view WithoutPlus(std::string_view text, bool* had_plus) {
  *had_plus = !text.empty() && text.front() == '+';
  return *had_plus ? text.substr(1) : text;
}

}  // namespace

WireAddress SourceAddress(std::string_view text, uint8_t configured_ton, uint8_t configured_npi,
                          size_t max_short_code_len) {
  bool plus = false;
  WireAddress out;
  out.address = WithoutPlus(text, &plus);
  // An empty address counts as all digits, so it becomes a short code: TON 3, NPI 0. For example,
  // "+4477" gives TON 1 and NPI 1, and "12345" with a limit of 6 gives TON 3 and NPI 0.
  bool alphanumeric = !AllDigits(out.address);
  bool short_code = !alphanumeric && !plus && out.address.size() <= max_short_code_len;
  if (configured_ton != kUnsetTonNpi) {
    out.ton = configured_ton;
  } else if (alphanumeric) {
    out.ton = kTonAlphanumeric;
  } else if (short_code) {
    out.ton = kTonNetworkSpecific;
  } else {
    out.ton = plus ? kTonInternational : kTonUnknown;
  }
  if (configured_npi != kUnsetTonNpi) {
    out.npi = configured_npi;
  } else {
    // NPI is derived independently of a configured TON, from the address alone.
    out.npi = (!out.address.empty() && !alphanumeric && !short_code) ? kNpiE164 : kNpiUnknown;
  }
  return out;
}

WireAddress DestinationAddress(std::string_view text, uint8_t configured_ton,
                               uint8_t configured_npi) {
  bool plus = false;
  WireAddress out;
  out.address = WithoutPlus(text, &plus);
  out.ton =
      configured_ton != kUnsetTonNpi ? configured_ton : (plus ? kTonInternational : kTonUnknown);
  out.npi = configured_npi != kUnsetTonNpi ? configured_npi : kNpiE164;
  return out;
}

std::string InboundAddress(std::string_view address, uint8_t ton) {
  // An empty address or one already starting with "+" is returned unchanged.
  if (ton == kTonInternational && !address.empty() && address.front() != '+')
    return std::string(1, '+').append(address);
  return std::string(address);
}

std::string PrintableText(std::string_view text, size_t max_chars) {
  // The text is cut to max_chars first. The unsigned cast keeps octets 0x80 and above, which may
  // be UTF-8, from being taken as control characters.
  std::string out(text.substr(0, std::min(text.size(), max_chars)));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

}  // namespace kel::smpp
