// The scripted UCP SMSC of the tests (ucp_smsc.py, python3) as a child
// process: started on a given port (or one the kernel picks) with its
// script options, every frame both ways read back from its JSON-lines log.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/interop/json_lite.h"

namespace kel::testing {

class UcpPeer {
 public:
  // `options`: extra command-line options of the script ("--reject", ...).
  static std::unique_ptr<UcpPeer> Start(const std::string& dir, int port,
                                        const std::vector<std::string>& options,
                                        std::string* error);
  ~UcpPeer();
  UcpPeer(const UcpPeer&) = delete;
  UcpPeer& operator=(const UcpPeer&) = delete;

  int port() const { return port_; }
  std::vector<JsonValue> Records() const;
  // Frames in direction `dir` ("in": from the gateway) of operation type
  // `ot` and kind ("O" or "R"); every one when ot is 0.
  std::vector<JsonValue> Frames(const std::string& dir, int ot = 0,
                                const std::string& kind = "O") const;
  // Events ("connect", "close", "drop") seen so far.
  int Events(const std::string& name) const;

 private:
  UcpPeer() = default;
  pid_t pid_ = -1;
  UniqueFd stdin_;
  std::string log_path_;
  int port_ = 0;
};

}  // namespace kel::testing
