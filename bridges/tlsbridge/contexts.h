// The OpenSSL contexts behind the sessions, built on demand and kept while
// their inputs stay the same:
//
//  - the client context trusts the system's CAs plus SSLCAFile and verifies
//    the peer unless SSLVerifyServer is No; it is rebuilt when those
//    settings or the CA file change;
//  - the server context holds SSLSERVER.CRT and SSLSERVER.KEY; it is
//    rebuilt when either file changes, so a renewed certificate is used by
//    the next accepted session without a restart.
//
// Both allow TLS 1.2 and later only, refuse renegotiation and accept a peer
// that closes the TCP connection without a TLS close_notify (as SMPP and
// HTTP peers commonly do; both protocols frame their own data). Contexts are
// reference counted: a session keeps its context alive after a rebuild.
// Thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "bridges/tlsbridge/settings.h"

namespace kel::tls {

using CtxPtr = std::shared_ptr<SSL_CTX>;

struct ClientContext {
  CtxPtr ctx;
  bool verify = true;
};

// nullptr with *error set when the context cannot be built (for instance an
// unreadable SSLCAFile).
ClientContext GetClientContext(std::string* error);
CtxPtr GetServerContext(std::string* error);

// Loads the server certificate and key into a fresh context and checks that
// they belong together; also used to answer "does a usable certificate
// exist". The key file is made owner-only when it is not.
CtxPtr LoadServerContext(const std::string& cert_path, const std::string& key_path,
                         std::string* error);

// Drops the cached contexts (sessions keep theirs).
void ResetContexts();

}  // namespace kel::tls
