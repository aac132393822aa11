// The session driver of a GSM modem connection (a device path, "COMn:" or
// "IPModem - host:port"; modem_device.h reaches it).
//
// Connect opens the device ("Re-initializing modem:  %s ..."); Login brings
// it into SMS operation: functionality, PIN, "CommandPreInit%u", ATZ and
// ATE0V1, identification (Wavecom, Nokia), SMS service (AT+CSMS), PDU or
// text mode (AT+CMGF), new-message indications and storage when receiving,
// the SMS bearer, AT+CMEE=1 and "CommandPostInit%u". A failed step fails the
// login with its "Modem Failure -- ..." text, which the loop reports.
//
// Serve runs the queue scan with this driver's Submit, and between passes:
// reads and deletes received messages from the modem's storage (every 10 s,
// at once after "+CMTI"/"+CDSI"), and tests an idle modem every 60 s and
// after every failed send or read. A failed test ("modem test failed")
// ends the session: the loop re-opens and re-initialises the modem after
// its reconnect wait.
//
// Submit writes one message with AT+CMGS (modem_pdu.h builds the PDU) and
// records its reference for status reports. A message whose send failed is
// retried by the retry schedule; a modem that went away never makes a
// message fail for good, and nothing is deleted before the modem said OK.
// Received messages are deleted from the modem only after the store took
// them.
//
// One ModemSession per connection thread and outer pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/modem_device.h"
#include "service/connections/modem_receive.h"
#include "service/connections/session_driver.h"

namespace kel::connections {

class ModemSession : public SessionDriver {
 public:
  explicit ModemSession(ConnectionState& state);

  // SessionDriver
  const LinkTexts& texts() const override;
  LinkTarget Target() const override;
  bool LibraryAvailable() const override { return true; }
  int32_t Connect(const Link& link, const std::string& host, uint32_t port) override;
  int32_t Login(const Link& link) override;
  void Serve(const Link& link) override;
  void Drop(const Link& link) override;
  std::string ErrorText(int32_t code) const override;

  // ScanCycle
  core::ConnectionKind protocol() const override { return core::ConnectionKind::kModem; }
  std::string_view route_name() const override { return route_name_; }
  void PrepareMessage(queue::SmsMessage* message) override;
  bool Submit(QueuedMessage* m) override;
  void ReloadCheck() override;

 private:
  struct SendResult {
    bool ok = false;
    std::string error;
    std::string reference;  // the number after "+CMGS:"
  };

  // Initialisation steps; each returns "" or the failure text.
  std::string Initialise();
  std::string InitSmsService();
  std::string InitMessageFormat();
  void InitReceiving();
  void SendNumbered(const char* key);
  void CheckFunctionality();

  SendResult SendWithRetries(const queue::SmsMessage& message);
  SendResult SendOnce(const queue::SmsMessage& message);
  std::string MessageBody(const queue::SmsMessage& message, std::string* command);
  bool LearnServiceCentre();
  void RecordReference(const QueuedMessage& m, const std::string& reference);

  bool Poll();
  bool PollStorage(const std::string& storage);
  // `refused`: the modem answered the listing command with ERROR.
  bool ReadListing(const std::string& command, const std::string& storage, bool* refused = nullptr);
  void OnIndication(const Indication& ind);
  // Status reports that arrived during a send, handled once its reference
  // is recorded (a quick report may come with the "+CMGS:" answer itself).
  void HandleHeldReports();
  void AcknowledgeIfDue();
  bool TestModem();
  bool HardResetEnabled() const;

  ConnectionState& s_;
  ModemSettings settings_;
  std::string route_name_;
  ModemPort port_;
  ModemReceiver receiver_;
  std::string init_error_;
  bool text_mode_ = false;
  bool phase2_ = false;
  bool wavecom_ = false;
  bool send_extra_cr_ = false;
  uint32_t delay_after_send_ = 0;
  bool close_cnmi_ = false;
  std::string smsc_;  // configured or learnt from the modem
  bool ack_due_ = false;
  bool sending_ = false;
  std::vector<Indication> held_reports_;
  bool poll_due_ = false;
  bool test_due_ = false;
  uint32_t last_poll_ = 0;
  uint32_t last_test_ = 0;
  uint32_t no_poll_reports_ = 0;
};

}  // namespace kel::connections
