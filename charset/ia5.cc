/*
 * Converts between UTF-8 and 7-bit IA5. Encoding maps each code point to ASCII as itself, to a
 * base letter for U+00C0-U+00FF, or otherwise to kSubstitute. Decoding copies octets up to a NUL.
 */
#include "charset/ia5.h"

#include <cstdint>

#include "charset/utf8.h"

namespace kel::gsm {

namespace {

// Base letters of U+00C0-U+00FF; '-' where there is none (x, division).
constexpr char kLatin1Base[] =
    "AAAAAAACEEEEIIII"
    "DNOOOOO-OUUUUYTs"
    "aaaaaaaceeeeiiii"
    "dnooooo-ouuuuyty";

char Ia5ForCodePoint(uint32_t cp) {
  // Code point 0, which the reader yields for a cut sequence, falls through to kSubstitute.
  if (cp > 0 && cp < 0x80) return static_cast<char>(cp);
  // Index is cp - 0xC0; for example, U+00E9 gives index 0x29, the tenth letter of the third row,
  // "e".
  if (cp >= 0xC0 && cp <= 0xFF) return kLatin1Base[cp - 0xC0];
  return static_cast<char>(kSubstitute);
}

}  // namespace

std::string Utf8ToIa5(std::string_view utf8, size_t max_octets) {
  std::string out;
  out.reserve(utf8.size() < max_octets ? utf8.size() : max_octets);
  Utf8Reader reader(utf8);
  uint32_t cp = 0;
  while (out.size() < max_octets && reader.Next(&cp)) out.push_back(Ia5ForCodePoint(cp));
  return out;
}

std::string Ia5ToUtf8(std::string_view ia5) {
  std::string out;
  out.reserve(ia5.size());
  for (char c : ia5) {
    if (c == '\0') break;
    out.push_back((static_cast<uint8_t>(c) & 0x80) ? static_cast<char>(kSubstitute) : c);
  }
  return out;
}

}  // namespace kel::gsm
