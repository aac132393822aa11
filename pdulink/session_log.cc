/*
 * Formats printf-style text into a std::string. It tries a 256-byte stack buffer first and formats
 * a second time into a heap string only when the result is longer; an encoding error gives an
 * empty string.
 */
#include "pdulink/session_log.h"

#include <cstdarg>
#include <cstdio>

namespace kel::smpp {

std::string Fmt(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace kel::smpp
