// Each OpenSSL call runs under mu_ on the non-blocking socket; when it wants
// the socket to become readable or writable, the lock is dropped for the
// poll() and the call is repeated with the same arguments, as OpenSSL
// requires.
#include "bridges/tlsbridge/session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "bridges/tlsbridge/bio_nosignal.h"
#include "bridges/tlsbridge/errors.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace kel::tls {

namespace {

// 1 ready, 0 timed out, -1 error. timeout_ms < 0 waits without limit.
int PollFd(int fd, short events, int timeout_ms) {
  net::EventResult r = net::WaitForEvents(fd, events, timeout_ms);
  return r.state == net::EventResult::kReady ? 1 : r.state == net::EventResult::kTimeout ? 0 : -1;
}

// The socket's SO_RCVTIMEO / SO_SNDTIMEO in milliseconds, or fallback when
// the caller set none.
int SocketTimeoutMs(int fd, int option, int fallback) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return fallback;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return fallback;
  // For example 2 s and 500000 us give 2500 ms; a nonzero timeout under 1 ms gives 0, which
  // Remaining treats as already expired.
  long ms = tv.tv_sec * 1000L + tv.tv_usec / 1000;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// Milliseconds left until deadline (from start), at least 0; -1 for none.
int Remaining(uint32_t start, int limit_ms) {
  if (limit_ms < 0) return -1;
  // -1 passes through so PollFd waits without limit; with limit 30000 and 31000 ms spent the
  // result is 0, which callers take as a timeout.
  uint32_t spent = kel::TickElapsed(kel::TickMs(), start);
  return spent >= static_cast<uint32_t>(limit_ms) ? 0 : limit_ms - static_cast<int>(spent);
}

// Decides whether a host name is sent as SNI and whether it is checked as an IP address or as a
// DNS name.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string VerifyFailure(SSL* ssl, const std::string& host) {
  long result = SSL_get_verify_result(ssl);
  std::string text = "server certificate verification failed";
  if (!host.empty()) text += " for " + host;
  if (result != X509_V_OK) text += ": " + std::string(X509_verify_cert_error_string(result));
  return text;
}

}  // namespace

Session::Session(int fd, int saved_flags, const net::SocketIdentity& identity, CtxPtr ctx, SSL* ssl)
    : fd_(fd), saved_flags_(saved_flags), identity_(identity), ctx_(std::move(ctx)), ssl_(ssl) {}

std::unique_ptr<Session> Session::Start(int fd, const CtxPtr& ctx, Role role, bool verify,
                                        const std::string& host_name, std::string* error,
                                        std::string* info) {
  // Starts from an empty OpenSSL error queue so that OpenSslError reports only what this call
  // caused.
  ClearOpenSslErrors();
  int flags = ::fcntl(fd, F_GETFL);
  std::optional<net::SocketIdentity> identity = net::IdentityOf(fd);
  // The identity is kept so the destructor can tell whether the descriptor number still names this
  // socket.
  if (flags < 0 || !identity || !identity->is_socket) {
    *error = "not a connected socket";
    return nullptr;
  }
  SSL* ssl = SSL_new(ctx.get());
  BIO* bio = ssl ? NewNoSignalSocketBio(fd) : nullptr;
  if (bio == nullptr) {
    if (ssl) SSL_free(ssl);
    *error = OpenSslError("cannot create TLS session");
    return nullptr;
  }
  SSL_set_bio(ssl, bio, bio);
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    SSL_free(ssl);
    *error = "cannot switch the socket to non-blocking mode: " + std::string(strerror(errno));
    return nullptr;
  }
  // From here a nullptr return destroys the session, which frees ssl and puts back the socket's
  // old flags.
  std::unique_ptr<Session> session(new Session(fd, flags, *identity, ctx, ssl));
  if (role == Role::kClient)
    SSL_set_verify(ssl, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // A literal address is left out of SNI but, when verifying, is still checked against the
  // certificate's IP entries.
  if (role == Role::kClient && !host_name.empty()) {
    bool ip = IsIpAddress(host_name);
    if (!ip) SSL_set_tlsext_host_name(ssl, host_name.c_str());
    if (verify) {
      int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_name.c_str())
                  : SSL_set1_host(ssl, host_name.c_str());
      if (ok != 1) {
        *error = "cannot verify against host name " + host_name;
        return nullptr;
      }
    }
  }
  if (!session->Handshake(role, error)) return nullptr;
  std::string line = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
  if (role == Role::kClient) {
    if (!verify) {
      line += "; server certificate NOT verified";
    } else if (host_name.empty()) {
      line += "; server certificate chain verified, host name not checked";
    } else {
      line += "; server certificate verified for " + host_name;
    }
  }
  *info = line;
  return session;
}

