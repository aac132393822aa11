// What a submit needs to know about the caller's user data header (hex,
// UDHL first): concatenation, port addressing, and the other elements.
//
// The header is scanned only when its UDHL matches its length; otherwise it
// is sent as given and counts as carrying nothing (no TLV form, no WAP
// datagram). Elements:
//   0x00 (length >= 3): 8-bit concatenation reference, total, sequence
//   0x08 (length >= 4): 16-bit concatenation reference, total, sequence
//   0x05 (length >= 4): destination port, originator port (16 bits each)
//   anything else:      an "other" element; those with data are kept whole
//                       in a rebuilt header with its own UDHL (at most 125
//                       octets), for the forms that carry the rest as TLVs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::smpp {

inline constexpr size_t kMaxOtherHeaderOctets = 125;

struct UdhSummary {
  std::string header;  // the caller's header octets, as given (empty: none)
  bool scanned = false;
  bool other = false;        // an element other than concatenation and ports
  std::string other_header;  // UDHL + the kept other elements, or empty
  uint16_t reference = 0;
  uint8_t total = 0;
  uint8_t sequence = 0;
  uint16_t destination_port = 0;
  uint16_t originator_port = 0;

  bool HasPorts() const { return destination_port != 0 || originator_port != 0; }
  bool HasConcatenation() const { return total != 0 && sequence != 0; }
};

UdhSummary ScanUdh(std::string_view udh_hex);

}  // namespace kel::smpp
