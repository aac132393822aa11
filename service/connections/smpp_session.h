// The session loop of an SMPP connection and its synchronous send cycle.
//
// Run() repeats until the stop or the restart flag rises:
//   connect: library bound, TCP socket, optional local bind ("BindIP",
//   "SenderPort" local part), connect (the "SenderPort" remote part, else
//   the port of the connection name), TLS when "UseSSL", bind as receiver
//   (receive-only), transceiver ("ReceiveSingleConnection") or transmitter.
//   Each failure is written to the outbound log, the debug log and the
//   connection status file, and counts towards the reconnect wait.
//   connected: scan passes (queue_scan.h) with this cycle's submit, until
//   the link fails; then unbind (after a clean end), free TLS, close, and
//   wait before reconnecting.
//
// Synchronous submit: pace by "SMSCSendLimit", choose the sender, call
// SMPPSubmitMessage and record the outcome. Status 0x58 (throttled) pauses
// the connection for "SMPPThrottleErrorDelay" seconds (empty: 5, "0": none)
// and retries the message without counting it against its attempts. A
// failed submit makes the link suspect until an enquire_link is answered.
// With "WDPAdaptation" and no TLVs the segments of a long message go out as
// one submission (wdp_adaptation.h); when that submission fails for good,
// every segment fails with it (each gets its ".ERR" copy), since none of
// them could ever be sent on its own.
//
// "UseSSL" without a usable TLS library fails the connection like a failed
// handshake: the link never falls back to plain TCP, where the password
// would cross in clear.
//
// With "WindowSize" set and a library that offers asynchronous submits, the
// windowed cycle installed through hooks.h runs instead, on the same
// session; without one the synchronous cycle serves.
//
// One SmppSession per connection thread and outer pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/hooks.h"
#include "service/connections/queue_scan.h"
#include "service/connections/session_driver.h"

namespace kel::connections {

class TlsSession;

// Host and port of a "<prefix>host:port" connection name.
struct ServerAddress {
  std::string host;
  uint32_t port = 0;
};
ServerAddress ParseServerAddress(std::string_view connection);

// The recipient as submitted: a leading '+' kept, everything from the last
// ':' cut, every other non-digit removed.
std::string NormaliseRecipient(std::string_view recipient);

// The sender to submit: the message's own when it has one and the
// connection allows it ("SenderAddressOverride", or the address is one of
// "SenderAddress"), otherwise the connection's default sender.
std::string ChooseSender(std::string_view message_sender, const SenderList& senders,
                         bool sender_override);

// The extra-parameters text: the message's SMPP options, then "LocalUser=",
// "ServiceType=" and "Validity=" where set, joined by "; " (749 at most).
std::string BuildExtraParms(const queue::SmsMessage& message);

class SmppSession : public ScanCycle {
 public:
  // Loads the connection's settings (once per outer pass).
  SmppSession(ConnectionState& state, SessionDriver& driver);
  ~SmppSession() override;

  void Run();

  ConnectionState& state() { return s_; }
  SessionDriver& driver() { return driver_; }
  const SessionLink& link() const { return link_; }
  const SmppSettings& settings() const { return settings_; }

  // ScanCycle
  FailureProtocol protocol() const override { return FailureProtocol::kSmpp; }
  std::string_view route_name() const override { return settings_.route_name; }
  void PrepareMessage(queue::SmsMessage* message) override;
  bool Submit(QueuedMessage* m) override;
  void AfterFile() override;
  void EndOfPass() override;
  void ReloadCheck() override;

  // Polls the library (Yield with no wait, link check) every millisecond
  // while `keep_waiting` holds; a bad link sets the link error and ends it.
  template <typename Condition>
  void PollWhile(Condition keep_waiting);

 private:
  bool Connect();
  bool ConnectFailed(std::string text);
  bool StartTls();
  void Disconnect();
  void RunSyncCycle();
  void StartReceivers();
  void StopReceivers();
  void ThrottlePause();
  void KeepAliveProbe();
  bool SubmitWdp(QueuedMessage* m);
  // nullopt when no submit was made (the link failed or the service stops
  // while the send limit holds the message back).
  std::optional<int32_t> SubmitOne(const queue::SmsMessage& msg, std::string_view local_id,
                                   std::string* sender_used, std::string* smsc_id,
                                   std::string* error_text);

  ConnectionState& s_;
  SessionDriver& driver_;
  SmppSettings settings_;
  ServerAddress server_;
  UniqueFd socket_;
  std::unique_ptr<TlsSession> tls_;
  SessionLink link_;
  std::unique_ptr<ReceiverThread> receiver_;
  std::unique_ptr<ReceiverThread> async_receiver_;
};

}  // namespace kel::connections

#include "service/connections/smpp_session_inl.h"
