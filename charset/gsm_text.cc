/*
 * Converts message text between UTF-8 and GSM strings that hold one septet per octet, all through
 * the shared alphabet tables. A table built once caches the septets of each ASCII character and
 * whether they read back as that same character. The encoder uses it for the leading ASCII run and
 * hands the rest to Utf8Reader. RoundTripsThroughGsm uses it to skip a full conversion for plain
 * text. GsmFromUtf8 and GsmToUtf8 only reserve space and call the Append forms.
 */
#include "charset/gsm_text.h"

#include <cstdint>
#include <string>

#include "charset/utf8.h"

namespace kel::gsm {

namespace {

// The septets of each ASCII character, and whether it reads back as itself.
struct AsciiTable {
  GsmChar septets[128];
  bool round_trips[128];
  AsciiTable() {
    for (uint32_t c = 0; c < 128; ++c) {
      septets[c] = GsmCharForCodePoint(c);
      std::string back;
      AppendGsmToUtf8(
          std::string_view(reinterpret_cast<const char*>(septets[c].codes), septets[c].count),
          &back);
      // Only a character that decodes to exactly its own single octet counts. An ASCII character
      // that encodes to kSubstitute or to another code reads back as something else and is marked
      // false.
      round_trips[c] = back.size() == 1 && back[0] == static_cast<char>(c);
    }
  }
};

const AsciiTable& Ascii() {
  // A function-local static is built on first use, and its initialization runs once even with
  // concurrent callers.
  static const AsciiTable table;
  return table;
}

}  // namespace

size_t AppendGsmFromUtf8(std::string_view utf8, std::string* out, size_t max_septets) {
  // A limit of 0 means the usual capacity, so callers can pass 0 instead of kMaxSeptets.
  if (max_septets == 0) max_septets = kMaxSeptets;
  size_t written = 0;
  // ASCII, the usual text, is looked up directly; the first other octet
  // hands the rest to the UTF-8 reader (a NUL ends the text either way).
  const AsciiTable& ascii = Ascii();
  size_t at = 0;
  for (; at < utf8.size() && written < max_septets; ++at) {
    unsigned char c = static_cast<unsigned char>(utf8[at]);
    if (c == 0) return written;
    if (c >= 0x80) break;
    const GsmChar& ch = ascii.septets[c];
    // A two-septet character with one septet left is not written at all. For example, with
    // max_septets 10 and 9 written, 9 + 2 > 10 ends the text, so an escape is never left without
    // its code.
    if (written + ch.count > max_septets) return written;
    out->append(reinterpret_cast<const char*>(ch.codes), ch.count);
    written += ch.count;
  }
  // Reached either because all the text was ASCII, or because a NUL or the limit returned early.
  // Otherwise `at` points at the first octet of 0x80 or above, and the reader starts there.
  if (at >= utf8.size()) return written;
  Utf8Reader reader(utf8.substr(at));
  uint32_t cp = 0;
  while (written < max_septets && reader.Next(&cp)) {
    GsmChar ch = GsmCharForCodePoint(cp);
    if (written + ch.count > max_septets) break;
    out->append(reinterpret_cast<const char*>(ch.codes), ch.count);
    written += ch.count;
  }
  return written;
}

bool RoundTripsThroughGsm(std::string_view utf8, size_t max_septets) {
  const AsciiTable& ascii = Ascii();
  size_t septets = 0;
  bool plain = true;
  for (char octet : utf8) {
    unsigned char c = static_cast<unsigned char>(octet);
    // A NUL fails the shortcut, because the converter stops at it and the text would not come back
    // whole.
    if (c == 0 || c >= 0x80 || !ascii.round_trips[c]) {
      plain = false;
      break;
    }
    septets += ascii.septets[c].count;
  }
  // The shortcut holds only if the septet count also fits the limit; a longer ASCII text would be
  // cut.
  if (plain && septets <= (max_septets == 0 ? kMaxSeptets : max_septets)) return true;
  // The slow path converts both ways and compares. Truncation, substitution or folding of an
  // accented letter makes the comparison false.
  return GsmToUtf8(GsmFromUtf8(utf8, max_septets)) == utf8;
}

std::string GsmFromUtf8(std::string_view utf8, size_t max_septets) {
  std::string out;
  // Reserving is a hint only; multi-septet characters may grow the string past it.
  out.reserve(utf8.size() < kMaxSeptets ? utf8.size() + 8 : kMaxSeptets + 1);
  AppendGsmFromUtf8(utf8, &out, max_septets);
  return out;
}

void AppendGsmToUtf8(std::string_view septets, std::string* out) {
  for (size_t i = 0; i < septets.size(); ++i) {
    uint8_t code = static_cast<uint8_t>(septets[i]);
    // Octets with the high bit set are not septets and produce nothing.
    if (code & 0x80) continue;
    if (code != kEscape) {
      AppendUtf8(kBasicToUnicode[code], out);
      continue;
    }
    // An escape as the very last octet has no code after it; it reads as "-" and ends the text.
    if (i + 1 >= septets.size()) {
      out->push_back(static_cast<char>(kSubstitute));
      break;
    }
    // The pre-increment consumes the extension code, so the loop does not read it again as a basic
    // code.
    uint16_t cp = ExtensionToUnicode(static_cast<uint8_t>(septets[++i]));
    if (cp == 0) {
      out->push_back(static_cast<char>(kSubstitute));
    } else {
      AppendUtf8(cp, out);
    }
  }
}

std::string GsmToUtf8(std::string_view septets) {
  std::string out;
  out.reserve(septets.size() + septets.size() / 2);
  AppendGsmToUtf8(septets, &out);
  return out;
}

}  // namespace kel::gsm
