/*
 * Converts between Windows code page 1252 and Unicode: octets outside 0x80-0x9F equal their code
 * points, and that row goes through a 32-entry table. The string functions apply these
 * single-character mappings with the UTF-8 helpers, bounded by max_octets and kMaxCodeUnits.
 */
#include "charset/cp1252.h"

#include <array>

#include "charset/utf8.h"

namespace kel::gsm {

namespace {

// 0x80-0x9F; the unassigned octets keep their own value.
constexpr std::array<uint16_t, 32> kHighRow = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

}  // namespace

uint32_t Cp1252ToUnicode(uint8_t octet) {
  // e.g. 0x80 gives U+20AC, while 0x41 stays 0x41.
  if (octet >= 0x80 && octet < 0xA0) return kHighRow[octet - 0x80];
  return octet;
}

uint8_t UnicodeToCp1252(uint32_t cp) {
  if (cp < 0x100) return static_cast<uint8_t>(cp);
  // Larger code points are searched in the high row, e.g. U+20AC gives 0x80; any not found give
  // kCp1252Default.
  for (size_t i = 0; i < kHighRow.size(); ++i)
    if (kHighRow[i] == cp) return static_cast<uint8_t>(0x80 + i);
  return static_cast<uint8_t>(kCp1252Default);
}

std::string Utf8FromCp1252(std::string_view cp1252, size_t max_octets) {
  std::string out;
  out.reserve(cp1252.size() < max_octets ? cp1252.size() + cp1252.size() / 4 : max_octets);
  size_t n = cp1252.size() < kMaxCodeUnits ? cp1252.size() : kMaxCodeUnits;
  // Stops at the first NUL octet, or before a character whose UTF-8 form would pass max_octets, so
  // no character is split.
  for (size_t i = 0; i < n && cp1252[i] != '\0'; ++i) {
    uint32_t cp = Cp1252ToUnicode(static_cast<uint8_t>(cp1252[i]));
    if (out.size() + Utf8Length(cp) > max_octets) break;
    AppendUtf8(cp, &out);
  }
  return out;
}

std::string Utf8ToCp1252(std::string_view utf8, size_t max_octets) {
  std::string out;
  out.reserve(utf8.size() < max_octets ? utf8.size() : max_octets);
  Utf8Reader reader(utf8);
  uint32_t cp = 0;
  for (size_t units = 0; units < kMaxCodeUnits && out.size() < max_octets && reader.Next(&cp);
       ++units) {
    // A value of 0 marks text cut inside a sequence, shown as a substitute.
    out.push_back(cp == 0 ? static_cast<char>(kSubstitute)
                          : static_cast<char>(UnicodeToCp1252(cp)));
  }
  return out;
}

}  // namespace kel::gsm
