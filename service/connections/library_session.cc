#include "service/connections/library_session.h"

#include <chrono>
#include <thread>

#include "service/connections/addressing.h"
#include "service/connections/outcome.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr int kListenerStopRounds = 150;  // x 100 ms
constexpr uint32_t kIdleWaitMs = 1000;

void AppendItem(std::string* out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!out->empty()) out->append("; ");
  out->append(name).append("=").append(value);
}

}  // namespace

std::string LibraryExtraParms(const queue::SmsMessage& message, std::string_view local_id) {
  std::string out;
  AppendItem(&out, "BillingInfo", message.billing_info);
  AppendItem(&out, "LocalUser", message.submit_user);
  AppendItem(&out, "OurMsgId", local_id);
  return out;
}

LibrarySession::LibrarySession(ConnectionState& state, const LibraryKind& kind,
                               std::unique_ptr<LibraryCalls> calls)
    : s_(state),
      kind_(kind),
      calls_(std::move(calls)),
      settings_(LoadUcpCimdSettings(state.config, state.name)),
      server_(ParseServerAddress(state.name)) {}

LibrarySession::~LibrarySession() { End(); }

LinkTarget LibrarySession::Target() const {
  LinkTarget t;
  t.host = server_.host;
  t.port = server_.port;
  t.local_port = settings_.local_port;
  t.local_address = settings_.bind_ip;
  t.local_bind = settings_.local_port != 0;
  return t;
}

void LibrarySession::Begin() {
  if (!LibraryAvailable() || !settings_.receive) return;
  calls_->SetCallbacks();
  listener_ = StartInboundListener(
      kind_.listener_texts, calls_->ListenerCalls(s_.name), settings_.bind_ip,
      static_cast<uint16_t>(settings_.receive_port),
      AllowedPeers(server_.host,
                   s_.config.Connection(s_.name, kReceiveAllowedKey, "", kReceiveAllowedLimit)));
}

void LibrarySession::End() {
  if (!listener_) return;
  listener_->RequestStop();
  for (int i = 0; i < kListenerStopRounds && !listener_->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listener_.reset();
}

int32_t LibrarySession::Connect(const Link& link, const std::string& host, uint32_t port) {
  socket_ = link.socket;
  return calls_->Connect(link.socket, s_.name, host, port);
}

int32_t LibrarySession::Login(const Link& link) {
  return calls_->Login(link.socket, s_.name, settings_.user_name, settings_.password);
}

void LibrarySession::Serve(const Link& link) {
  socket_ = link.socket;
  RunSendCycle(s_, *this);
}

std::string LibrarySession::ErrorText(int32_t code) const {
  const char* text = LibraryAvailable() ? calls_->ErrorText(code) : nullptr;
  return text ? text : "";
}

void LibrarySession::PrepareMessage(queue::SmsMessage* message) {
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
}

bool LibrarySession::Submit(QueuedMessage* m) {
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  // Pacing: wait until the send interval has passed since the last submit.
  (void)core::InterruptibleWait(s_.send_interval_ms, s_.send_stamp);
  if (core::StopRequested()) return false;
  s_.send_stamp = TickMs();
  const queue::SmsMessage& msg = m->message;
  LibrarySubmit submit;
  submit.sender =
      ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override);
  submit.recipient = NormaliseRecipient(msg.phone_number);
  submit.content = msg.content();
  submit.flags = msg.option_flags;
  submit.extra_parms = LibraryExtraParms(msg, m->LocalId());
  int32_t result = calls_->Submit(socket_, s_.name, submit);
  bool sent = result == 0;
  if (sent) {
    s_.keepalive_base = TickMs();
    RecordSuccess(s_, m, submit.sender, "");
  } else {
    s_.link_error = true;
    (void)RecordFailure(s_, m, kind_.protocol, SendFailure{result, ErrorText(result)});
    if (LinkUsable()) s_.link_error = false;
  }
  m->lock.Release(sent);
  return true;
}

void LibrarySession::EndOfPass() {
  uint64_t keep_alive_ms = uint64_t{settings_.keep_alive} * 1000;
  bool due = settings_.keep_alive != 0 && TickElapsed(TickMs(), s_.keepalive_base) > keep_alive_ms;
  if (settings_.keep_alive != 0 && (s_.link_error || due)) {
    if (calls_->EnquireLink(socket_, s_.name, settings_.user_name) == 0) {
      s_.link_error = false;
      s_.keepalive_base = TickMs();
    } else {
      s_.link_error = true;
    }
  }
  if (!LinkUsable()) s_.link_error = true;
  if (s_.link_error) return;
  // Up to a second for the SMSC or new work, then serve what arrived.
  if (s_.sent_in_pass == 0) (void)waiter_.Wait(socket_, kIdleWaitMs);
  calls_->Yield(socket_, s_.name, 0);
  if (!LinkUsable()) s_.link_error = true;
}

void LibrarySession::ReloadCheck() {
  if (!s_.restart) {
    if (ReloadUcpCimdSettings(s_.config, static_cast<int>(s_.number), s_.name, kind_.cimd,
                              &settings_))
      s_.restart = true;
    else if (s_.backup && !PrimaryFailed(s_.config, s_.backup->watched))
      s_.restart = true;
  }
  s_.ReadRunTimeSettings();
}

}  // namespace kel::connections
