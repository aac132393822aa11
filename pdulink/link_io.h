// Sending PDUs and looking at the state of a link, plain or through the TLS
// bridge.
//
// SendPdu() writes one whole PDU (dumped to the debug log first) under the
// socket's write lock, so PDUs from two threads never interleave. A peer
// that stops reading does not hold the sender forever: after kSendTimeoutMs
// without progress the send counts as short. SIGPIPE is never raised.
//
// CheckLinkStatus() is the library's test of a dead link: a socket with
// nothing to read is fine; one whose peer has closed (a zero-length read),
// or that reports an error, is dead, and its sending side is shut down.
#pragma once

#include <cstdint>
#include <string_view>

#include "pdulink/pdulink.h"

namespace kel::smpp {

inline constexpr int kSendTimeoutMs = 30000;

// Octets sent (the whole length on success).
size_t SendPdu(int socket, SMPPTlsSession tls, std::string_view pdu);

// 1 usable, 0 dead; messages under "SMPPCheckLinkStatus".
int32_t CheckLinkStatus(int socket);

// poll() for one descriptor: 1 ready, 0 timed out, -1 error (errno set).
int PollOne(int fd, short events, int timeout_ms, short* revents = nullptr);

}  // namespace kel::smpp
