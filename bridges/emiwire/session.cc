/*
 * Runs one UCP link per socket. Exchange sends an operation and keeps reading until its result
 * arrives, and Serve drains what the SMSC sends unasked. Both go through ReadOnce, which feeds
 * received bytes to the frame reader and hands each complete frame to OnFrame. OnFrame answers
 * operations at once and keeps results whose TRN the window closes in results_, where Exchange
 * claims them. A process-wide registry maps descriptors to sessions under g_registry_mu, and the
 * callback sits in an atomic so it can be swapped while links run. Once a failure marks a session
 * dead, sending and reading on it return at once.
 */
#include "bridges/emiwire/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "bridges/emiwire/debug_log.h"
#include "bridges/emiwire/message.h"
#include "bridges/emiwire/operations.h"
#include "bridges/emiwire/receive.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace kel::emi {
namespace {

constexpr int kChecksumError = 1;
constexpr int kSyntaxError = 2;
constexpr int kNotSupported = 3;
constexpr int kNotAllowedNow = 4;  // not stored: the SMSC delivers it again
constexpr size_t kReadChunk = 4096;
// Together with kReadChunk, one Serve reads at most 64 × 4096 = 262144 bytes before returning.
constexpr int kMaxReadsPerServe = 64;

struct Entry {
  std::shared_ptr<Session> session;
  net::SocketIdentity identity;  // of the socket the session began on
};

std::mutex g_registry_mu;
std::unordered_map<int, Entry>& Registry() {
  static auto* registry = new std::unordered_map<int, Entry>;  // lives as long as the process
  return *registry;
}

std::atomic<UCPReceiveCallback> g_callback{nullptr};

std::string Tag(int socket) { return "(" + std::to_string(socket) + ")"; }

}  // namespace

std::shared_ptr<Session> SessionFor(int socket, bool fresh) {
  // A descriptor whose identity cannot be read gets a default identity, which is still compared
  // with the stored one.
  net::SocketIdentity identity = net::IdentityOf(socket).value_or(net::SocketIdentity{});
  std::lock_guard lock(g_registry_mu);
  Entry& e = Registry()[socket];
  // operator[] creates an empty entry for an unknown socket, so the first call for a socket lands
  // here through !e.session.
  if (fresh || !e.session || e.identity != identity) {
    e.session = std::make_shared<Session>(socket);
    e.identity = identity;
  }
  return e.session;
}

void SetCallback(UCPReceiveCallback callback, UCPReceiveCallback* previous) {
  *previous = g_callback.exchange(callback);
}
UCPReceiveCallback Callback() { return g_callback.load(); }

bool Session::Usable() {
  if (dead_) return false;
  net::LinkState state = net::PeekLinkState(socket_);
  if (state == net::LinkState::kFailed) {
    MarkDead("socket error");
  } else if (state == net::LinkState::kClosed) {
    MarkDead("closed by the peer");
  }
  return !dead_;
}

void Session::MarkDead(std::string_view why) {
  if (!dead_) DebugWrite(Tag(socket_), "link down: " + std::string(why));
  dead_ = true;
}

