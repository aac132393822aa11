// What the inbound side reads from a user data header: the concatenation
// element (8-bit reference: identifier 0, 16-bit: identifier 8) and the
// 16-bit application port element (identifier 5).
//
// The header is hex text with its length octet first; at most 399 octets
// are read. An element counts only when it is long enough for its fields
// (0: more than 2 octets, 8: more than 3, 5: more than 1), and an element
// that runs past the header's end ends the walk. Pure; safe on any input.
#pragma once

#include <cstdint>
#include <string_view>

namespace kel::inbound {

struct UdhInfo {
  bool concatenated = false;
  uint32_t reference = 0;
  uint32_t count = 0;
  uint32_t number = 0;
  bool has_ports = false;
  uint16_t destination_port = 0;
  uint16_t source_port = 0;
  size_t header_octets = 0;  // the whole header, length octet included
};

UdhInfo ParseUdh(std::string_view udh_hex);

}  // namespace kel::inbound
