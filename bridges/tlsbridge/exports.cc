// The C entry points of libtlsbridge.so: thin shells over kel::tls that
// catch everything, so no C++ exception reaches the caller.
#include <unistd.h>

#include <climits>
#include <string>

#include "bridges/tlsbridge/certificate.h"
#include "bridges/tlsbridge/contexts.h"
#include "bridges/tlsbridge/errors.h"
#include "bridges/tlsbridge/registry.h"
#include "bridges/tlsbridge/settings.h"
#include "bridges/tlsbridge/tlsbridge.h"

namespace {

using kel::tls::CopyToBuffer;
using kel::tls::Session;

std::string HostName() {
  // The buffer is zeroed and gethostname is given one octet less, so the last octet stays NUL even
  // when a truncated name has none.
  char name[HOST_NAME_MAX + 1] = {0};
  // A failed call or an empty name falls back to "localhost".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// On failure error_out gets the problem and 0 is returned; on success it gets the session's info
// text, so the one buffer carries either the failure or the handshake note.
SSLSESSION Register(std::unique_ptr<Session> session, const std::string& error,
                    const std::string& info, char* error_out, unsigned error_size) {
  if (!session) {
    CopyToBuffer(error, error_out, error_size);
    return 0;
  }
  CopyToBuffer(info, error_out, error_size);
  // The registry takes the session and hands back the handle that the C side passes to later
  // calls.
  return kel::tls::RegisterSession(std::move(session));
}

// A client handshake; `verify` false switches the certificate checks off for
// this session only (SSLVerifyServer=No switches them off for all).
SSLSESSION StartClient(int socket, const char* host_name, bool verify, char* error,
                       unsigned error_size) {
  try {
    std::string problem;
    std::string info;
    kel::tls::ClientContext ctx = kel::tls::GetClientContext(&problem);
    // A context failure reports through Register with a null session, the same path as a failed
    // handshake.
    if (!ctx.ctx) return Register(nullptr, problem, info, error, error_size);
    std::string host = host_name ? host_name : "";
    // Certificate checks run only when both the configured setting and this call ask for them.
    auto session = Session::Start(socket, ctx.ctx, Session::Role::kClient, ctx.verify && verify,
                                  host, &problem, &info);
    return Register(std::move(session), problem, info, error, error_size);
  } catch (...) {
    // Any exception, not only a failed allocation, is reported with this text.
    CopyToBuffer("out of memory", error, error_size);
    return 0;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int sslInitLib(void) {
  try {
    // OPENSSL_init_ssl returns 1 on success; flags 0 ask for the default initialisation.
    return OPENSSL_init_ssl(0, nullptr) == 1 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) void sslTermLib(void) {
  try {
    // Only the cached contexts are dropped; registered sessions keep their own references.
    kel::tls::ResetContexts();
  } catch (...) {
  }
}

__attribute__((visibility("default"))) int sslServerCertExists(void) {
  try {
    return kel::tls::ServerCertificateUsable(kel::tls::ServerCertPath(), kel::tls::ServerKeyPath())
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int sslSignedCertExists(void) {
  try {
    return kel::tls::CertificateSignedByCa(kel::tls::ServerCertPath()) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

__attribute__((visibility("default"))) int sslGenerateCertificate(const char* common_name,
                                                                  char* error,
                                                                  unsigned error_size) {
  try {
    // An absent or empty name uses this machine's host name, or "localhost" when that cannot be
    // read.
    std::string name = common_name && *common_name ? common_name : HostName();
    std::string problem;
    if (!kel::tls::GenerateSelfSigned(name, kel::tls::ServerCertPath(), kel::tls::ServerKeyPath(),
                                      &problem)) {
      CopyToBuffer(problem, error, error_size);
      return 0;
    }
    // On success the error buffer is set to an empty string.
    CopyToBuffer("", error, error_size);
    return 1;
  } catch (...) {
    CopyToBuffer("out of memory", error, error_size);
    return 0;
  }
}

__attribute__((visibility("default"))) SSLSESSION sslInitSession(int socket, const char* host_name,
                                                                 char* error, unsigned error_size) {
  // Same client path as the unverified variant; only the per-call verify flag differs.
  return StartClient(socket, host_name, true, error, error_size);
}

__attribute__((visibility("default"))) SSLSESSION sslInitSessionUnverified(int socket,
                                                                           const char* host_name,
                                                                           char* error,
                                                                           unsigned error_size) {
  return StartClient(socket, host_name, false, error, error_size);
}

__attribute__((visibility("default"))) SSLSESSION sslAcceptSession(int socket, char* error,
                                                                   unsigned error_size) {
  try {
    std::string problem;
    std::string info;
    kel::tls::CtxPtr ctx = kel::tls::GetServerContext(&problem);
    if (!ctx) return Register(nullptr, problem, info, error, error_size);
    // A server session starts with verification off and no host name.
    auto session = Session::Start(socket, ctx, Session::Role::kServer, false, "", &problem, &info);
    return Register(std::move(session), problem, info, error, error_size);
  } catch (...) {
    CopyToBuffer("out of memory", error, error_size);
    return 0;
  }
}

__attribute__((visibility("default"))) void sslFreeSession(SSLSESSION session) {
  try {
    // A call already inside Send, Recv or DataPending holds its own shared_ptr from FindSession,
    // so the session stays alive until that call returns.
    kel::tls::ReleaseSession(session);
  } catch (...) {
  }
}

__attribute__((visibility("default"))) int sslSend(SSLSESSION session, const void* data,
                                                   int length) {
  try {
    std::shared_ptr<Session> s = kel::tls::FindSession(session);
    // -1 for a handle that is unknown or already released, and for any exception.
    return s ? s->Send(data, length) : -1;
  } catch (...) {
    return -1;
  }
}

__attribute__((visibility("default"))) int sslRecv(SSLSESSION session, void* buffer, int length) {
  try {
    std::shared_ptr<Session> s = kel::tls::FindSession(session);
    return s ? s->Recv(buffer, length) : -1;
  } catch (...) {
    return -1;
  }
}

__attribute__((visibility("default"))) int sslDataPending(SSLSESSION session) {
  try {
    std::shared_ptr<Session> s = kel::tls::FindSession(session);
    return s ? s->DataPending() : -1;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
