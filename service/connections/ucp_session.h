// The session driver of a UCP/EMI connection ("UCP - host:port") over the
// bound libemiwire.so.
//
// Around the shared session loop (session_loop.h) it adds: the UCP settings
// (loaded once per outer pass); with "Receive" on, the receive callback and
// the listener on "ReceivePort" where the SMSC may also connect to deliver
// (inbound_listener.h); the local bind only when "LocalPort" is set (on
// "BindIP"); login with "UserName" and "Password"; no TLS and no logout.
//
// Send cycle: pace by "SMSCSendLimit", choose the sender, submit with the
// extra parameters "BillingInfo=", "LocalUser=" and "OurMsgId=" (the library
// records the SMSC's reference against our id when a receipt was asked
// for). A refused submit makes the link suspect; after the failure record
// the library's link status decides whether it really broke. A failure is
// permanent when its code is in "UCPRejectErrorCodes", the message is older
// than RetryMaxAge or out of attempts. At the end of each pass: with
// "KeepAlive" an alert (31) when the link is suspect or the interval has run
// out, the link status, and a yield of up to a second (none after a pass
// that sent) to serve what the SMSC sends.
//
// One UcpSession per connection thread and outer pass.
#pragma once

#include <memory>
#include <string>

#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/hooks.h"
#include "service/connections/session_driver.h"
#include "service/connections/session_loop.h"

namespace kel::connections {

// "BillingInfo=", "LocalUser=" and "OurMsgId=" items joined by "; ".
std::string UcpExtraParms(const queue::SmsMessage& message, std::string_view local_id);

class UcpSession : public SessionDriver {
 public:
  explicit UcpSession(ConnectionState& state);
  ~UcpSession() override;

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
  FailureProtocol protocol() const override { return FailureProtocol::kUcp; }
  std::string_view route_name() const override { return settings_.route_name; }
  void PrepareMessage(queue::SmsMessage* message) override;
  bool Submit(QueuedMessage* m) override;
  void EndOfPass() override;
  void ReloadCheck() override;

 private:
  bool LinkUsable() const;

  ConnectionState& s_;
  UcpCimdSettings settings_;
  ServerAddress server_;
  int socket_ = -1;
  std::unique_ptr<ReceiverThread> listener_;
};

}  // namespace kel::connections