// All retries share one kHandshakeTimeoutMs budget counted from the first attempt, so repeated
// short waits cannot extend it.
bool Session::Handshake(Role role, std::string* error) {
  std::unique_lock lock(mu_);
  uint32_t start = kel::TickMs();
  while (true) {
    int r = role == Role::kClient ? SSL_connect(ssl_) : SSL_accept(ssl_);
    if (r == 1) return true;
    int err = SSL_get_error(ssl_, r);
    // Only want-read or want-write is retried; events 0 ends the handshake.
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      // A stored certificate failure is reported first, as the clearer cause; SSL_ERROR_SYSCALL
      // with an empty error queue means the peer closed the connection during the handshake.
      if (SSL_get_verify_result(ssl_) != X509_V_OK) {
        *error = VerifyFailure(ssl_, "");
        ClearOpenSslErrors();
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        *error = "TLS handshake failed: connection closed by the peer";
      } else {
        *error = OpenSslError("TLS handshake failed");
      }
      return false;
    }
    int left = Remaining(start, kHandshakeTimeoutMs);
    if (left == 0 || !WaitFor(events, left, lock)) {
      *error = "TLS handshake timed out or the socket failed";
      return false;
    }
  }
}

bool Session::WaitFor(short events, int timeout_ms, std::unique_lock<std::mutex>& lock) {
  // Another thread's Send or Recv can run during the wait; the lock is retaken before returning,
  // so the caller repeats its OpenSSL call while holding it.
  lock.unlock();
  int r = PollFd(fd_, events, timeout_ms);
  lock.lock();
  return r == 1;
}

bool Session::SameSocket() const { return net::StillRefersTo(fd_, identity_); }

Session::~Session() {
  std::lock_guard lock(mu_);
  // A socket the caller has already closed (and whose number may now belong
  // to something else) is left alone: no close_notify, no flag change.
  if (SameSocket()) {
    // After a recorded failure no close_notify is attempted; the flags are restored either way.
    if (!failed_) (void)SSL_shutdown(ssl_);  // non-blocking: one attempt
    ::fcntl(fd_, F_SETFL, saved_flags_);
  }
  SSL_free(ssl_);
  ClearOpenSslErrors();
}

// A zero length returns 0 without touching OpenSSL. The deadline is SO_SNDTIMEO, else
// kSendTimeoutMs, counted from entry across all retries.
int Session::Send(const void* data, int length) {
  if (data == nullptr || length < 0) return -1;
  if (length == 0) return 0;
  std::unique_lock lock(mu_);
  uint32_t start = kel::TickMs();
  int limit = SocketTimeoutMs(fd_, SO_SNDTIMEO, kSendTimeoutMs);
  while (!failed_) {
    int n = SSL_write(ssl_, data, length);
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : err == SSL_ERROR_WANT_READ ? POLLIN : 0;
    // Any other error leaves the loop and marks the session failed, so every later Send returns -1
    // at once.
    if (events == 0) break;
    int left = Remaining(start, limit);
    if (left == 0 || !WaitFor(events, left, lock)) {
      // A timeout reports EAGAIN, as a send with SO_SNDTIMEO would, and does not mark the session
      // failed.
      errno = EAGAIN;
      return -1;
    }
  }
  failed_ = true;
  ClearOpenSslErrors();
  return -1;
}

int Session::Recv(void* buffer, int length) {
  if (buffer == nullptr || length < 0) return -1;
  if (length == 0) return 0;
  std::unique_lock lock(mu_);
  uint32_t start = kel::TickMs();
  // Without SO_RCVTIMEO the limit is -1 and the wait is unbounded, as for a blocking recv.
  int limit = SocketTimeoutMs(fd_, SO_RCVTIMEO, -1);
  while (true) {
    // Text already decrypted by DataPending is served first, even after end of stream or failure;
    // e.g. 100 buffered octets and length 40 return 40 and keep 60.
    if (!read_ahead_.empty()) {
      size_t n = read_ahead_.size() < static_cast<size_t>(length) ? read_ahead_.size()
                                                                  : static_cast<size_t>(length);
      std::memcpy(buffer, read_ahead_.data(), n);
      read_ahead_.erase(0, n);
      return static_cast<int>(n);
    }
    // eof_ and failed_ persist: once set, every Recv with nothing buffered returns 0 or -1 without
    // calling OpenSSL.
    if (eof_) return 0;
    if (failed_) return -1;
    int n = SSL_read(ssl_, buffer, length);
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    // ZERO_RETURN is the peer's close_notify, the orderly end of the stream.
    if (err == SSL_ERROR_ZERO_RETURN) {
      eof_ = true;
      return 0;
    }
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      failed_ = true;
      ClearOpenSslErrors();
      return -1;
    }
    int left = Remaining(start, limit);
    if (left == 0 || !WaitFor(events, left, lock)) {
      errno = EAGAIN;
      return -1;
    }
  }
}

// Never waits: on the non-blocking socket SSL_read stops with want-read once no whole record is
// left. The cap is checked before each 16 KiB read, so read_ahead_ can reach just under 80 KiB.
int Session::DataPending() {
  std::lock_guard lock(mu_);
  char chunk[16 * 1024];
  while (!eof_ && !failed_ && read_ahead_.size() < kMaxReadAhead) {
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
      read_ahead_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) {
      eof_ = true;
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      failed_ = true;
      ClearOpenSslErrors();
    }
    break;
  }
  // Buffered text is reported even if the stream has since ended or failed; -1 comes only when
  // nothing is buffered and the session failed.
  if (!read_ahead_.empty()) {
    return read_ahead_.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(read_ahead_.size());
  }
  return failed_ ? -1 : 0;
}

}  // namespace kel::tls
