// Rules for account field values that every program editing accounts
// applies alike (the provisioning interface, the administration pages and
// relaycfg). Pure functions.
#pragma once

#include <string_view>

namespace userstore {

// "ThrottleSpeed": empty, or "N", "N/M" or "N/M/K" in decimal digits (N
// messages per M seconds, at most K sessions).
inline bool ValidThrottleSpeed(std::string_view s) {
  if (s.empty()) return true;
  int parts = 1;
  bool digit = false;
  for (char c : s) {
    if (c == '/') {
      if (!digit || ++parts > 3) return false;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace userstore
