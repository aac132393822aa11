// Texts of SMPP command_status values and of the library's own results
// (-1 connect failed, -2 send failed or link dead, -3 no response in time).
//
// The texts are operator-facing and appear in logs and the connection
// status file, so they are fixed data; see errors.cc.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kel::smpp {

inline constexpr int32_t kResultConnectFailed = -1;
inline constexpr int32_t kResultSendFailed = -2;
inline constexpr int32_t kResultNoResponse = -3;

struct ErrorTextEntry {
  int32_t code;
  const char* text;
};

// The fixed table, in ascending code order.
std::span<const ErrorTextEntry> ErrorTextTable();

// The text of a code. Listed codes give a constant text; any other code is
// formatted as "Unknown Error 0x%08X" into a buffer of the calling thread,
// valid until that thread's next call.
const char* ErrorText(int32_t code);

}  // namespace kel::smpp
