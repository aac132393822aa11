// One TLS session on a connected socket that the caller owns.
//
// The socket is switched to non-blocking mode for the life of the session
// (and back when it ends), and the calls below give it blocking semantics
// with poll(), so that:
//  - one thread may send while another receives: a per-session lock
//    serialises the OpenSSL calls, and it is never held while waiting;
//  - DataPending() never blocks: it decrypts what has already arrived on the
//    socket and reports how much plain text is waiting, so a reader can poll
//    the socket, ask DataPending() and read exactly that much. A TLS record
//    that has only partly arrived counts as nothing pending yet.
//
// Waits are bounded: the handshake by kHandshakeTimeoutMs; Recv() by the
// socket's receive timeout (SO_RCVTIMEO) when the caller set one, as recv()
// would be; Send() by the socket's send timeout, or kSendTimeoutMs, so a
// peer that stops reading cannot hold a sender forever.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>

#include "bridges/tlsbridge/contexts.h"
#include "platform/net.h"

namespace kel::tls {

inline constexpr int kHandshakeTimeoutMs = 30000;
inline constexpr int kSendTimeoutMs = 120000;
// Plain text DataPending() decrypts ahead of Recv() at most.
inline constexpr size_t kMaxReadAhead = 64 * 1024;

class Session {
 public:
  enum class Role { kClient, kServer };

  // Handshakes on fd; nullptr with *error on failure. host_name (may be
  // empty) is sent as SNI and, when the context verifies, checked against
  // the certificate (DNS name or IP address). *info gets a short line about
  // the session (protocol, cipher, what was verified).
  static std::unique_ptr<Session> Start(int fd, const CtxPtr& ctx, Role role, bool verify,
                                        const std::string& host_name, std::string* error,
                                        std::string* info);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int Send(const void* data, int length);
  int Recv(void* buffer, int length);
  int DataPending();

 private:
  Session(int fd, int saved_flags, const net::SocketIdentity& identity, CtxPtr ctx, SSL* ssl);

  bool Handshake(Role role, std::string* error);
  // Waits for the socket with mu_ released; false on timeout or error.
  bool WaitFor(short events, int timeout_ms, std::unique_lock<std::mutex>& lock);
  // Still the socket the session began on (the caller may have closed it).
  bool SameSocket() const;

  const int fd_;
  const int saved_flags_;
  const net::SocketIdentity identity_;
  CtxPtr ctx_;
  std::mutex mu_;
  SSL* ssl_;                // guarded by mu_
  std::string read_ahead_;  // guarded by mu_; decrypted, not yet returned
  bool eof_ = false;        // guarded by mu_
  bool failed_ = false;     // guarded by mu_
};

}  // namespace kel::tls
