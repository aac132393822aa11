// The plain web port's event loop. One thread (the listener's) accepts
// connections, reads requests, keeps open connections between requests and
// drains closing ones, all without blocking, over one epoll set; a complete
// request is handed to a worker (web_workers.h), which handles it, sends the
// answer and hands the connection back.
//
// Connections stay open between requests when the client asks for it
// (keep_alive.h); every other answer ends with the graceful close.
//
// Limits (the same as a thread per connection had):
//   - one client address holds at most "WebMaxConnectionsPerAddress"
//     connections in any phase: the next one is answered 503 at once;
//   - a connection holds one of "WebMaxConnections" slots from its accept
//     until its answer has left, and while it waits (at most 5 s) for its next
//     request; without a free slot it is answered 503 and closed at once;
//   - a request must arrive whole within "WebRequestTimeout" seconds of the
//     first moment of reading (of the previous answer on a kept connection),
//     and with no pause of 180 s; otherwise the connection is closed;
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
