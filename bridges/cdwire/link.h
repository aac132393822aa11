// One CIMD2 link as the library keeps it, and the work done on it: requests
// from the gateway (login, submit, alive) with their responses, and the
// operations the SMSC sends (deliver message, deliver status report, alive,
// logout), which are answered at once.
//
// Links are kept per socket in a registry. A link is known by its socket
// number and the socket's inode, so a number reused for a new socket (after
// the service closed the old one) gets a fresh link. Requests use the odd
// packet numbers 1-255 in turn; a response must repeat its request's number.
//
// While a request waits for its response, whatever the SMSC sends meanwhile
// is served as in Yield. A link on which the peer closed, a send failed, or
// the framing was lost is dead: every later request fails with -2 at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridges/cdwire/frame.h"

namespace kel::cimd {

inline constexpr int kResponseTimeoutMs = 60000;

struct Link {
  int socket = -1;
  uint64_t identity = 0;  // the socket's inode
  std::string connection;
  uint16_t next_packet = 1;
  Reader reader;
  bool dead = false;
};

// The link of `socket`, created or renewed as needed; `connection` is
// remembered for the callbacks. Null for a descriptor that is not open.
Link* FindLink(int socket, std::string_view connection);
// Starts the socket's link afresh (a new connection on it).
Link* ResetLink(int socket, std::string_view connection);

// Sends the request (its packet number is assigned here) and waits for the
// response. 0 with *response filled when the SMSC answered without an error
// code; else the SMSC's error code or -2 / -3.
int32_t Request(Link& link, Frame request, Frame* response, int timeout_ms = kResponseTimeoutMs);

// Serves the SMSC's operations for up to wait_ms (0: only what is waiting).
void Serve(Link& link, int wait_ms);

// Whether the link can still be used (not dead, peer not gone).
bool Usable(Link& link);

}  // namespace kel::cimd
