// The web server of relaysvc: HTTP on the plain web port and, when the TLS
// bridge holds a server certificate, HTTP/1.0 on the TLS port. The plain port
// is served by one event loop with worker threads (front_end.h), which keeps
// connections open between requests for clients that ask; on the TLS port one
// thread per accepted connection (started by the core's listener) reads one
// whole request. Either way the request cycle (request_cycle.h) checks the
// caller's address and login, dispatches on the path and answers; a
// connection that is not kept is closed gracefully.
//
// Module map:
//   front_end.h           the plain port's event loop and its threads
//   keep_alive.h          persistent connections
//   request_cycle.h       one request from login to answer
//   request.h, reader.h   the raw request, its completion test and reading
//   params.h, multipart.h the parameter reader and form-upload conversion
//   ip_filter.h, auth.h   address restrictions and web login
//   menu.h                static pages with block processing
//   routes.h              handlers that later interfaces plug in
//   send/ (send.h ...)    the message-submission interface
//   pages.h               generated answers
//
// Safe limits: at most "WebMaxConnections" requests are handled at once
// (more are answered 503 and closed); connections being read cost no slot
// but are bounded by the descriptor limit and a header deadline; one client
// address may hold at most "WebMaxConnectionsPerAddress" connections in any
// phase (the listener answers the next 503 at once); a request must arrive
// whole within "WebRequestTimeout" seconds; a request larger than
// "WebMaxRequestSize" is answered 413 and closed.
#pragma once

#include <string>

namespace kel::http {

// Connection handler for the core's TLS listener; owns `fd`.
void HandleWebTlsConnection(int fd);
// The listener's answer to a plain connection over the per-address limit: a
// 503 sent without waiting (the listener closes the socket).
void RefuseWebConnection(int fd);

// Requests being handled right now (for tests and status pages).
unsigned ActiveWebConnections();

}  // namespace kel::http
