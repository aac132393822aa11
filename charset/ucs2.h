// UCS-2 message bodies (big-endian 16-bit units) to and from UTF-8.
//
// Handsets read these bodies as UTF-16, so characters beyond the 16-bit
// range are written as surrogate pairs; on reading, a pair becomes one
// character and a lone surrogate becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

#include "charset/gsm_alphabet.h"

namespace kel::gsm {

// UTF-8 (read forgivingly; a cut sequence reads as "-") to big-endian units,
// at most max_units of them; a surrogate pair is never split.
std::string Utf8ToUcs2(std::string_view utf8, size_t max_units = kMaxCodeUnits);
// Big-endian units to UTF-8; an odd last octet is ignored.
std::string Ucs2ToUtf8(std::string_view octets);

}  // namespace kel::gsm
