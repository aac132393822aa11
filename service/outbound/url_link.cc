#include "service/outbound/url_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "service/core/bindings.h"
#include "service/core/log.h"

namespace kel::outbound {
namespace {

constexpr char kSource[] = "RetrieveURL";
// How long one TLS read may wait for the rest of a record once the socket
// was readable.
constexpr int kTlsRecordWaitMs = 200;

// 1 ready, 0 timed out, -1 error.
int PollOne(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = ::connect(fd, address, length) == 0;
  if (!ok && errno == EINPROGRESS && PollOne(fd, POLLOUT, timeout_ms) == 1) {
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0 && ok;
}

void SetTimeout(int fd, int option, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

UrlLink::UrlLink(UrlLink&& other) noexcept
    : fd_(std::move(other.fd_)), session_(std::exchange(other.session_, 0)) {}

UrlLink& UrlLink::operator=(UrlLink&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::move(other.fd_);
    session_ = std::exchange(other.session_, 0);
  }
  return *this;
}

bool UrlLink::Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* error) {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    core::DebugLinef(kSource, "Looking up %s", host.c_str());
    hints.ai_flags = 0;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
      *error = "Lookup failed for " + host;
      return false;
    }
  }
  for (addrinfo* a = found; a != nullptr && !fd_; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd && ConnectWithin(fd.get(), a->ai_addr, a->ai_addrlen, timeout_ms)) fd_ = std::move(fd);
  }
  ::freeaddrinfo(found);
  if (!fd_) {
    *error = "Connect failed for " + host;
    return false;
  }
  int one = 1;
  (void)::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeout(fd_.get(), SO_SNDTIMEO, timeout_ms);
  return true;
}

bool UrlLink::TlsAvailable() {
  const core::LibraryBindings& libs = core::Libraries();
  return libs.tls_available && libs.tls.sslInitSession != nullptr;
}

bool UrlLink::StartTls(const std::string& host, bool verify, std::string* info) {
  const TlsBridgeApi& tls = core::Libraries().tls;
  auto start = verify ? tls.sslInitSession : tls.sslInitSessionUnverified;
  if (!TlsAvailable() || start == nullptr) {
    *info = verify ? "TLS library not available"
                   : "the TLS library cannot switch certificate checks off";
    return false;
  }
  char text[512] = {0};
  session_ = start(fd_.get(), host.c_str(), text, sizeof text);
  *info = text;
  if (session_ != 0) SetTimeout(fd_.get(), SO_RCVTIMEO, kTlsRecordWaitMs);
  return session_ != 0;
}

bool UrlLink::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    long n = session_ ? core::Libraries().tls.sslSend(session_, bytes.data(), chunk)
                      : ::send(fd_.get(), bytes.data(), static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && !session_) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long UrlLink::Receive(char* buffer, size_t size, int wait_ms) {
  if (!fd_) return kFailed;
  if (session_) return ReceiveTls(buffer, size, wait_ms);
  int ready = PollOne(fd_.get(), POLLIN, wait_ms);
  if (ready <= 0) return ready == 0 ? kTimedOut : kFailed;
  while (true) {
    ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kFailed;
  }
}

// Decrypted data waiting in the bridge is taken first; otherwise wait for the
// socket and let the bridge read one record (bounded by SO_RCVTIMEO).
long UrlLink::ReceiveTls(char* buffer, size_t size, int wait_ms) {
  const TlsBridgeApi& tls = core::Libraries().tls;
  int cap = static_cast<int>(std::min<size_t>(size, 1 << 20));
  int pending = tls.sslDataPending(session_);
  if (pending < 0) return kFailed;
  if (pending == 0) {
    int ready = PollOne(fd_.get(), POLLIN, wait_ms);
    if (ready <= 0) return ready == 0 ? kTimedOut : kFailed;
  }
  errno = 0;
  int n = tls.sslRecv(session_, buffer, cap);
  if (n >= 0) return n;
  return errno == EAGAIN ? kTimedOut : kFailed;
}

bool UrlLink::StillUsable() const {
  if (!fd_) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0) return false;
  if (r == 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) return false;
  int pending = 0;
  if (::ioctl(fd_.get(), FIONREAD, &pending) != 0) return false;
  return pending > 0;
}

void UrlLink::Close() {
  if (session_ != 0) {
    const TlsBridgeApi& tls = core::Libraries().tls;
    if (tls.sslFreeSession) tls.sslFreeSession(session_);
    session_ = 0;
  }
  fd_.reset();
}

}  // namespace kel::outbound
