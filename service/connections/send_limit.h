// "SMSCSendLimit" of a connection section: "N" or "N/M" (blanks allowed
// around the '/'): N messages per M seconds (M absent or 0: 1), applied as
// a minimum interval of M * 1000 / N milliseconds between two submits. A
// value that does not start with a digit, or N = 0, means no limit.
#pragma once

#include <cstdint>
#include <string_view>

namespace kel::connections {

// Milliseconds between two submits; 0 = no limit.
uint32_t SendIntervalMs(std::string_view limit);

}  // namespace kel::connections
