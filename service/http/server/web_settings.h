// Settings of the web server, read once when the first connection arrives
// (after start-up has built its lists) and read-only afterwards.
//
// Besides the keys operators know ("WebAuth", "WebMenu", "SSLRedirect" ...),
// these keys bound what one caller can take:
//   "WebMaxConnections"   requests handled at once (default 256); a request
//                         read whole while all are taken is answered 503 and
//                         closed. Connections still being read, kept ones
//                         waiting for their next request and closing ones
//                         take no slot: together they are bounded by
//                         `max_open` (half the descriptor limit), and a
//                         request's headers must arrive within
//                         `header_timeout_ms` (10 s, or "WebRequestTimeout"
//                         when shorter; the TLS handshake included).
//   "WebMaxRequestSize"   bytes of one request (default 4194304); a larger
//                         request is answered 413 and closed.
//   "WebRequestTimeout"   seconds in which a request must arrive whole and
//                         its answer be taken (default 120).
//   "WebMaxRecipients"    recipients of one submission (default 10000); more
//                         are refused with a clear error and nothing written.
//   "LocalSystemPassword" password of the built-in "localsystem" login; no
//                         default: the login works only once it is set, and
//                         only from this host.
// ("WebMaxConnectionsPerAddress" is enforced by the listener, core/settings.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kel::http {

struct WebSettings {
  bool web_auth = false;
  bool web_menu = true;
  bool separate_user_queues = true;
  bool ssl_redirect = false;
  uint16_t web_port = 0;
  uint16_t tls_port = 0;  // 0 unless the TLS server is ready
  std::string realm;      // [MMSC] HostName, or the product name
  unsigned max_connections = 256;
  size_t max_open = 512;  // open connections of both web ports, in every phase
  unsigned header_timeout_ms = 10000;
  size_t max_request = 4u << 20;
  unsigned request_timeout_ms = 120000;
  size_t max_recipients = 10000;
  std::string local_system_password;  // "" = the local-system login is off
  std::vector<std::string> allowed;
  std::vector<std::string> blocked;
  std::vector<std::string> local_addresses;  // of this host, for the local login
};

const WebSettings& WebConfig();
// Reads every key now (the first WebConfig() does it otherwise).
void LoadWebSettings();

}  // namespace kel::http
