#include "service/core/content_text.h"

namespace kel::core {

DcsClass ClassifyDcs(uint8_t dcs) {
  unsigned alphabet = (dcs >> 2) & 3;
  if (dcs < 0x40) {
    if (alphabet == 0 || alphabet == 3) return DcsClass::kGsm7;
    if (alphabet == 2) return DcsClass::kUcs2;
    return DcsClass::kOther;
  }
  if (dcs >= 0xC0 && dcs <= 0xDF) return DcsClass::kGsm7;
  if (dcs >= 0xE0 && dcs <= 0xEF) return DcsClass::kUcs2;
  if (dcs >= 0xF0 && (dcs & 0x04) == 0) return DcsClass::kGsm7;
  return DcsClass::kOther;
}

bool BinaryContentAsText(uint8_t dcs, std::string_view udh_hex, std::string_view data_hex,
                         std::string* text) {
  // Decoding arrives with the shared GSM character-set library; until it is
  // linked, binary content is logged as hexadecimal data.
  (void)dcs;
  (void)udh_hex;
  (void)data_hex;
  (void)text;
  return false;
}

}  // namespace kel::core
