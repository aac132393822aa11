// Addresses between the gateway's text form ("+4477..." for international
// numbers, letters for alphanumeric senders) and the wire's address, TON and
// NPI octets.
//
// When a connection leaves TON or NPI unset (kUnsetTonNpi) the library picks
// them from the address itself:
//   source TON: 5 alphanumeric (not all digits); 3 network specific for a
//     short code (digits, no "+", at most max_short_code_len long); 1
//     international when it began with "+"; else 0.
//   source NPI: 1 (E.164) for a non-empty number that is neither
//     alphanumeric nor a short code; else 0.
//   destination TON: 1 when it began with "+", else 0; destination NPI: 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::smpp {

inline constexpr uint8_t kUnsetTonNpi = 255;
inline constexpr uint8_t kTonUnknown = 0;
inline constexpr uint8_t kTonInternational = 1;
inline constexpr uint8_t kTonNetworkSpecific = 3;
inline constexpr uint8_t kTonAlphanumeric = 5;
inline constexpr uint8_t kNpiUnknown = 0;
inline constexpr uint8_t kNpiE164 = 1;

struct WireAddress {
  std::string_view address;  // the text without a leading "+"
  uint8_t ton = 0;
  uint8_t npi = 0;
};

WireAddress SourceAddress(std::string_view text, uint8_t configured_ton, uint8_t configured_npi,
                          size_t max_short_code_len);
WireAddress DestinationAddress(std::string_view text, uint8_t configured_ton,
                               uint8_t configured_npi);

// A received address as the gateway shows it: "+" in front when the TON is
// international (the NPI is not looked at).
std::string InboundAddress(std::string_view address, uint8_t ton);

// Text from a peer that goes into message files as one value (an address, a
// message id): cut at max_chars, control characters become blanks.
std::string PrintableText(std::string_view text, size_t max_chars = std::string_view::npos);

}  // namespace kel::smpp
