// An SMPP client (ESME) of the interop tests as a child process: node
// running fake_esme.js (on the npm package "smpp") with a config written per
// test, its exit awaited, and the PDUs it received read back from its
// JSON-lines record.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/interop/json_lite.h"

namespace kel::testing {

struct FakeEsmeConfig {
  int port = 0;        // the server to connect to on 127.0.0.1
  std::string tls_ca;  // set: speak TLS, trusting this PEM certificate
  std::string bind = "bind_transceiver";
  std::string system_id;
  std::string password;
  struct Submit {
    std::string destination;
    std::string text;      // UTF-8; the package picks the data_coding
    int data_coding = -1;  // -1: chosen by the package
    int registered_delivery = 0;
    bool payload = false;  // the text goes as message_payload, short_message empty
  };
  std::vector<Submit> submits;
  // Sent after `submits`: short_message as raw octets (hex), with this
  // data_coding and esm_class (0x40: the octets start with a UDH).
  struct RawSubmit {
    std::string destination;
    std::string hex;
    int data_coding = 4;
    int esm_class = 0;
  };
  std::vector<RawSubmit> raw_submits;
  // Sent after the submits: the "steps" array of fake_esme.js as JSON text
  // (its answers are the records of command "step"), empty for none.
  std::string steps_json;
  int deliveries = 0;     // deliver_sm to wait for
  int enquire_links = 0;  // enquire_link from the server to wait for
  int timeout_ms = 20000;
};

class FakeEsme {
 public:
  // Starts the client with its files in dir (ending with '/'); nullptr with
  // *error when node cannot be started.
  static std::unique_ptr<FakeEsme> Start(const std::string& dir, const FakeEsmeConfig& config,
                                         std::string* error);
  ~FakeEsme();
  FakeEsme(const FakeEsme&) = delete;
  FakeEsme& operator=(const FakeEsme&) = delete;

  // The exit status once the client has ended (0 done, 2 failed, 3 bind
  // refused), or -1 when it is still running after timeout_ms.
  int Wait(int timeout_ms);

  std::vector<JsonValue> RecordsOf(const std::string& command) const;
  // What the client wrote to its standard output and error.
  std::string Output() const;

 private:
  FakeEsme() = default;

  pid_t pid_ = -1;
  int status_ = -1;
  std::string record_path_;
  std::string output_path_;
};

}  // namespace kel::testing
