/*
 * Reads one request from a connection into a RequestBuffer. Each turn of ReadRequest first asks
 * JudgeRequest (which calls CheckComplete) whether the bytes so far are whole or too large. If
 * neither, it calls WaitReadable, which waits in slices of at most one second while checking for
 * shutdown, TLS data already pending, and the idle, header and total deadlines. It then reads what
 * the socket reports as waiting, appending it to the buffer and capping the read at one byte past
 * max_request. The buffer and the last_data time carry state from one turn to the next.
 */
#include "service/http/server/reader.h"

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"
#include "platform/net.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::http {
namespace {

constexpr size_t kInitialSize = 2048;
constexpr size_t kTlsMinRead = 1024;
constexpr const char* kSource = "ProcessRead";

int TlsPending(const Connection& c) {
  auto pending = core::Libraries().tls.sslDataPending;
  return (c.tls() && pending) ? pending(c.session()) : 0;
}

// Waits until data is ready; false (logged) on timeout, error or shutdown.
bool WaitReadable(const Connection& c, uint32_t start, uint32_t last_data, const ReadLimits& limits,
                  bool headers_in) {
  // Before the headers are in, the earlier of the two deadlines applies. For example, with a total
  // of 120000 and a header limit of 60000, the deadline is 60000 until the blank line is seen,
  // then 120000.
  const uint32_t deadline = headers_in
                                ? limits.total_timeout_ms
                                : std::min(limits.total_timeout_ms, limits.header_timeout_ms);
  for (;;) {
    if (core::StopRequested()) return false;
    // Data already buffered inside the TLS session counts as readable, so the wait returns without
    // asking the socket.
    if (TlsPending(c) > 0) return true;
    uint32_t now = TickMs();
    uint32_t idle = TickElapsed(now, last_data);
    if (idle >= limits.idle_timeout_ms) {
      core::DebugLine(kSource, "Timeout from Winsock:select");
      return false;
    }
    uint32_t taken = TickElapsed(now, start);
    if (taken >= deadline) {
      core::DebugLinef(kSource, "Request not complete within %u seconds", deadline / 1000);
      return false;
    }
    // Both subtractions stay non-negative because of the two checks above. For example, after
    // 179500 ms idle, left is 500, so the slice is 500 ms, not 1000.
    uint32_t left = std::min(limits.idle_timeout_ms - idle, deadline - taken);
    int slice = static_cast<int>(std::min<uint32_t>(1000, left));
    net::WaitResult wait = net::WaitReadable(c.fd(), slice);
    if (wait.state == net::WaitResult::kReadable) return true;
    if (wait.state == net::WaitResult::kFailed) {
      core::DebugLinef(kSource, "Error %lu from Winsock:select",
                       static_cast<unsigned long>(wait.error));
      return false;
    }
  }
}

}  // namespace

ReadOutcome JudgeRequest(RequestBuffer* request, size_t max_request) {
  if (CheckComplete(request)) return ReadOutcome::kComplete;
  // A request is refused from its Content-length alone. For example, body_offset 300 plus 5000000
  // exceeds 4194304, so it is refused before any of the body arrives.
  if (request->headers_complete && request->body_offset + request->content_length > max_request)
    return ReadOutcome::kTooLarge;
  return request->data.size() > max_request ? ReadOutcome::kTooLarge : ReadOutcome::kIncomplete;
}

ReadOutcome ReadRequest(Connection& c, const ReadLimits& limits, RequestBuffer* request) {
  std::string& buf = request->data;
  buf.reserve(kInitialSize);
  uint32_t start = TickMs();
  uint32_t last_data = start;
  while (!core::StopRequested()) {
    ReadOutcome judged = JudgeRequest(request, limits.max_request);
    if (judged == ReadOutcome::kComplete) break;
    if (judged == ReadOutcome::kTooLarge) return judged;
    if (TickElapsed(TickMs(), last_data) > limits.idle_timeout_ms) break;
    if (!WaitReadable(c, start, last_data, limits, request->headers_complete)) break;
    net::IoResult pending_bytes = net::PendingBytes(c.fd());
    if (!pending_bytes.ok()) {
      core::DebugLinef(kSource, "Error %lu from Winsock:ioctlsocket",
                       static_cast<unsigned long>(pending_bytes.error));
      break;
    }
    int waiting = static_cast<int>(pending_bytes.bytes);
    if (c.tls()) {
      int pending = TlsPending(c);
      // An empty socket with a real TLS pending count (neither 0 nor -1) reads that count instead.
      if (waiting == 0 && pending != 0 && pending != -1) waiting = pending;
    }
    if (waiting <= 0) {
      core::DebugLine(kSource, "End of socket");
      break;
    }
    size_t want = static_cast<size_t>(waiting);
    if (c.tls()) want = std::max(want, kTlsMinRead);
    if (buf.size() + want > limits.max_request) {
      // Read no more than the limit allows; one byte past it proves the excess.
      want = limits.max_request + 1 - std::min(buf.size(), limits.max_request);
    }
    size_t old = buf.size();
    if (buf.capacity() < old + want) {
      // The buffer grows by half again or to the need plus 16, whichever is more, but never past
      // max_request + 17.
      size_t grown = std::max(buf.capacity() + buf.capacity() / 2, old + want + 16);
      buf.reserve(std::min(grown, limits.max_request + 17));
    }
    buf.resize(old + want);
    long n = c.Recv(buf.data() + old, want);
    if (n < 0) {
      // On error, the buffer is shrunk back so the unfilled tail does not stay in it.
      buf.resize(old);
      core::DebugLinef(kSource, "Error %lu from Winsock:recv", static_cast<unsigned long>(errno));
      break;
    }
    buf.resize(old + static_cast<size_t>(n));
    if (n == 0) {
      core::DebugLine(kSource, "End of socket");
      break;
    }
    last_data = TickMs();
    if (buf.size() > limits.max_request) return ReadOutcome::kTooLarge;
  }
  // Bytes read before a break (for example, the peer closing right after its last byte) may still
  // complete the request.
  if (CheckComplete(request)) return ReadOutcome::kComplete;
  if (!buf.empty())
    core::DebugLinef(kSource, "Incomplete request - %u bytes", static_cast<unsigned>(buf.size()));
  return ReadOutcome::kIncomplete;
}

}  // namespace kel::http
