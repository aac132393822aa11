// The session driver of an SMPP connection and its synchronous send cycle.
//
// Around the shared session loop (session_loop.h) it adds: the connection's
// SMPP settings (loaded once per outer pass), the receive callback and the
// receiver threads, the target ("SenderPort" remote part, else the port of
// the connection name; "BindIP" and the "SenderPort" local part for the
// local bind; "UseSSL"), the bind as receiver (receive-only), transceiver
// ("ReceiveSingleConnection") or transmitter, a 32 KB receive buffer and
// "SMPPNoDelay" (on by default) once bound, and unbind after a clean end.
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
// With "WindowSize" set and a library that offers asynchronous submits (and
// not WDP adaptation without TLVs), the windowed cycle (smpp_window.h) runs
// instead, on the same session.
//
// One SmppSession per connection thread and outer pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/connections/addressing.h"
#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/hooks.h"
#include "service/connections/queue_scan.h"
#include "service/connections/session_driver.h"
#include "service/connections/session_loop.h"
#include "service/connections/smpp_calls.h"
#include "service/connections/smpp_window.h"
#include "service/queue/queue_wake.h"

namespace kel::connections {

// The SMPP library's receive callback (SMPPReceiveMessageCallback): the
// adapter that hands what an SMPP link receives to the receive side in the
// neutral form of every connection kind (receive_sink.h). Registered by the
// session while a receive side is installed.
int32_t SmppReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   SMPPMessageFlags msg_flags, int32_t binary, const char* msg_id,
                                   const char* extra_parms);

// The pause after a throttled submit: "SMPPThrottleErrorDelay" seconds
// (empty: 5; "0": none), in milliseconds.
uint64_t ThrottleDelayMs();

// The extra-parameters text: the message's SMPP options, then "LocalUser=",
// "ServiceType=" and "Validity=" where set, joined by "; " (749 at most).
std::string BuildExtraParms(const queue::SmsMessage& message);

class SmppSession : public SessionDriver {
 public:
  // Loads the connection's settings (once per outer pass); `smpp` outlives
  // the session.
  SmppSession(ConnectionState& state, SmppCalls& smpp);
  // The session over the bound libpdulink.so.
  explicit SmppSession(ConnectionState& state);
  ~SmppSession() override;

  ConnectionState& state() { return s_; }
  SmppCalls& smpp() { return smpp_; }
  const SmppLink& link() const { return link_; }
  const SmppSettings& settings() const { return settings_; }

  // SessionDriver
  const LinkTexts& texts() const override;
  LinkTarget Target() const override;
  bool LibraryAvailable() const override { return smpp_.Available(); }
  void Begin() override;
  void End() override;
  int32_t Connect(const Link& link, const std::string& host, uint32_t port) override;
  int32_t Login(const Link& link) override;
  void Connected(const Link& link) override;
  void Serve(const Link& link) override;
  void Logout(const Link& link) override;
  std::string ErrorText(int32_t code) const override { return smpp_.ErrorText(code); }

  // ScanCycle
  core::ConnectionKind protocol() const override { return core::ConnectionKind::kSmpp; }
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
  friend class WindowCycle;
  // The wait of the end-of-pass yield: 1 second once the link has been idle
  // for a minute (and no keep-alive probe is due), else 0.
  uint32_t IdleWaitSeconds() const;
  // The end-of-pass yield. An idle link waits up to its idle wait for the
  // SMSC or for new work in the queue, whichever comes first, then reads
  // what the SMSC sent. False when the link failed.
  bool IdleYield();
  // After a pass that sent nothing, with nothing in flight and no idle wait
  // in the yield: the first such pass after a submit pauses briefly (a
  // burst of new files gathers); later ones wait for new work or the SMSC's
  // bytes up to a second, no longer than until the next keep-alive probe is
  // due.
  void IdlePause();
  // Waits up to `ms` for new work in the queue or bytes from the SMSC (also
  // those the library has read and not handled yet); ends early on either,
  // and does not wait once the stop or restart flag is up.
  void WaitForWork(uint32_t ms);
  // The SMPP view of the loop's link.
  const SmppLink& Use(const Link& link);
  void StopReceivers();
  void ThrottlePause();
  void KeepAliveProbe();
  bool SubmitWdp(QueuedMessage* m);
  // nullopt when no submit was made (the link failed or the service stops
  // while the send limit holds the message back).
  // `content` is what goes out: the message's own, or the joined segments.
  std::optional<int32_t> SubmitOne(const queue::SmsMessage& msg, MessageContent content,
                                   std::string_view local_id, std::string* sender_used,
                                   std::string* smsc_id, std::string* error_text);

  ConnectionState& s_;
  std::unique_ptr<SmppCalls> owned_smpp_;
  SmppCalls& smpp_;
  SmppSettings settings_;
  ServerAddress server_;
  SmppLink link_;
  std::unique_ptr<ReceiverThread> receiver_;
  queue::QueueWaiter waiter_;
  uint32_t paused_after_submit_ = 0;  // last_submit_tick at the last burst pause
};

}  // namespace kel::connections

#include "service/connections/smpp_session_inl.h"
