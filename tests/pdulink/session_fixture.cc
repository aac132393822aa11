/*
 * Implements the client session fixture. SetUp registers the main INI file, empties the connection
 * section and [SMPP], sets a 2-second CommandTimeout, turns the debug log on without a stderr
 * copy, and writes the test name into it. It then records the log's size, so NewLogText returns
 * only what the library logged since. TearDown removes the receive callback, the inbound decoder
 * and the async submit hooks, so the next test starts without them.
 */
#include "tests/pdulink/session_fixture.h"

#include "pdulink/debug_log.h"
#include "pdulink/pdulink.h"
#include "pdulink/session_hooks.h"
#include "pdulink/settings.h"
#include "platform/files.h"
#include "userstore/userstore.h"

namespace kel::testing {

namespace {

std::string LogPath() { return userstore::DebugLogDir() + "SMPPDEBUG.LOG"; }

// A log that cannot be read counts as empty text.
std::string ReadLog() {
  std::string text;
  (void)fs::ReadFile(LogPath(), &text);
  return text;
}

}  // namespace

void ClientSessionTest::SetUp() {
  smpp::EnsureMainIniRegistered();
  SMSIniWriteProfileString(kSection, nullptr, nullptr);
  SMSIniWriteProfileString("SMPP", nullptr, nullptr);
  Set("CommandTimeout", "2");
  smpp::GlobalDebugLog().SetStderrCopy(false);
  SMPPSetDebugMode(1);
  smpp::GlobalDebugLog().Write("test",
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Taken after the test-name line is written, so that line never shows up in NewLogText.
  log_offset_ = ReadLog().size();
}

void ClientSessionTest::TearDown() {
  SMPPSetReceiveMessageCallback(nullptr);
  smpp::SetInboundDecoder(nullptr);
  smpp::SetAsyncSubmitHooks(nullptr, nullptr);
}

void ClientSessionTest::Set(const char* key, const char* value) {
  SMSIniWriteProfileString(kSection, key, value);
}

void ClientSessionTest::SetSmpp(const char* key, const char* value) {
  SMSIniWriteProfileString("SMPP", key, value);
}

std::string ClientSessionTest::NewLogText() const {
  std::string text = ReadLog();
  // If the log is now shorter than the recorded offset, the result is empty rather than a bad
  // substring.
  return text.size() > log_offset_ ? text.substr(log_offset_) : std::string();
}

int32_t ClientSessionTest::SubmitText(int socket, const std::string& text, std::string* message_id,
                                      SMPPMessageFlags flags, const char* gateway_id,
                                      const char* extra) {
  // A writable copy of the text is passed as the message buffer; id must hold whatever message id
  // the call writes back.
  std::string data = text;
  char id[100] = "";
  int32_t result =
      SMPPSubmitMessage(socket, nullptr, kSection, nullptr, "+4470000001", "+4479000002", 0, 0, "",
                        data.data(), flags, 0, id, gateway_id, extra);
  if (message_id) *message_id = id;
  return result;
}

Received::Received(const std::string& octets) : bytes(octets) { (void)smpp::Decode(bytes, &pdu); }

}  // namespace kel::testing
