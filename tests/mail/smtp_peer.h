// The test mail relay: smtp_peer.py (aiosmtpd) as a child process on
// 127.0.0.1, optionally with STARTTLS (a certificate from a CA made by
// openssl in the test's folder) and a required login; every transaction it
// ended is read back from its JSON-lines log.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/interop/json_lite.h"

namespace kel::testing {

struct SmtpPeerOptions {
  std::string cert, key;       // STARTTLS offered and required when set
  std::string user, password;  // a login required when set
};

class SmtpPeer {
 public:
  static std::unique_ptr<SmtpPeer> Start(const std::string& dir, const SmtpPeerOptions& options,
                                         std::string* error);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  // Every transaction so far: {"result", "from", "rcpt", "data", "tls", "user"}.
  std::vector<JsonValue> Transactions() const;
  // The accepted ones (result 250) whose data contains `text`.
  std::vector<JsonValue> Accepted(const std::string& text) const;

 private:
  SmtpPeer() = default;
  pid_t pid_ = -1;
  UniqueFd stdin_;
  std::string log_path_;
  int port_ = 0;
};

}  // namespace kel::testing
