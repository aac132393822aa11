// One CIMD2 link as the library keeps it, and the work done on it: requests
// from the gateway (login, submit, alive) with their responses, and the
// operations the SMSC sends (deliver message, deliver status report, alive,
// logout), which are answered at once.
//
// Links are kept per socket in a registry. A link is known by its socket
// number and the socket's identity, so a number reused for a new socket (after
// the service closed the old one) gets a fresh link. Requests use the odd
// packet numbers 1-255 in turn, skipping those still outstanding; a response
// must repeat its request's number.
//
// Windowed submits (SendSubmit) go out without waiting: each keeps its packet
// number until its response arrives, and is completed by whatever call reads
// that response (Request, Serve, TakeCompleted). One whose response does not
// come within kResponseTimeoutMs completes with -3; its number stays taken
// for kHoldMs more, so that a late response is never read as the answer to a
// newer request. When all 128 numbers are taken a new request waits.
//
// While a request waits for its response, whatever the SMSC sends meanwhile
// is served as in Yield, and so is what came in the same read behind the
// response: no call returns with a whole frame left unserved in the reader,
// where a wait on the socket would not see it. A link on which the peer closed, a send failed, or
// the framing was lost is dead: every later request fails with -2 at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/cdwire/frame.h"
#include "platform/net.h"

namespace kel::cimd {

inline constexpr int kResponseTimeoutMs = 60000;

inline constexpr uint32_t kHoldMs = 120000;

// A windowed submit on the wire: what the accepted response needs to record
// the SMSC's id for its status report.
struct Outstanding {
  uint32_t ticket = 0;
  uint32_t sent_ms = 0;
  bool expired = false;  // completed with -3; the number is held until hold_ms
  std::string recip;
  std::string sender;
  std::string extra_parms;
};

struct Completed {
  uint32_t ticket = 0;
  int32_t result = 0;
};

struct Link {
  int socket = -1;
  net::SocketIdentity identity;  // of the socket the link began on
  std::string connection;
  uint16_t next_packet = 1;
  Reader reader;
  bool dead = false;
  std::map<uint16_t, Outstanding> outstanding;  // by packet number
  std::vector<Completed> completed;             // not yet taken by the caller
  uint32_t next_ticket = 1;
};

// The link of `socket`, created or renewed as needed; `connection` is
// remembered for the callbacks. Null for a descriptor that is not open.
Link* FindLink(int socket, std::string_view connection);
// Starts the socket's link afresh (a new connection on it).
Link* ResetLink(int socket, std::string_view connection);

// What a request does with an accepted response before anything that came
// behind it is served (a submit records the SMSC's id there, so that a
// status report in the same read finds it).
using AcceptedHook = std::function<void(const Frame& response)>;

// Sends the request (its packet number is assigned here) and waits for the
// response. 0 with *response filled when the SMSC answered without an error
// code; else the SMSC's error code or -2 / -3. The frames that arrived in
// the same read as the response are served before it returns, after
// on_accepted: the caller may then wait on the socket for the next ones.
int32_t Request(Link& link, Frame request, Frame* response, int timeout_ms = kResponseTimeoutMs,
                const AcceptedHook& on_accepted = {});

// Sends a windowed submit (its packet number assigned here; while all are
// taken it serves the link up to timeout_ms for one to come free). 0 with
// *ticket set, or -2 / -3.
int32_t SendSubmit(Link& link, Frame submit, Outstanding context, uint32_t* ticket,
                   int timeout_ms = kResponseTimeoutMs);
// Serves the link for up to wait_ms, returning as soon as a windowed submit
// has completed, and hands over every completed one (answered, refused,
// timed out, or failed with -2 when the link died).
std::vector<Completed> TakeCompleted(Link& link, int wait_ms);

// Serves the SMSC's operations for up to wait_ms (0: only what is waiting).
void Serve(Link& link, int wait_ms);

// Whether the link can still be used (not dead, peer not gone).
bool Usable(Link& link);

}  // namespace kel::cimd
