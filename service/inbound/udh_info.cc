/*
 * Decodes a hex user data header and walks its information elements, each an identifier, a length
 * and a value. It records the last concatenation element (8- or 16-bit reference), the port
 * element and the header's length.
 */
#include "service/inbound/udh_info.h"

#include <algorithm>
#include <string>

#include "charset/septets.h"

namespace kel::inbound {

namespace {

constexpr size_t kMaxHeaderOctets = 399;

}  // namespace

UdhInfo ParseUdh(std::string_view udh_hex) {
  UdhInfo info;
  std::string octets;
  // Only the first 798 hex characters, 399 octets, are decoded.
  gsm::AppendHexDecoded(udh_hex.substr(0, 2 * kMaxHeaderOctets), &octets);
  if (octets.empty()) return info;
  const auto* o = reinterpret_cast<const unsigned char*>(octets.data());
  // The header spans the length octet plus the count it gives, but never past the decoded data;
  // for example, a length octet of 5 gives an end of 6.
  size_t end = std::min(octets.size(), size_t{1} + o[0]);
  info.header_octets = end;
  // Each step needs at least the identifier and length octets before `end`.
  for (size_t i = 1; i + 1 < end;) {
    uint8_t id = o[i], len = o[i + 1];
    const unsigned char* v = o + i + 2;
    if (i + 2 + len > end) break;
    if (id == 0x00 && len > 2) {
      // A later concatenation element replaces an earlier one, while the port fields found so far
      // are kept.
      info = {true, v[0], v[1], v[2], info.has_ports, info.destination_port, info.source_port, end};
    } else if (id == 0x08 && len > 3) {
      // The 16-bit reference is read big-endian from its first two octets.
      info = {true,
              static_cast<uint32_t>(v[0] << 8 | v[1]),
              v[2],
              v[3],
              info.has_ports,
              info.destination_port,
              info.source_port,
              end};
    } else if (id == 0x05 && len > 1) {
      info.has_ports = true;
      info.destination_port = static_cast<uint16_t>(v[0] << 8 | v[1]);
      // The source port is read only when the element holds four octets; otherwise it is 0.
      info.source_port = len > 3 ? static_cast<uint16_t>(v[2] << 8 | v[3]) : 0;
    }
    i += 2 + len;
  }
  return info;
}

}  // namespace kel::inbound
