/*
 * Turns OpenSSL's per-thread error queue into one text, clears that queue, and copies texts into
 * fixed C buffers.
 */
#include "bridges/tlsbridge/errors.h"

#include <openssl/err.h>

#include <cstring>

namespace kel::tls {

std::string OpenSslError(std::string_view context) {
  std::string text(context);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    text.append(first ? ": " : "; ").append(line);
    first = false;
  }
  return text;
}

void ClearOpenSslErrors() { ERR_clear_error(); }

void CopyToBuffer(std::string_view text, char* buffer, unsigned size) {
  if (buffer == nullptr || size == 0) return;
  // One octet is kept for the NUL: with size 8, a 20-character text copies 7 characters.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

}  // namespace kel::tls
