// The session driver of a "CIMD - " connection: a CIMD2 client over
// libcdwire.so, bound at start-up (service/core/bindings.h).
//
// Around the shared session loop (session_loop.h) it adds: the connection's
// settings (loaded once per outer pass), the receive callbacks (the
// extended one when the library has it) and the receive listener
// (inbound_listener.h) when "Receive" is on, the target (the host and port of the connection name;
// "BindIP" and "LocalPort" for the local bind, only when "LocalPort" is
// set; never TLS), the login with "UserName" and "Password", and no logout.
//
// Send cycle: pace by "SMSCSendLimit", choose the sender, submit with the
// extra parameters "BillingInfo=", "LocalUser=" and "OurMsgId=" (the SMSC
// id is recorded by the library, so a status report resolves), and record
// the outcome; a failure is permanent when "CIMDRejectErrorCodes" names the
// code, the message is too old or out of attempts (failure_policy.h). A
// failed submit makes the link suspect until the link status call clears
// it. At the end of a pass: an alive probe when "KeepAlive" is set and due
// (or the link is suspect), the link status, then a wait of up to a second
// for the SMSC or new work, serving what the SMSC sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridges/cdwire/cdwire_api.h"
#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/hooks.h"
#include "service/connections/session_driver.h"
#include "service/connections/session_loop.h"
#include "service/queue/queue_wake.h"

namespace kel::connections {

// "BillingInfo=", "LocalUser=" and "OurMsgId=" items where set, joined by
// "; ".
std::string CimdExtraParms(const queue::SmsMessage& message, std::string_view local_id);

class CimdSession : public SessionDriver {
 public:
  explicit CimdSession(ConnectionState& state);
  ~CimdSession() override;

  // SessionDriver
  const LinkTexts& texts() const override;
  LinkTarget Target() const override;
  bool LibraryAvailable() const override;
  void Begin() override;
  void End() override;
  int32_t Connect(const Link& link, const std::string& host, uint32_t port) override;
  int32_t Login(const Link& link) override;
  void Serve(const Link& link) override;
  std::string ErrorText(int32_t code) const override;

  // ScanCycle
  FailureProtocol protocol() const override { return FailureProtocol::kCimd; }
  std::string_view route_name() const override { return settings_.route_name; }
  void PrepareMessage(queue::SmsMessage* message) override;
  bool Submit(QueuedMessage* m) override;
  void AfterFile() override;
  void EndOfPass() override;
  void ReloadCheck() override;

 private:
  bool LinkUsable();

  ConnectionState& s_;
  const CdwireApi& api_;
  UcpCimdSettings settings_;
  ServerAddress server_;
  int socket_ = -1;
  std::unique_ptr<ReceiverThread> listener_;
  queue::QueueWaiter waiter_;
};

}  // namespace kel::connections