bool Session::Send(const Frame& frame) {
  if (dead_) return false;
  std::string bytes = EncodeFrame(frame);
  DebugWrite(Tag(socket_) + " ->", DescribeFrame(frame));
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; the failure comes back as -1
    // instead.
    ssize_t n = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      MarkDead(std::string("send failed: ") + strerror(errno));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

int32_t Session::Exchange(Frame op, int timeout_ms, Frame* result) {
  if (dead_) return UCP_RESULT_SEND_FAILED;
  uint32_t start = TickMs();
  // Results set aside before this request are late answers to requests that
  // gave up: none may be taken for this one, even when it gets the same
  // reference again.
  results_.clear();
  std::optional<uint8_t> trn = window_.Open(start);
  // Every reference is held: wait for a late result to free one.
  while (!trn && !dead_) {
    uint32_t elapsed = TickElapsed(TickMs(), start);
    if (elapsed >= static_cast<uint32_t>(timeout_ms)) break;
    (void)ReadOnce(timeout_ms - static_cast<int>(elapsed));
    results_.clear();
    trn = window_.Open(TickMs());
  }
  if (!trn) return dead_ ? UCP_RESULT_SEND_FAILED : UCP_RESULT_WINDOW_FULL;
  op.trn = *trn;
  if (!Send(op)) {
    // The reference is given back at once, since nothing went out under it.
    window_.Close(*trn);
    return UCP_RESULT_SEND_FAILED;
  }
  for (;;) {
    // A match needs both TRN and operation type, so a result of another type under the same TRN
    // stays in results_.
    for (auto it = results_.begin(); it != results_.end(); ++it) {
      if (it->trn == op.trn && it->ot == op.ot) {
        *result = std::move(*it);
        results_.erase(it);
        return 0;
      }
    }
    uint32_t elapsed = TickElapsed(TickMs(), start);
    if (dead_ || elapsed >= static_cast<uint32_t>(timeout_ms)) {
      // The reference stays taken until its hold runs out: a late result
      // must not answer a later request.
      if (!dead_) DebugWrite(Tag(socket_), "no result for TRN " + std::to_string(op.trn));
      return UCP_RESULT_NO_RESPONSE;
    }
    (void)ReadOnce(timeout_ms - static_cast<int>(elapsed));
  }
}

void Session::Serve(int wait_ms) {
  if (!ReadOnce(wait_ms)) return;
  // Bounded, so that an SMSC that never stops sending cannot hold the
  // caller here: the rest is served at the next call.
  for (int reads = 1; reads < kMaxReadsPerServe && ReadOnce(0); ++reads) {
  }
}

bool Session::ReadOnce(int wait_ms) {
  if (dead_) return false;
  net::EventResult ready = net::WaitForEvents(socket_, POLLIN, wait_ms);
  // POLLERR or POLLNVAL ends the link even when poll itself reported the socket ready.
  if (ready.state == net::EventResult::kFailed || (ready.revents & (POLLERR | POLLNVAL))) {
    MarkDead("poll failed");
    return false;
  }
  if (ready.state == net::EventResult::kTimeout) return false;
  char buffer[kReadChunk];
  ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
  // With MSG_DONTWAIT these errors mean the readiness was spurious or interrupted: nothing was
  // read, and the link stays up.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  if (n <= 0) {
    MarkDead(n == 0 ? "closed by the peer" : strerror(errno));
    return false;
  }
  std::string_view input(buffer, static_cast<size_t>(n));
  // One recv may hold several frames or part of one. The loop feeds until the chunk is used up,
  // and the reader keeps an unfinished frame for the next read.
  while (!input.empty()) {
    size_t consumed = 0;
    FrameReader::Outcome outcome = reader_.Feed(input, &consumed);
    input.remove_prefix(consumed);
    if (size_t skipped = reader_.TakeSkipped())
      Problem(Tag(socket_), std::to_string(skipped) + " bytes outside a frame skipped");
    if (outcome == FrameReader::Outcome::kError)
      Problem(Tag(socket_), "frame cut short or longer than the limit, dropped");
    if (outcome == FrameReader::Outcome::kComplete) OnFrame(reader_.body());
    if (dead_) break;
  }
  return true;
}

void Session::OnFrame(std::string_view body) {
  Frame frame;
  std::string detail;
  ParseError error = ParseFrame(body, &frame, &detail);
  if (error == ParseError::kNone && !CheckShape(frame, &detail)) error = ParseError::kSyntax;
  if (error != ParseError::kNone) {
    Problem(Tag(socket_), "malformed frame (" + detail + ")");
    // An operation whose header reads is answered, so the SMSC need not wait.
    bool header = error != ParseError::kSyntax || frame.ot != 0;
    if (header && frame.kind == FrameKind::kOperation)
      (void)Send(NackFrame(frame, error == ParseError::kChecksum ? kChecksumError : kSyntaxError));
    return;
  }
  DebugWrite(Tag(socket_) + " <-", DescribeFrame(frame));
  if (frame.kind == FrameKind::kOperation) {
    OnOperation(frame);
  } else if (window_.Close(frame.trn)) {
    results_.push_back(std::move(frame));
  } else {
    Problem(Tag(socket_),
            "result for TRN " + std::to_string(frame.trn) + " that is not outstanding, dropped");
  }
}

void Session::OnOperation(const Frame& frame) {
  switch (frame.ot) {
    case kOtAlert:
      (void)Send(AckFrame(frame, ""));
      return;
    case kOtDeliver:
    case kOtNotification:
      Deliver(frame);
      return;
    default:
      (void)Send(NackFrame(frame, kNotSupported));
  }
}

void Session::Deliver(const Frame& frame) {
  IncomingMessage message;
  std::string why;
  if (!DecodeIncoming(frame, &message, &why)) {
    Problem(Tag(socket_), "malformed " + std::to_string(frame.ot) + " operation: " + why);
    (void)Send(NackFrame(frame, kSyntaxError));
    return;
  }
  // The answer's SM is built from the AdC and SCTS fields of the delivered operation.
  std::string sm = MessageReference(frame.Field(f5x::kAdC), frame.Field(f5x::kSCTS));
  // Both answers carry the same SM. A refusal by the callback, or having no callback, gets error
  // 04.
  if (HandToCallback(Callback(), connection_, message))
    (void)Send(AckFrame(frame, sm));
  else
    (void)Send(NackFrame(frame, kNotAllowedNow, sm));
}

}  // namespace kel::emi
