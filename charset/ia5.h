// IA5 (ITU-T T.50, the international reference version: US-ASCII).
//
// Accented Latin letters fold to their base letter; any other character
// outside 7-bit ASCII becomes "-", as in the GSM direction.
#pragma once

#include <string>
#include <string_view>

#include "charset/gsm_alphabet.h"

namespace kel::gsm {

// UTF-8 (read forgivingly) to IA5, at most max_octets octets.
std::string Utf8ToIa5(std::string_view utf8, size_t max_octets = kMaxCodeUnits);
// IA5 octets to UTF-8: the eighth bit is not part of IA5, octets with it set
// read as "-". A NUL ends the text.
std::string Ia5ToUtf8(std::string_view ia5);

}  // namespace kel::gsm
