/*
 * Writes PDUs on a plain socket or through the TLS hook, and tests whether a link is still alive.
 * SendPdu dumps the PDU, takes the socket's write lock from the shared socket state and picks the
 * TLS or the plain loop. PollOne turns the platform event wait into poll-style results, which the
 * plain loop uses to wait for buffer space.
 */
#include "pdulink/link_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "pdulink/session_log.h"
#include "pdulink/socket_state.h"
#include "pdulink/tls_hook.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace kel::smpp {

namespace {

constexpr std::string_view kCheckTag = "SMPPCheckLinkStatus";

size_t SendPlain(int socket, std::string_view pdu) {
  size_t sent = 0;
  uint32_t last_progress = kel::TickMs();
  while (sent < pdu.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT lets the loop apply its
    // own timeout.
    ssize_t n = ::send(socket, pdu.data() + sent, pdu.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      last_progress = kel::TickMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Time counts from the last octet sent, so a slow peer that still makes progress is not cut
      // off.
      uint32_t spent = kel::TickElapsed(kel::TickMs(), last_progress);
      if (spent >= static_cast<uint32_t>(kSendTimeoutMs)) break;
      if (PollOne(socket, POLLOUT, kSendTimeoutMs - static_cast<int>(spent)) < 0) break;
      continue;
    }
    // A zero return or any other error ends the send, and the short count reports it.
    break;
  }
  return sent;
}

size_t SendTls(SMPPTlsSession tls, std::string_view pdu) {
  size_t sent = 0;
  while (sent < pdu.size()) {
    int n = TlsSend(tls, pdu.data() + sent, static_cast<int>(pdu.size() - sent));
    // The TLS path has no timeout of its own; any non-positive return ends the send.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

}  // namespace

int PollOne(int fd, short events, int timeout_ms, short* revents) {
  net::EventResult r = net::WaitForEvents(fd, events, timeout_ms);
  if (revents) *revents = r.revents;
  if (r.state == net::EventResult::kFailed) {
    errno = r.error;
    return -1;
  }
  if (r.state == net::EventResult::kTimeout) return 0;
  // The wait can succeed on a descriptor that names nothing; this reports it as EBADF.
  if (r.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  return 1;
}

size_t SendPdu(int socket, SMPPTlsSession tls, std::string_view pdu) {
  // The dump happens before the lock is taken.
  SessionDump(PacketDirection::kSent, socket, pdu);
  std::lock_guard lock(StateOf(socket).write_mu);
  return UsesTls(tls) ? SendTls(tls, pdu) : SendPlain(socket, pdu);
}

int32_t CheckLinkStatus(int socket) {
  int error = 0;
  net::LinkState state = net::PeekLinkState(socket, &error);
  if (state == net::LinkState::kOpen) return 1;
  ForgetSocketIdentity(socket);  // dead: the caller will close it
  if (state == net::LinkState::kClosed) {
    ::shutdown(socket, SHUT_WR);
    SessionLog(socket, kCheckTag, "SMPP Debug:  ioctlsocket failed, no data");
    return 0;
  }
  // A handle that names nothing fails the wait for readability already.
  std::string_view call = error == EBADF ? "select" : "ioctlsocket";
  SessionLog(socket, kCheckTag,
             Fmt("SMPP Debug:  %.*s failed, WSAGetLastError reports %lu",
                 static_cast<int>(call.size()), call.data(), static_cast<unsigned long>(error)));
  return 0;
}

}  // namespace kel::smpp
