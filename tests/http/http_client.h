// A minimal HTTP/1.0 client for the integration tests: raw bytes in, the
// whole answer (until the server closes) out.
#pragma once

#include <cstdint>
#include <string>

namespace kel::testing {

struct HttpAnswer {
  bool connected = false;
  std::string text;  // status line, headers and body
  int status() const;
  std::string body() const;
};

// Connects from `source` (a loopback address) to 127.0.0.1:port, sends
// `request`, reads until the server closes or timeout_ms pass.
HttpAnswer Exchange(uint16_t port, const std::string& request, int timeout_ms = 20000,
                    const std::string& source = "127.0.0.1");
// "GET <target> HTTP/1.0" with the extra header lines.
HttpAnswer Get(uint16_t port, const std::string& target, const std::string& headers = "");
HttpAnswer PostForm(uint16_t port, const std::string& target, const std::string& body,
                    const std::string& headers = "");
std::string Base64(const std::string& text);

}  // namespace kel::testing
