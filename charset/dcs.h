// Classes of the data_coding (DCS) octet, shared by every encoder and
// decoder: which values carry default-alphabet text, which UCS-2, and the
// rest, which travel as octets (shown as hex).
#pragma once

#include <cstdint>

namespace kel::gsm {

// Default alphabet: 0x00-0x3F with charset bits 00 or 11 (11 is reserved and
// read as the default alphabet), the message-waiting groups 0xC0-0xDF, and
// 0xF0-0xFF with the 8-bit flag (0x04) clear.
constexpr bool IsGsmDefaultCoding(uint8_t dcs) {
  if ((dcs & 0xC0) == 0) return (dcs & 0x0C) == 0x00 || (dcs & 0x0C) == 0x0C;
  if (dcs >= 0xC0 && dcs <= 0xDF) return true;
  return dcs >= 0xF0 && (dcs & 0x04) == 0;
}

// UCS-2: 0x00-0x3F with charset bits 10, and the message-waiting group
// 0xE0-0xEF.
constexpr bool IsUcs2Coding(uint8_t dcs) {
  if ((dcs & 0xC0) == 0) return (dcs & 0x0C) == 0x08;
  return dcs >= 0xE0 && dcs <= 0xEF;
}

// The data_coding codes that messages carry inside the gateway, as sent:
// 16-19 (default alphabet with a message class) become 0xF0-0xF3 and 24-27
// (UCS-2 with a class) become plain UCS-2, 0x08.
constexpr uint8_t NormalizeOutboundDcs(uint8_t dcs) {
  if (dcs >= 16 && dcs <= 19) return static_cast<uint8_t>(0xF0 + (dcs - 16));
  if (dcs >= 24 && dcs <= 27) return 0x08;
  return dcs;
}

// Received data_coding as the gateway stores it: IA5 (1) is read as the
// default alphabet, 8-bit binary (2) as binary (4).
constexpr uint8_t NormalizeInboundDcs(uint8_t dcs) {
  if (dcs == 1) return 0;
  if (dcs == 2) return 4;
  return dcs;
}

}  // namespace kel::gsm
