/*
 * Turns GSM 7-bit or UCS-2 message bodies into UTF-8 for log lines, decoding at most 16383
 * characters.
 */
#include "service/core/content_text.h"

#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"

namespace kel::core {

namespace {
constexpr size_t kMaxLoggedChars = 16383;
}

bool BinaryContentAsText(uint8_t dcs, std::string_view udh_hex, std::string_view data_hex,
                         std::string* text) {
  if (gsm::IsGsmDefaultCoding(dcs)) {
    // The text starts on the septet boundary after the header.
    std::string septets;
    gsm::UnpackSeptetsHex(data_hex, gsm::FillPhase(udh_hex.size() / 2), &septets, kMaxLoggedChars);
    *text = gsm::GsmToUtf8(septets);
    return true;
  }
  if (gsm::IsUcs2Coding(dcs)) {
    std::string octets;
    // Each UCS-2 character takes four hex digits, so 4 * 16383 hex digits cap the input at 16383
    // characters.
    gsm::AppendHexDecoded(data_hex.substr(0, 4 * kMaxLoggedChars), &octets);
    *text = gsm::Ucs2ToUtf8(octets);
    return true;
  }
  return false;
}

}  // namespace kel::core
