// The CIMD2 spelling of default-alphabet text (parameter 033 "User data").
//
// Each GSM septet travels as one character: the printable ASCII characters
// that have the same place in both sets as themselves, '@' and '$' as
// themselves, and every other septet as '_' and two marking characters
// ("_a\"" for a-umlaut, "_XX" for the escape that starts an extension
// character, "_gd" for capital delta, ...). The table is declared once in
// text.cc and read in both directions.
//
// Reading is forgiving: a plain octet reads as the Latin-1 character it is
// (so '[' from a peer that sends ASCII stays '['), and a '_' that starts no
// known spelling reads as the underscore.
#pragma once

#include <string>
#include <string_view>

namespace kel::cimd {

std::string SeptetsToCimd(std::string_view septets);
std::string CimdToSeptets(std::string_view text);

// UTF-8 text to and from the CIMD spelling, through the GSM alphabet
// (characters it lacks become '-').
std::string Utf8ToCimd(std::string_view utf8);
std::string CimdToUtf8(std::string_view text);

// Hex digits of a value, upper case, an odd last digit dropped; anything
// else is left out, so a value can go on into a frame or a file line.
std::string CleanHex(std::string_view hex);

}  // namespace kel::cimd
