/*
 * Decodes the caller's hex user data header and summarizes its concatenation, port and other
 * elements. ScanUdh decodes the hex into header and checks that the UDHL octet matches the hex
 * length. It then walks the element list, handing each complete element to ScanElement. A later
 * element of the same kind overwrites the fields of an earlier one.
 */
#include "pdulink/udh_summary.h"

#include "charset/septets.h"

namespace kel::smpp {

namespace {

uint16_t U16(std::string_view b, size_t pos) {
  // Big-endian: the octets 0x12 and 0x34 give 0x1234.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[pos]) << 8 |
                               static_cast<uint8_t>(b[pos + 1]));
}

void ScanElement(uint8_t iei, std::string_view data, UdhSummary* s) {
  if (iei == 0x00 && data.size() >= 3) {
    s->reference = static_cast<uint8_t>(data[0]);
    s->total = static_cast<uint8_t>(data[1]);
    s->sequence = static_cast<uint8_t>(data[2]);
  } else if (iei == 0x08 && data.size() >= 4) {
    s->reference = U16(data, 0);
    s->total = static_cast<uint8_t>(data[2]);
    s->sequence = static_cast<uint8_t>(data[3]);
  } else if (iei == 0x05 && data.size() >= 4) {
    s->destination_port = U16(data, 0);
    s->originator_port = U16(data, 2);
  } else {
    s->other = true;
    // Kept whole, or not at all, within the rebuilt header's limit.
    if (!data.empty() && s->other_header.size() + 2 + data.size() < kMaxOtherHeaderOctets) {
      s->other_header.push_back(static_cast<char>(iei));
      s->other_header.push_back(static_cast<char>(data.size()));
      s->other_header.append(data);
    }
  }
}

}  // namespace

UdhSummary ScanUdh(std::string_view udh_hex) {
  UdhSummary s;
  kel::gsm::AppendHexDecoded(udh_hex, &s.header);
  if (udh_hex.size() <= 2 || s.header.empty()) return s;
  size_t udhl = static_cast<uint8_t>(s.header[0]);
  // UDHL 5 needs exactly 12 hex digits: two for the UDHL, ten for the elements.
  if (udh_hex.size() != 2 + 2 * udhl) return s;
  s.scanned = true;
  std::string_view body = std::string_view(s.header).substr(1);
  size_t pos = 0;
  while (pos + 2 <= body.size()) {
    uint8_t iei = static_cast<uint8_t>(body[pos]);
    size_t length = static_cast<uint8_t>(body[pos + 1]);
    // Elements before the over-long one are already recorded; the walk stops there.
    if (pos + 2 + length > body.size()) break;  // an element running past the header
    ScanElement(iei, body.substr(pos + 2, length), &s);
    pos += 2 + length;
  }
  if (!s.other_header.empty())
    s.other_header.insert(s.other_header.begin(), static_cast<char>(s.other_header.size()));
  return s;
}

}  // namespace kel::smpp
