// The session driver the UCP/EMI and CIMD2 connections share: both speak
// through an outside library (libemiwire.so, libcdwire.so) with the same
// call pattern and the same settings keys, so one driver serves both and
// each kind gives only its calls and texts (ucp_session.h, cimd_session.h).
//
// Around the shared session loop (session_loop.h) it adds: the settings
// (loaded once per outer pass); with "Receive" on, the receive callbacks and
// the listener on "ReceivePort" where the SMSC may also connect to deliver
// (inbound_listener.h); the local bind only when "LocalPort" is set (on
// "BindIP"); login with "UserName" and "Password"; no TLS and no logout.
//
// Send cycle: pace by "SMSCSendLimit", choose the sender, submit with the
// extra parameters "BillingInfo=", "LocalUser=" and "OurMsgId=" (the library
// records the SMSC's reference against our id so that a receipt resolves).
// A refused submit makes the link suspect; after the failure record the
// library's link status decides whether it really broke.
//
// With "WindowSize" set and a library that offers windowed submits (CIMD2),
// up to that many submits are in flight at once, each file claimed until
// its own answer arrives; the outcome is recorded as for a single submit.
// When the window is full the cycle waits for answers. When the cycle ends
// (link error, stop, restart), answers are collected for a few seconds and
// the messages still unanswered are retried. A failure is
// permanent when its code is in the kind's reject list ("UCPRejectErrorCodes"
// / "CIMDRejectErrorCodes"), the message is older than RetryMaxAge or out of
// attempts. At the end of each pass: with "KeepAlive" a keep-alive when the
// link is suspect or the interval has run out, the link status, then (after
// a pass that sent nothing) a wait of up to a second for the SMSC or new
// work in the queue, and the library serves what the SMSC sent.
//
// One session per connection thread and outer pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "charset/message_content.h"
#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/hooks.h"
#include "service/connections/inbound_listener.h"
#include "service/connections/session_driver.h"
#include "service/connections/session_loop.h"
#include "service/queue/queue_wake.h"

namespace kel::connections {

// "BillingInfo=", "LocalUser=" and "OurMsgId=" items where set, joined by "; ".
std::string LibraryExtraParms(const queue::SmsMessage& message, std::string_view local_id);

// The outcome of a windowed submit: its ticket and result (0 accepted).
struct AsyncOutcome {
  uint32_t ticket = 0;
  int32_t result = 0;
};

// One submit as the library takes it.
struct LibrarySubmit {
  std::string sender;
  std::string recipient;
  ContentView content;
  uint32_t flags = 0;
  std::string extra_parms;
};

// The calls of one kind's library, by the connection name and socket (each
// library orders its arguments its own way). Results as the library gives
// them: 0 for success.
class LibraryCalls {
 public:
  virtual ~LibraryCalls() = default;
  virtual bool Available() const = 0;
  // Registers the library's receive callbacks: the adapters beside the
  // driver that hand what arrives to the receive side (receive_sink.h).
  virtual void SetCallbacks() = 0;
  // The calls that serve a link the SMSC opened to the listener of
  // connection `name`; the library hands what arrives on it to the receive
  // callback under that name, so that receipts resolve in its id table.
  virtual ListenerLink ListenerCalls(const std::string& name) const = 0;
  virtual int32_t Connect(int socket, const std::string& name, const std::string& host,
                          uint32_t port) = 0;
  virtual int32_t Login(int socket, const std::string& name, const std::string& user,
                        const std::string& password) = 0;
  virtual int32_t Submit(int socket, const std::string& name, const LibrarySubmit& s) = 0;
  virtual int32_t EnquireLink(int socket, const std::string& name, const std::string& user) = 0;
  virtual bool LinkUsable(int socket, const std::string& name) = 0;
  virtual void Yield(int socket, const std::string& name, int32_t wait_seconds) = 0;
  virtual const char* ErrorText(int32_t code) = 0;
  // Windowed submits, where the library offers them: SubmitAsync sends
  // without waiting (0 with *ticket), TakeResults serves the link up to
  // wait_ms and gives the outcomes that have arrived.
  virtual bool HasAsyncSubmit() const { return false; }
  virtual int32_t SubmitAsync(int socket, const std::string& name, const LibrarySubmit& s,
                              uint32_t* ticket) {
    (void)socket, (void)name, (void)s, (void)ticket;
    return -2;
  }
  virtual std::vector<AsyncOutcome> TakeResults(int socket, const std::string& name, int wait_ms) {
    (void)socket, (void)name, (void)wait_ms;
    return {};
  }
};

// What tells the kinds apart besides their calls.
struct LibraryKind {
  core::ConnectionKind kind;
  const LinkTexts& link_texts;
  const ListenerTexts& listener_texts;
};

class LibrarySession : public SessionDriver {
 public:
  LibrarySession(ConnectionState& state, const LibraryKind& kind,
                 std::unique_ptr<LibraryCalls> calls);
  ~LibrarySession() override;

  // SessionDriver
  const LinkTexts& texts() const override { return kind_.link_texts; }
  LinkTarget Target() const override;
  bool LibraryAvailable() const override { return calls_->Available(); }
  void Begin() override;
  void End() override;
  int32_t Connect(const Link& link, const std::string& host, uint32_t port) override;
  int32_t Login(const Link& link) override;
  void Serve(const Link& link) override;
  std::string ErrorText(int32_t code) const override;

  // ScanCycle
  core::ConnectionKind protocol() const override { return kind_.kind; }
  std::string_view route_name() const override { return settings_.route_name; }
  bool HoldsClaim(const std::string& path) override { return in_flight_paths_.contains(path); }
  void PrepareMessage(queue::SmsMessage* message) override;
  bool Submit(QueuedMessage* m) override;
  void EndOfPass() override;
  void ReloadCheck() override;

 private:
  // A message whose windowed submit awaits its answer; its file stays
  // claimed until then.
  struct InFlight {
    QueuedMessage m;
    std::string sender;
    uint32_t max_attempts = 0;
  };

  bool LinkUsable() { return calls_->LinkUsable(socket_, s_.name); }
  bool Windowed() const { return settings_.window_size > 0 && calls_->HasAsyncSubmit(); }
  LibrarySubmit SubmitOf(const QueuedMessage& m, std::string sender) const;
  bool SubmitWindowed(QueuedMessage* m);
  // Records the outcome of a submit and lets the file go.
  void Finish(QueuedMessage* m, std::string_view sender, int32_t result);
  // Finishes the windowed submits answered within wait_ms.
  void Collect(int wait_ms);
  // At the end of the cycle: answers are collected for a while, then what
  // is still unanswered is retried.
  void DrainWindow();

  ConnectionState& s_;
  const LibraryKind& kind_;
  std::unique_ptr<LibraryCalls> calls_;
  UcpCimdSettings settings_;
  ServerAddress server_;
  int socket_ = -1;
  std::unique_ptr<ReceiverThread> listener_;
  queue::QueueWaiter waiter_;
  std::map<uint32_t, std::unique_ptr<InFlight>> in_flight_;  // by ticket
  std::unordered_set<std::string> in_flight_paths_;
};

}  // namespace kel::connections
