// Windows-1252 ("iso-8859-1" in the connection settings) to and from UTF-8.
//
// Windows-1252 is Latin-1 with printable characters in 0x80-0x9F; its five
// unassigned octets map to the C1 code points of the same value, so every
// octet survives a round trip. Characters Windows-1252 lacks become "?".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset/gsm_alphabet.h"

namespace kel::gsm {

inline constexpr char kCp1252Default = '?';

// Unicode code point of a Windows-1252 octet.
uint32_t Cp1252ToUnicode(uint8_t octet);
// Windows-1252 octet for a code point, or kCp1252Default.
uint8_t UnicodeToCp1252(uint32_t code_point);

// Windows-1252 text (ending at a NUL or the end of the view, at most
// kMaxCodeUnits octets) as UTF-8 of at most max_octets octets; a character
// that would not fit whole ends the text.
std::string Utf8FromCp1252(std::string_view cp1252, size_t max_octets = 2 * kMaxCodeUnits);

// UTF-8 text (read forgivingly, at most kMaxCodeUnits characters) as
// Windows-1252 of at most max_octets octets. Code points 0x80-0x9F, which is
// how stray Windows-1252 octets in the UTF-8 reach us, pass through as the
// same octet.
std::string Utf8ToCp1252(std::string_view utf8, size_t max_octets = kMaxCodeUnits);

}  // namespace kel::gsm
