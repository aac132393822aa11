// The plain web port's event loop. A few threads share one epoll set over the
// listening socket and every open connection; each takes one report at a time
// and deals with it: accepts, reads a request, handles a whole request and
// sends its answer, keeps an open connection between requests, drains a
// closing one. A connection is worked on by one thread at a time.
//
// There is one serving thread per processor to begin with. Handling a request
// may block (disk, accounting, a password check): when every thread has been
// busy for 50 ms without one becoming free, another is started, up to one per
// connection slot plus one, so the port keeps being served. Threads started
// so end after 30 s without work. No request changes hands between threads,
// which keeps the per-request cost low.
//
// Connections stay open between requests when the client asks for it
// (keep_alive.h); every other answer ends with the graceful close.
//
// Limits (the same as a thread per connection had):
//   - one client address holds at most "WebMaxConnectionsPerAddress"
//     connections in any phase: the next one is answered 503 at once;
//   - a request holds one of "WebMaxConnections" slots from the moment it has
//     been read whole until its answer has left; without a free slot it is
//     answered 503 and closed. Reading takes no slot, so slow senders cannot
//     keep requests that have arrived from being handled;
//   - the port's open connections in every phase are bounded by half the
//     descriptor limit (shared with the TLS port): beyond it a new one is
//     answered 503 and closed at once;
//   - a request's headers must arrive within 10 s (or "WebRequestTimeout",
//     when shorter) and the whole request within "WebRequestTimeout" seconds
//     of the first moment of reading (of the previous answer on a kept
//     connection), with no pause of 180 s; otherwise the connection is closed;
//   - a kept connection waits at most 5 s for its next request;
//   - a request over "WebMaxRequestSize" is answered 413 and closed, and is
//     never buffered beyond that size;
//   - the close drain (at most 60 s) and the delay before a failed login's
//     401 hold no slot and no thread.
#pragma once

#include "service/core/connection_gate.h"

namespace kel::http {

// Serves the listening socket until the stop flag rises or the socket fails.
void RunWebFrontEnd(int listen_fd, core::ConnectionGate& gate);

}  // namespace kel::http
