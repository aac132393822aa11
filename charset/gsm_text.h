// Message text between UTF-8 and GSM default-alphabet septets.
//
// A septet string holds one GSM code (0-127) per octet, an extension
// character as the escape code followed by its extension code. Characters
// the alphabet lacks become "-" and accented letters outside it fall back to
// their base letter ("À" is sent as "A"). Neither direction fails; over-long
// text is cut at the caller's maximum.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "charset/gsm_alphabet.h"

namespace kel::gsm {

// Appends the septets of `utf8` to *out, at most max_septets of them (0 means
// the usual capacity, kMaxSeptets). An escape pair is never split: when only
// one septet is left it is not written. Returns the number appended.
size_t AppendGsmFromUtf8(std::string_view utf8, std::string* out, size_t max_septets = kMaxSeptets);
std::string GsmFromUtf8(std::string_view utf8, size_t max_septets = kMaxSeptets);

// Appends the UTF-8 text of a septet string to *out. Octets with the high bit
// set are skipped; an escape followed by a code without an extension
// character, or as the very last septet, reads as "-".
void AppendGsmToUtf8(std::string_view septets, std::string* out);
std::string GsmToUtf8(std::string_view septets);

// GsmToUtf8(GsmFromUtf8(utf8, max_septets)) == utf8: the text goes as septets
// without loss. Plain ASCII text is judged without converting it.
bool RoundTripsThroughGsm(std::string_view utf8, size_t max_septets = kMaxSeptets);

}  // namespace kel::gsm
