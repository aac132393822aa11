// The HTTP peer of the outbound tests: url_test_server.py (python's
// http.server) as a child process with a plain HTTP port, a TLS port whose
// certificate comes from a CA made by openssl for the test, and a proxy
// port; every request it saw is read back from its JSON-lines log.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/interop/json_lite.h"

namespace kel::testing {

// Writes ca.crt, server.crt and server.key into dir (ending with '/'); the
// server certificate names `san` ("DNS:localhost").
bool MakeTestCa(const std::string& dir, const std::string& san, std::string* error);

class UrlPeer {
 public:
  // With tls the peer serves dir's server.crt/server.key on https_port();
  // answers_file is the accounting answers JSON (may not exist yet).
  static std::unique_ptr<UrlPeer> Start(const std::string& dir, bool tls,
                                        const std::string& answers_file, std::string* error);
  ~UrlPeer();
  UrlPeer(const UrlPeer&) = delete;
  UrlPeer& operator=(const UrlPeer&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  int proxy_port() const { return proxy_port_; }
  std::string Http(const std::string& path) const;  // "http://127.0.0.1:port" + path

  // Every request so far: {"server", "conn", "line", "headers"}.
  std::vector<JsonValue> Requests() const;
  // Those whose request line contains `text`.
  std::vector<JsonValue> RequestsWith(const std::string& text) const;

 private:
  UrlPeer() = default;
  pid_t pid_ = -1;
  UniqueFd stdin_;
  std::string log_path_;
  int http_port_ = 0;
  int https_port_ = 0;
  int proxy_port_ = 0;
};

}  // namespace kel::testing
