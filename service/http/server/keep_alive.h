// Persistent connections on the plain web port: whether a request lets its
// connection stay open, how a whole buffered answer is framed so that the
// client can tell where it ends, and how the next request on the same
// connection is found behind the one just handled.
//
// A connection stays open only when the client asked for it (HTTP/1.1
// without "Connection: close", or "Connection: keep-alive"), the request's
// end is known from its Content-length (no Transfer-Encoding), and the answer
// could be framed; every other answer ends with a close, as HTTP/1.0 does.
// A kept answer to an HTTP/1.1 request says "HTTP/1.1" in its status line,
// so that the client knows it may send the next request on the connection;
// an answer followed by the close keeps "HTTP/1.0", which says so by itself.
//
// Pure functions over untrusted input.
#pragma once

#include <string>

#include "service/http/server/request.h"

namespace kel::http {

// The client asked to keep the connection open, and the request's end is
// known. `request` must be complete.
bool WantsKeepAlive(const RequestBuffer& request);

// The request line ends in "HTTP/1.1".
bool IsHttp11(const RequestBuffer& request);

// Adds "Content-Length" (when absent) and "Connection: Keep-Alive" to a whole
// answer held in `response`, and with `http11` turns a status line's
// "HTTP/1.0" into "HTTP/1.1". False, with the answer untouched, when it does
// not start with an HTTP status line, has no end of headers, says
// "Connection: close", or carries a Content-length other than its body's.
bool FrameForKeepAlive(std::string* response, bool http11);

// Cuts what follows the request (its headers and Content-length bytes of
// body) off `request` and returns it: the start of the next request on a kept
// connection, which must not be read as part of this one's body.
std::string TakeFollowingBytes(RequestBuffer* request);

}  // namespace kel::http
