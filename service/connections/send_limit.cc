/*
 * Turns an "N" or "N/M" limit into the number of milliseconds between two submits.
 */
#include "service/connections/send_limit.h"

#include "platform/text.h"

namespace kel::connections {

uint32_t SendIntervalMs(std::string_view limit) {
  if (limit.empty() || limit[0] < '0' || limit[0] > '9') return 0;
  uint64_t n = ParseLeadingUInt(limit);
  if (n == 0) return 0;
  uint64_t m = 1;
  size_t slash = limit.find('/');
  if (slash != std::string_view::npos) {
    std::string_view head = TrimBlanks(limit.substr(0, slash));
    bool digits_then_blanks = !head.empty();
    for (char c : head) digits_then_blanks = digits_then_blanks && c >= '0' && c <= '9';
    uint64_t seconds = ParseLeadingUInt(TrimBlanks(limit.substr(slash + 1)));
    // M counts only when the text before '/' is all digits. "10/60" gives 60000/10 = 6000 ms,
    // while "10x/60" keeps M = 1 and gives 100 ms.
    if (digits_then_blanks && seconds != 0) m = seconds;
  }
  uint64_t interval = m * 1000 / n;
  return interval > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(interval);
}

}  // namespace kel::connections
