// The scripted CIMD2 SMSC of fake_cimd_smsc.py as a child process: started
// on a port held for the test, its frames (both directions) read back from
// its JSON-lines log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/interop/json_lite.h"

namespace kel::testing {

struct CimdScript {
  uint16_t port = 0;
  std::string user = "kel";
  std::string password = "secret";
  std::vector<std::string> rejects;  // "DEST:CODE"
  bool report = false;
  std::string mo;  // "param=value|..." delivered after the first login
  int drop_after = 0;
  int hold = 0;  // answers held until this many wait, then given last first
  // Connect to the gateway's receive listener on this port (from `source`)
  // and deliver `mo` there, instead of listening.
  uint16_t connect_to = 0;
  std::string source = "127.0.0.1";
};

class FakeCimdSmsc {
 public:
  // dir ends with '/'; nullptr with *error when python3 cannot run it.
  static std::unique_ptr<FakeCimdSmsc> Start(const std::string& dir, const CimdScript& script,
                                             std::string* error);
  ~FakeCimdSmsc();

  uint16_t port() const { return port_; }
  // Every frame so far, in order; `dir` "in" (from the gateway) or "out"
  // ("" both), op 0 = all.
  std::vector<JsonValue> Frames(const std::string& dir, int op = 0) const;
  bool WaitFor(const std::string& dir, int op, size_t count, int timeout_ms = 10000) const;
  // Distinct connections that sent a frame.
  size_t Connections() const;

 private:
  FakeCimdSmsc() = default;
  std::string log_;
  pid_t pid_ = -1;
  UniqueFd stdin_;
  uint16_t port_ = 0;
};

}  // namespace kel::testing
