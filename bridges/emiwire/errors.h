// Texts of the UCP error codes and of the library's own results.
#pragma once

#include <cstdint>

namespace kel::emi {

// A constant text for listed codes, "UCP error %d" (a buffer of the calling
// thread) for the others; never null.
const char* ErrorText(int32_t code);

}  // namespace kel::emi
