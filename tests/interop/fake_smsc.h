// The fake SMSC of the interop tests as a child process: node running
// fake_smsc.js (on the npm package "smpp") with a config written per test,
// and the PDUs it received read back from its JSON-lines record.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "tests/interop/json_lite.h"

namespace kel::testing {

struct FakeSmscConfig {
  int port = 0;          // 0: any free port
  std::string tls_cert;  // both set: the SMSC speaks TLS
  std::string tls_key;
  int bind_status = 0;
  int submit_status = 0;
  std::map<std::string, int> reject;  // destination_addr -> command_status
  std::vector<int> status_sequence;   // statuses of the first submits in turn
  int response_delay_ms = 0;
  bool silent = false;  // never answers submit_sm / data_sm
  std::string drop;     // "after_bind" or "on_submit"
  int enquire_link_after_bind_ms = -1;
  int deliver_after_bind_ms = -1;
  int hold_batches = 0;                // answers held and sent in reverse, this many at once
  std::map<int, std::string> actions;  // n-th submit -> "nack", "unknown" or "drop"
  // Further members of the config object as JSON text ("\"deliveries\":
  // [...], \"receipts\": {...}"), for the keys fake_smsc.js describes.
  std::string extra_json;
};

class FakeSmsc {
 public:
  // Starts the SMSC with its files in dir (ending with '/'); nullptr with
  // *error when node or the script cannot be started.
  static std::unique_ptr<FakeSmsc> Start(const std::string& dir, const FakeSmscConfig& config,
                                         std::string* error);
  ~FakeSmsc();
  FakeSmsc(const FakeSmsc&) = delete;
  FakeSmsc& operator=(const FakeSmsc&) = delete;

  int port() const { return port_; }

  // Every PDU received so far, in order; RecordsOf() those of one command
  // ("submit_sm", "enquire_link_resp" ...).
  std::vector<JsonValue> Records() const;
  std::vector<JsonValue> RecordsOf(const std::string& command) const;
  // Waits until `count` records of the command exist; false on timeout.
  bool WaitFor(const std::string& command, size_t count, int timeout_ms = 5000) const;

 private:
  FakeSmsc() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  UniqueFd stdin_;  // closing it ends the SMSC
  UniqueFd stdout_;
  std::string record_path_;
};

// True when a "node" program is on the PATH.
bool NodeAvailable();

}  // namespace kel::testing
