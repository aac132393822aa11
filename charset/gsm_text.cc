#include "charset/gsm_text.h"

#include <cstdint>

#include "charset/utf8.h"

namespace kel::gsm {

size_t AppendGsmFromUtf8(std::string_view utf8, std::string* out, size_t max_septets) {
  if (max_septets == 0) max_septets = kMaxSeptets;
  size_t written = 0;
  Utf8Reader reader(utf8);
  uint32_t cp = 0;
  while (written < max_septets && reader.Next(&cp)) {
    GsmChar ch = GsmCharForCodePoint(cp);
    if (written + ch.count > max_septets) break;
    out->append(reinterpret_cast<const char*>(ch.codes), ch.count);
    written += ch.count;
  }
  return written;
}

std::string GsmFromUtf8(std::string_view utf8, size_t max_septets) {
  std::string out;
  out.reserve(utf8.size() < kMaxSeptets ? utf8.size() + 8 : kMaxSeptets + 1);
  AppendGsmFromUtf8(utf8, &out, max_septets);
  return out;
}

void AppendGsmToUtf8(std::string_view septets, std::string* out) {
  for (size_t i = 0; i < septets.size(); ++i) {
    uint8_t code = static_cast<uint8_t>(septets[i]);
    if (code & 0x80) continue;
    if (code != kEscape) {
      AppendUtf8(kBasicToUnicode[code], out);
      continue;
    }
    if (i + 1 >= septets.size()) {
      out->push_back(static_cast<char>(kSubstitute));
      break;
    }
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
