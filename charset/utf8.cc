/*
 * Reads and writes UTF-8 forgivingly. Next decodes one sequence per call from the length its lead
 * octet implies, keeping only the payload bits and never checking continuation octets. AppendUtf8
 * writes the standard one- to four-octet forms, and Utf8Length matches them octet for octet, so
 * callers can size output beforehand.
 */
#include "charset/utf8.h"

namespace kel::gsm {

namespace {

// Octets a lead octet starts (1 for ASCII and stray continuation octets).
size_t SequenceLength(uint8_t lead) {
  // Octets 0x80-0xBF are treated as length 1, so case 1 returns the octet itself as the code
  // point.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

uint32_t LongSequenceValue(const uint8_t* s, size_t len) {
  if (len != 4) return kReplacementChar;  // five and six octets are not Unicode
  uint32_t v = (uint32_t{s[0]} & 0x07) << 18 | (uint32_t{s[1]} & 0x3F) << 12 |
               (uint32_t{s[2]} & 0x3F) << 6 | (uint32_t{s[3]} & 0x3F);
  // Values below 0x10000 (overlong forms) and above 0x10FFFF are replaced, so a four-octet
  // sequence never yields a BMP character.
  return (v < 0x10000 || v > 0x10FFFF) ? kReplacementChar : v;
}

}  // namespace

bool Utf8Reader::Next(uint32_t* code_point) {
  // ended_ makes the call after a cut sequence return false, so the reader yields exactly one 0
  // and then ends.
  if (ended_ || pos_ >= text_.size() || text_[pos_] == '\0') return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text_.data()) + pos_;
  size_t len = SequenceLength(s[0]);
  for (size_t i = 1; i < len; ++i) {
    // The bounds test comes first so that s[i] is never read past the end of the view.
    if (pos_ + i >= text_.size() || s[i] == 0) {
      // Cut inside a sequence: one 0 (shown as a substitute), then the end.
      ended_ = true;
      *code_point = 0;
      return true;
    }
  }
  pos_ += len;
  switch (len) {
    case 1:
      *code_point = s[0];
      break;
    case 2:
      *code_point = ((uint32_t{s[0]} << 6) & 0x7FF) | (s[1] & 0x3F);
      break;
    case 3:
      *code_point =
          ((uint32_t{s[0]} << 12) | ((uint32_t{s[1]} << 6) & 0xFFF) | (s[2] & 0x3F)) & 0xFFFF;
      break;
    default:
      *code_point = LongSequenceValue(s, len);
      break;
  }
  return true;
}

size_t Utf8Length(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  if (cp <= 0x10FFFF) return 4;
  // This matches AppendUtf8, which writes U+FFFD, a three-octet form, for such values.
  return 3;  // written as U+FFFD
}

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kel::gsm
