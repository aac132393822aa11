/*
 * Implements UrlLink, one socket that may carry a TLS session from the bridge library reached
 * through core::Libraries(). Connect closes any earlier link, connects, and turns the stage that
 * failed into an error text. StartTls then wraps the socket and shortens its receive timeout.
 * SendAll and Receive choose the TLS or the plain path by whether a session is held, and Receive
 * reports data, a closed peer, a timeout and a failure as distinct values. Close frees the session
 * before the socket, and a move hands both over, leaving the source empty.
 */
#include "service/outbound/url_link.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/net.h"
#include "service/core/bindings.h"
#include "service/core/log.h"

namespace kel::outbound {
namespace {

constexpr char kSource[] = "RetrieveURL";
// How long one TLS read may wait for the rest of a record once the socket
// was readable.
constexpr int kTlsRecordWaitMs = 200;

// 1 ready, 0 timed out, -1 failed; interruptions are waited through.
int WaitForInput(int fd, int timeout_ms) {
  // Any other state, such as an interruption, waits again with the same timeout.
  while (true) {
    net::WaitResult wait = net::WaitReadable(fd, timeout_ms);
    if (wait.state == net::WaitResult::kReadable) return 1;
    if (wait.state == net::WaitResult::kTimeout) return 0;
    if (wait.state == net::WaitResult::kFailed) return -1;
  }
}

}  // namespace

UrlLink::UrlLink(UrlLink&& other) noexcept
    : fd_(std::move(other.fd_)), session_(std::exchange(other.session_, 0)) {}

UrlLink& UrlLink::operator=(UrlLink&& other) noexcept {
  if (this != &other) {
    // This link's own session and socket are freed before the other's are taken, so neither leaks.
    Close();
    fd_ = std::move(other.fd_);
    session_ = std::exchange(other.session_, 0);
  }
  return *this;
}

bool UrlLink::Connect(const std::string& host, uint16_t port, int timeout_ms, std::string* error,
                      const std::string& local_address, const net::AddressCheck& allow,
                      bool* refused) {
  // A link that is reused drops its previous socket and session first.
  Close();
  net::ConnectResult connected = net::ConnectTcp(host, port, timeout_ms, local_address, allow);
  if (connected.name_lookup) core::DebugLinef(kSource, "Looking up %s", host.c_str());
  if (connected.stage == net::ConnectResult::kLookup) {
    *error = "Lookup failed for " + host;
    return false;
  }
  if (connected.stage == net::ConnectResult::kBind) {
    *error = "Unable to bind to " + local_address;
    return false;
  }
  if (connected.stage == net::ConnectResult::kRefused) {
    *error = "Address " + connected.refused + " of " + host + " not allowed";
    // Only the address-check refusal sets *refused; every other failure leaves it as the caller
    // set it.
    if (refused != nullptr) *refused = true;
    return false;
  }
  if (connected.stage == net::ConnectResult::kConnect) {
    *error = "Connect failed for " + host;
    return false;
  }
  fd_ = std::move(connected.fd);
  net::SetNoDelay(fd_.get());
  // The send timeout bounds each blocking send in SendAll by the same limit as the connect.
  net::SetSendTimeout(fd_.get(), timeout_ms);
  return true;
}

bool UrlLink::TlsAvailable() {
  const core::LibraryBindings& libs = core::Libraries();
  // The bridge can be loaded yet lack the session entry point, so both conditions are checked.
  return libs.tls_available && libs.tls.sslInitSession != nullptr;
}

bool UrlLink::StartTls(const std::string& host, bool verify, std::string* info) {
  const TlsBridgeApi& tls = core::Libraries().tls;
  // The unverified entry point may be absent from the bridge; a link asked not to verify then
  // fails with its own message.
  auto start = verify ? tls.sslInitSession : tls.sslInitSessionUnverified;
  if (!TlsAvailable() || start == nullptr) {
    *info = verify ? "TLS library not available"
                   : "the TLS library cannot switch certificate checks off";
    return false;
  }
  char text[512] = {0};
  // The bridge writes its diagnostics into the zeroed buffer, so the text is terminated even when
  // nothing is written; a handle of 0 means the handshake failed.
  session_ = start(fd_.get(), host.c_str(), text, sizeof text);
  *info = text;
  // From now on, a blocking bridge read waits at most kTlsRecordWaitMs for the rest of a record.
  if (session_ != 0) net::SetReceiveTimeout(fd_.get(), kTlsRecordWaitMs);
  return session_ != 0;
}

bool UrlLink::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // Each send is capped at 1 MiB so the length fits in an int. A partial send advances by the
    // bytes that went out and loops, and a result of 0 or less ends it as a failure.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20));
    long n = session_ ? core::Libraries().tls.sslSend(session_, bytes.data(), chunk)
                      : net::Send(fd_.get(), bytes.data(), static_cast<size_t>(chunk)).bytes;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long UrlLink::Receive(char* buffer, size_t size, int wait_ms) {
  if (!fd_) return kFailed;
  if (session_) return ReceiveTls(buffer, size, wait_ms);
  int ready = WaitForInput(fd_.get(), wait_ms);
  // A wait result of 0 becomes kTimedOut (-2) and -1 becomes kFailed (-1); a read that returns 0
  // means the peer closed.
  if (ready <= 0) return ready == 0 ? kTimedOut : kFailed;
  net::IoResult got = net::ReceiveNoWait(fd_.get(), buffer, size);
  if (got.ok()) return got.bytes;
  // A socket that polled readable but has nothing to take counts as a timeout, so the caller can
  // wait again.
  return got.error == EAGAIN || got.error == EWOULDBLOCK ? kTimedOut : kFailed;
}

// Decrypted data waiting in the bridge is taken first; otherwise wait for the
// socket and let the bridge read one record (bounded by SO_RCVTIMEO).
long UrlLink::ReceiveTls(char* buffer, size_t size, int wait_ms) {
  const TlsBridgeApi& tls = core::Libraries().tls;
  int cap = static_cast<int>(std::min<size_t>(size, 1 << 20));
  // Bytes already decrypted inside the bridge do not make the socket readable, so waiting on the
  // socket first could stall while data is already at hand.
  int pending = tls.sslDataPending(session_);
  if (pending < 0) return kFailed;
  if (pending == 0) {
    int ready = WaitForInput(fd_.get(), wait_ms);
    if (ready <= 0) return ready == 0 ? kTimedOut : kFailed;
  }
  // errno is cleared first, so only an EAGAIN set by this read counts as a timeout.
  errno = 0;
  int n = tls.sslRecv(session_, buffer, cap);
  if (n >= 0) return n;
  return errno == EAGAIN ? kTimedOut : kFailed;
}

bool UrlLink::StillUsable() const {
  if (!fd_) return false;
  // A zero timeout polls without waiting; an idle link has nothing to read, so a timeout means the
  // link is usable.
  net::WaitResult wait = net::WaitReadable(fd_.get(), 0);
  if (wait.state == net::WaitResult::kInterrupted || wait.state == net::WaitResult::kFailed)
    return false;
  if (wait.state == net::WaitResult::kTimeout) return true;
  // A readable socket with no pending bytes means the peer closed; with bytes pending, the link is
  // kept.
  if (wait.broken) return false;
  net::IoResult pending = net::PendingBytes(fd_.get());
  return pending.ok() && pending.bytes > 0;
}

void UrlLink::Close() {
  if (session_ != 0) {
    const TlsBridgeApi& tls = core::Libraries().tls;
    // The free entry point may be missing; the handle is cleared either way.
    if (tls.sslFreeSession) tls.sslFreeSession(session_);
    session_ = 0;
  }
  fd_.reset();
}

}  // namespace kel::outbound
