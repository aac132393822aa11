// Message content shown as text in the logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::core {

enum class DcsClass { kGsm7, kUcs2, kOther };

// GSM 03.38 classes: 7-bit below 0x40 with alphabet bits (2 and 3) 00 or 11,
// in 0xC0-0xDF, or in 0xF0-0xFF with bit 2 clear; UCS-2 below 0x40 with
// alphabet bits 10, or in 0xE0-0xEF.
DcsClass ClassifyDcs(uint8_t dcs);

// Binary content (hex `data`, hex `udh`) in the 7-bit or UCS-2 coding turned
// into UTF-8 text (at most 16383 characters); false for any other coding or
// undecodable data.
bool BinaryContentAsText(uint8_t dcs, std::string_view udh_hex, std::string_view data_hex,
                         std::string* text);

}  // namespace kel::core
