// One HTTP request as received: the raw bytes (request line, headers, blank
// line, body), the completion test that tells when it is whole, and the
// header readers.
//
// The request is kept raw on purpose: its parameters are read from the raw
// bytes (params.h), so nothing is parsed ahead. The completion test rewrites the
// request line and headers in place (NUL bytes become spaces, a lone CR after
// a LF becomes a LF) exactly as the readers expect them; the body is left
// byte for byte as it came. Header readers look only inside the
// header block, so a body can never pose as a header.
//
// Pure functions over untrusted input; safe on any bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel::http {

struct RequestBuffer {
  std::string data;        // the bytes received so far
  size_t body_offset = 0;  // just past the blank line, once seen
  bool headers_complete = false;
  size_t content_length = 0;  // leading digits of "Content-length:"
  size_t scanned = 0;         // header bytes already cleaned of NULs

  std::string_view headers() const {
    return std::string_view(data).substr(0, headers_complete ? body_offset : data.size());
  }
  std::string_view body() const {
    return headers_complete ? std::string_view(data).substr(body_offset) : std::string_view();
  }
  // From the start to the first character below code 32.
  std::string_view request_line() const;
};

// The completion test: finds the end of the headers and the content length,
// cleaning bytes received since the last call. True when the blank line has
// been seen and the body holds at least Content-length bytes.
bool CheckComplete(RequestBuffer* request);

// Offset of the end of the header block in `text`, or nullopt: the first LF
// that is followed, after any run of spaces, CRs and NULs, by another LF. *body is
// set just past that second LF. Rewrites "\n\r" not followed by "\n" to
// "\n\n" (old clients end lines with CR).
std::optional<size_t> FindHeaderEnd(std::string* text, size_t* body);

// The value of header `name` (without the colon), found ignoring case only at
// the start of `headers` or right after a character below code 32, with the
// spaces after the colon skipped; the raw rest of the line follows.
std::optional<std::string_view> FindHeader(std::string_view headers, std::string_view name);

// "User-agent:" up to 100 characters, ending before the first character below 32.
std::string UserAgent(std::string_view headers);
// That value holds "Mozilla" (ignoring case): the caller is a browser.
bool FromBrowser(std::string_view headers);
// "Host:" up to 100 characters, ending at the first character of code 32 or below.
std::string HostHeader(std::string_view headers);
// "Accept:" up to max_chars, ending likewise.
std::string AcceptHeader(std::string_view headers, size_t max_chars);

struct BasicCredentials {
  std::string user;
  std::string password;
};
// "Authorization: Basic": up to 250 characters of credentials decoded with
// standard Base64 ('=' or any character outside the alphabet ends a group),
// split at the first ':' (no colon: empty password).
std::optional<BasicCredentials> BasicAuthorization(std::string_view headers);
std::string DecodeBase64(std::string_view text);

// Second token of the request line (at most 1024 characters, query included).
std::string RequestPath(std::string_view request_line);
// Request line begins with "POST " (ignoring case).
bool IsPost(std::string_view request_line);
// The request may change something: a method other than GET and HEAD, or a
// target with a query (every action of the gateway is a parameter).
bool MayChangeState(std::string_view request_line);

}  // namespace kel::http
