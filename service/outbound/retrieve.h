// RetrieveURL: the one small HTTP/1.1 client of the service. Used for the
// accounting callbacks, 2-way commands whose action is a URL, HTTP SMSCs,
// content fetched for the HTTP interfaces and the applications' delivery
// callbacks.
//
// It issues a GET, or a POST with a body (directly, or through a proxy: absolute URI for http,
// CONNECT for https), over TLS for https, follows redirects up to a depth of
// 9 (a POST only through 307 and 308, which keep the method and the body;
// another redirect of a POST is a failure, so no body is silently dropped),
// and can keep the connection open in a caller's KeepAliveSlot for the
// next request to the same host and port. The answer is read by
// WaitForResponse: chunked and Content-Length bodies, or up to the close.
// One time limit (120 s by default) covers the whole fetch, from connecting
// to the last byte of the answer and through every redirect, and the answer
// is capped (16 MiB by default), so neither a silent, a trickling nor an
// endless server can hold a thread or its memory. Shutdown ends a wait
// within a second.
//
// https needs the TLS bridge; when it is not available an https URL fails
// (it is never sent in the clear). The server's certificate and host name
// are verified unless the caller sets verify_server to false.
//
// Every step and failure is logged under "RetrieveURL" (passwords masked).
// Any thread may call; nothing is shared except the caller's slot, which
// the caller must not use from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "service/outbound/fetch_guard.h"
#include "service/outbound/url_link.h"

namespace kel::outbound {

// The user agent of every request.
inline constexpr std::string_view kUserAgent = "Kel SMS/MMS Gateway v2009.06.08";
inline constexpr int kMaxRedirectDepth = 9;

// An idle connection kept for the next request; it is reused only for the
// same scheme, host, port and proxy.
struct KeepAliveSlot {
  UrlLink link;
  std::string key;  // "https://host:port via proxy"
};

struct RetrieveOptions {
  std::string proxy;           // "host[:port]", empty for none
  bool accept_errors = false;  // a 4xx/5xx answer counts as success
  KeepAliveSlot* keep_alive = nullptr;
  bool verify_server = true;  // false: no certificate checks on https
  int timeout_s = 120;        // for the whole fetch (connect, answer, redirects)
  size_t max_response_bytes = 16u * 1024 * 1024;
  std::string bind_ip;  // local dotted IPv4 address to connect from, "" for any
  // When set, only servers it allows are connected to, on every redirect
  // too; such a fetch never goes through a proxy or a kept-alive link.
  const FetchGuard* guard = nullptr;
  // When set, the same for a check that also sees the URL's port: only a
  // server for which it holds is connected to, on every redirect too, never
  // through a proxy or a kept-alive link.
  std::function<bool(std::string_view host, uint16_t port, const net::IpAddress& address)>
      allow_server;
  // "POST" sends `body` with `body_type` as its Content-Type; "" is a GET.
  std::string method;
  std::string body;
  std::string body_type;
};

// Which step of opening the link failed.
enum class LinkFailure { kNone, kConnect, kProxyRefused, kTls };

struct UrlResponse {
  bool ok = false;
  int status = 0;
  // The response as received (header, then the body with any chunk framing
  // removed); also kept when a complete answer was refused.
  std::string raw;
  size_t body_offset = 0;
  size_t body_length = 0;
  std::string content_type;  // at most 100 characters
  std::string error;         // why it failed, as logged
  bool no_link = false;      // no connection: connect, proxy tunnel or TLS failed
  bool not_allowed = false;  // the guard refused the server (no_link is set too)
  LinkFailure link_failure = LinkFailure::kNone;
  std::string tls_info;  // the TLS bridge's diagnostics of a failed handshake
  std::string_view body() const { return std::string_view(raw).substr(body_offset, body_length); }
};

UrlResponse RetrieveURL(std::string_view url, const RetrieveOptions& options = {}, int depth = 0);

// Reads one response from the link into *reader's message. Logs under
// "HttpResponseWait". The limit holds for the whole answer, however it
// trickles in. Returns the bytes received (0 when nothing complete arrived;
// *error says why).
class ResponseReader;
size_t WaitForResponse(UrlLink& link, ResponseReader* reader, int timeout_s, std::string* error);
size_t WaitForResponseMs(UrlLink& link, ResponseReader* reader, uint32_t limit_ms,
                         std::string* error);

}  // namespace kel::outbound
