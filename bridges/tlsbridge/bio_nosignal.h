// A socket BIO that writes with send(MSG_NOSIGNAL).
//
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when
// the peer has gone; a library must not kill its host program for that, nor
// change the program's signal handling. Everything else (reads, fd handling,
// controls) is OpenSSL's socket BIO unchanged. The BIO never closes the fd:
// the caller owns the socket.
#pragma once

#include <openssl/bio.h>

namespace kel::tls {

// A new BIO on fd, or nullptr (see the OpenSSL error queue).
BIO* NewNoSignalSocketBio(int fd);

}  // namespace kel::tls
