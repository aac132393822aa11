/*
 * Converts UTF-8 to big-endian UTF-16 units and back. Code points above 0xFFFF are split into a
 * surrogate pair on the way out and joined again on the way in. Anything that cannot be a
 * character becomes U+FFFD.
 */
#include "charset/ucs2.h"

#include <cstdint>

#include "charset/utf8.h"

namespace kel::gsm {

namespace {

void AppendUnit(uint32_t unit, std::string* out) {
  out->push_back(static_cast<char>(unit >> 8));
  out->push_back(static_cast<char>(unit & 0xFF));
}

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string Utf8ToUcs2(std::string_view utf8, size_t max_units) {
  std::string out;
  out.reserve(2 * (utf8.size() < max_units ? utf8.size() : max_units));
  Utf8Reader reader(utf8);
  uint32_t cp = 0;
  size_t units = 0;
  while (units < max_units && reader.Next(&cp)) {
    // The reader yields 0 for a sequence cut by the end or a NUL; it is written as "-".
    if (cp == 0) cp = kSubstitute;
    // The forgiving reader can decode a three-octet sequence to a surrogate value, which would
    // otherwise be written as a lone unit.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementChar;  // not a character
    if (cp < 0x10000) {
      AppendUnit(cp, &out);
      ++units;
      continue;
    }
    // A pair needs two units; with max_units 10 and 9 already written, it is dropped and the text
    // ends.
    if (units + 2 > max_units) break;
    // Worked example: U+1F600 minus 0x10000 is 0xF600. The high unit is 0xD800 | 0x3D = 0xD83D and
    // the low unit is 0xDC00 | 0x200 = 0xDE00.
    cp -= 0x10000;
    AppendUnit(0xD800 | (cp >> 10), &out);
    AppendUnit(0xDC00 | (cp & 0x3FF), &out);
    units += 2;
  }
  return out;
}

std::string Ucs2ToUtf8(std::string_view octets) {
  std::string out;
  out.reserve(octets.size() + octets.size() / 2);
  const auto* s = reinterpret_cast<const uint8_t*>(octets.data());
  // Integer division drops an odd last octet.
  size_t units = octets.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = uint32_t{s[2 * i]} << 8 | s[2 * i + 1];
    if (IsHighSurrogate(u) && i + 1 < units) {
      uint32_t next = uint32_t{s[2 * i + 2]} << 8 | s[2 * i + 3];
      if (IsLowSurrogate(next)) {
        // This is the inverse of the split in Utf8ToUcs2: 0xD83D, 0xDE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    // A high surrogate without a following low one, or a low one on its own, becomes U+FFFD.
    AppendUtf8((IsHighSurrogate(u) || IsLowSurrogate(u)) ? kReplacementChar : u, &out);
  }
  return out;
}

}  // namespace kel::gsm
