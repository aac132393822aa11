// Message content shown as text in the logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kel::core {

// Binary content (hex `data` behind the hex user data header `udh`) in the
// GSM 7-bit or UCS-2 coding of `dcs`, turned into UTF-8 text (working on at
// most 16383 characters); false for any other coding.
bool BinaryContentAsText(uint8_t dcs, std::string_view udh_hex, std::string_view data_hex,
                         std::string* text);

}  // namespace kel::core
