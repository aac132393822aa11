/*
 * Converts GSM septet strings to and from their CIMD2 text spelling, using one table for both
 * directions. Writing masks each octet to seven bits and emits the septet's table spelling if it
 * has one, '@' for septet 0x00, '$' for 0x02, or else the septet as its own character. Reading
 * looks for a '_' that begins a known three-character spelling. Any other octet goes through the
 * GSM alphabet's mapping for that code point. The UTF-8 conversions are these two functions
 * wrapped around the GSM alphabet library.
 */
#include "bridges/cdwire/text.h"

#include <cstdint>

#include "charset/gsm_alphabet.h"
#include "charset/gsm_text.h"

namespace kel::cimd {
namespace {

// A septet and the three-character text that stands for it.
struct Spelling {
  uint8_t septet;
  const char* text;
};

// Septets that do not travel as themselves.
constexpr Spelling kSpellings[] = {
    {0x01, "_L-"},  {0x03, "_Y-"},  {0x04, "_e`"}, {0x05, "_e'"},  {0x06, "_u`"}, {0x07, "_i`"},
    {0x08, "_o`"},  {0x09, "_C,"},  {0x0B, "_O/"}, {0x0C, "_o/"},  {0x0E, "_A*"}, {0x0F, "_a*"},
    {0x10, "_gd"},  {0x11, "_--"},  {0x12, "_gf"}, {0x13, "_gg"},  {0x14, "_gl"}, {0x15, "_go"},
    {0x16, "_gp"},  {0x17, "_gi"},  {0x18, "_gs"}, {0x19, "_gt"},  {0x1A, "_gx"}, {0x1B, "_XX"},
    {0x1C, "_AE"},  {0x1D, "_ae"},  {0x1E, "_ss"}, {0x1F, "_E'"},  {0x24, "_ox"}, {0x40, "_!!"},
    {0x5B, "_A\""}, {0x5C, "_O\""}, {0x5D, "_N~"}, {0x5E, "_U\""}, {0x5F, "_so"}, {0x60, "_??"},
    {0x7B, "_a\""}, {0x7C, "_o\""}, {0x7D, "_n~"}, {0x7E, "_n\""}, {0x7F, "_a`"},
};

// Spellings some peers send for the same septets.
constexpr Spelling kAlternatives[] = {{0x00, "_Oa"}, {0x7E, "_u\""}, {0x22, "_qq"}};

// Looks only at kSpellings, so the alternative spellings are accepted when reading but never
// written.
const char* SpellingOf(uint8_t septet) {
  for (const Spelling& s : kSpellings)
    if (s.septet == septet) return s.text;
  return nullptr;
}

// The septet a three-character spelling stands for, or -1.
int SeptetOf(std::string_view three) {
  // Primary spellings are tried first. Septet 0x7E has one text in each table, and both read back
  // as 0x7E.
  for (const Spelling& s : kSpellings)
    if (three == s.text) return s.septet;
  for (const Spelling& s : kAlternatives)
    if (three == s.text) return s.septet;
  return -1;
}

}  // namespace

// One output character per input octet, except table septets, which take three; reserve() covers
// only the one-character case.
std::string SeptetsToCimd(std::string_view septets) {
  std::string out;
  out.reserve(septets.size());
  for (char c : septets) {
    // An octet with its high bit set is treated as its low seven bits.
    auto septet = static_cast<uint8_t>(c & 0x7F);
    if (const char* spelled = SpellingOf(septet)) {
      out += spelled;
    } else if (septet == 0x00) {
      out += '@';
    } else if (septet == 0x02) {
      out += '$';
    } else {
      out += static_cast<char>(septet);  // LF, CR and the shared ASCII characters
    }
  }
  return out;
}

std::string CimdToSeptets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound keeps substr from running short: a '_' in one of the last two places is never
    // tried as a spelling and falls through to the per-octet path.
    if (text[i] == '_' && i + 3 <= text.size()) {
      int septet = SeptetOf(text.substr(i, 3));
      if (septet >= 0) {
        out += static_cast<char>(septet);
        // Together with the loop's ++i, this moves past all three characters of the spelling.
        i += 2;
        continue;
      }
    }
    // g.count codes are appended, so one input octet can give more than one septet.
    gsm::GsmChar g = gsm::GsmCharForCodePoint(static_cast<uint8_t>(text[i]));
    out.append(reinterpret_cast<const char*>(g.codes), g.count);
  }
  return out;
}

// Example: "0a1g2" keeps '0', 'A', '1', '2' and drops 'g', giving "0A12"; "abc" becomes "ABC", and
// its odd last digit is dropped to give "AB".
std::string CleanHex(std::string_view hex) {
  std::string out;
  for (char c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) out += c;
  }
  if (out.size() % 2) out.pop_back();
  return out;
}

std::string Utf8ToCimd(std::string_view utf8) { return SeptetsToCimd(gsm::GsmFromUtf8(utf8)); }

std::string CimdToUtf8(std::string_view text) { return gsm::GsmToUtf8(CimdToSeptets(text)); }

}  // namespace kel::cimd
