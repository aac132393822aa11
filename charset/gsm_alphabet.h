// The GSM 03.38 default alphabet as data: the basic table, the extension
// table reached through the escape code, and the reverse map from Latin-1 /
// Windows-1252 code points (with accented letters folded to their base letter
// where the alphabet lacks them) and the Greek capitals and euro sign.
//
// These tables are the only copy in the tree; the SMPP library, the modem
// driver, the HTTP interface and the logs all convert through them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kel::gsm {

inline constexpr uint8_t kEscape = 0x1B;
// The septet written for a character that has no equivalent ("-").
inline constexpr uint8_t kSubstitute = 0x2D;
// Capacity every caller works with: septets per message text.
inline constexpr size_t kMaxSeptets = 4095;
// Code units per conversion between UTF-8 and the 8- and 16-bit sets.
inline constexpr size_t kMaxCodeUnits = 8192;

// Unicode code point of each basic code; the escape code maps to 0.
extern const std::array<uint16_t, 128> kBasicToUnicode;

// Unicode code point of the extension character after an escape, or 0 when
// the code has none (it then reads as kSubstitute).
uint16_t ExtensionToUnicode(uint8_t code);

// One character as septets: one code, or the escape and an extension code.
struct GsmChar {
  uint8_t count;
  uint8_t codes[2];
};

// Septets for a Unicode code point. Code points 0-255 are read as Latin-1
// with 0x80-0x9F standing for the Windows-1252 characters there.
GsmChar GsmCharForCodePoint(uint32_t code_point);

}  // namespace kel::gsm
