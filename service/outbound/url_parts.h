// The pieces of a URL that the URL client needs, and the small encoders it
// uses on them.
//
// A URL without a scheme is read as "http://"; only http and https are
// accepted (scheme compared ignoring case). The host part runs to the first
// '/' (the rest, without that '/', is the path); "user:password@" before the
// host gives Basic credentials; ":port" after it the port, by default 80, or
// 443 for https. A proxy is "host[:port]", port 80 by default. Pure
// functions, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::outbound {

struct UrlParts {
  bool https = false;
  std::string user;  // Basic credentials, empty when none
  std::string password;
  bool has_credentials = false;
  std::string host;
  uint16_t port = 80;
  std::string path;  // after the first '/', may be empty
  uint16_t DefaultPort() const { return https ? 443 : 80; }
  // "host" or "host:port" when the port is not the scheme's default.
  std::string HostField() const;
};

// nullopt for another scheme, an empty host or a bad port number.
std::optional<UrlParts> ParseUrl(std::string_view url);

struct ProxyAddress {
  std::string host;
  uint16_t port = 80;
};
// nullopt when empty, longer than 57 characters or the port is bad.
std::optional<ProxyAddress> ParseProxy(std::string_view proxy);

// The URL with its secrets written as "****", for log lines and pages: the
// password of "user:password@" and the values of query parameters named
// like a password ("pass" or "pwd" in the name, any case).
std::string UrlForLog(std::string_view url);

// Standard Base64 with '=' padding.
std::string EncodeBase64(std::string_view bytes);

}  // namespace kel::outbound
