// Fixture of the client session tests: a connection section in the INI file
// of the test binary's data root, the debug log switched on (its new lines
// can be read back), and links to a FakePeer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pdulink/pdulink.h"
#include "tests/pdulink/fake_peer.h"

namespace kel::testing {

class ClientSessionTest : public ::testing::Test {
 protected:
  static constexpr const char* kSection = "SMPP - smsc.test:2775";

  void SetUp() override;
  void TearDown() override;

  // A key of the connection section (nullptr deletes it) or of [SMPP].
  void Set(const char* key, const char* value);
  void SetSmpp(const char* key, const char* value);
  // SMPPDEBUG.LOG lines written since SetUp.
  std::string NewLogText() const;

  // Submits a text message with the C entry point; message_id gets the id.
  int32_t SubmitText(int socket, const std::string& text, std::string* message_id = nullptr,
                     SMPPMessageFlags flags = 0, const char* gateway_id = "",
                     const char* extra = "");

 private:
  size_t log_offset_ = 0;
};

// The decoded fields of a PDU the peer received; the views of pdu point
// into bytes, so a Received is neither copied nor moved.
struct Received {
  explicit Received(const std::string& octets);
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;
  const std::string bytes;
  smpp::Pdu pdu;
};

}  // namespace kel::testing
