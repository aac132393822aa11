// Diagnostics of the TLS bridge: OpenSSL's error queue turned into one line
// of text, and the copy of a text into a caller's C buffer.
//
// Texts name what failed (file, host, verification result) and never carry
// key material; the bridge writes no log of its own, callers log the text.
#pragma once

#include <string>
#include <string_view>

namespace kel::tls {

// "<context>: <first OpenSSL error>[; <next> ...]"; drains the error queue of
// the calling thread. With an empty queue, "<context>" alone.
std::string OpenSslError(std::string_view context);

// Drops whatever an earlier call left in the calling thread's error queue.
void ClearOpenSslErrors();

// Copies text into buffer (size octets, NUL-terminated, cut when longer);
// nothing when buffer is null or size is 0.
void CopyToBuffer(std::string_view text, char* buffer, unsigned size);

}  // namespace kel::tls
