#include "service/connections/ucp_session.h"

#include <chrono>
#include <thread>

#include "service/connections/addressing.h"
#include "service/connections/inbound_listener.h"
#include "service/connections/outcome.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr int kListenerStopRounds = 150;  // x 100 ms
constexpr int32_t kYieldSeconds = 1;

constexpr LinkTexts kUcpTexts = {
    .library_missing = "UCP Failure -- Support DLL EMIWIRE.DLL did not initialize",
    .socket_error = "UCP Failure -- General Socket Error",
    .local_bind_failed = "UCP Failure -- Unable to bind to local UCP port %u",
    .local_bound = "Debug:  UCP local port bound to %u",
    .connect_failed = "UCP Failure -- Unable to connect to UCP server at %s:%u",
    .tls_failed = "UCP Failure -- Unable to connect to UCP server at %s:%u",
    .login_failed = "UCP Failure -- Unable to login to UCP server with specified parameters:  ",
    .connected = "UCP connection OK",
};

constexpr ListenerTexts kListenerTexts = {
    .thread = "ThreadProcessUCPReceive",
    .connection_thread = "ThreadProcessUCPReceiveConnection",
    .socket_error = "UCP Receive Failure -- General Socket Error",
    .bind_error = "UCP Receive Failure -- Socket Bind Error",
    .listen_error = "UCP Receive Failure -- Socket listen Error",
    .started = "UCP Receive started on port %u",
    .processing = "Processing UCP connection from %s...\n",
};

const emi::EmiwireApi& Api() { return core::Libraries().emiwire; }

void AppendItem(std::string* out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!out->empty()) out->append("; ");
  out->append(name).append("=").append(value);
}

}  // namespace

std::string UcpExtraParms(const queue::SmsMessage& message, std::string_view local_id) {
  std::string out;
  AppendItem(&out, "BillingInfo", message.billing_info);
  AppendItem(&out, "LocalUser", message.submit_user);
  AppendItem(&out, "OurMsgId", local_id);
  return out;
}

UcpSession::UcpSession(ConnectionState& state)
    : s_(state),
      settings_(LoadUcpCimdSettings(state.config, state.name)),
      server_(ParseServerAddress(state.name)) {}

UcpSession::~UcpSession() { End(); }

const LinkTexts& UcpSession::texts() const { return kUcpTexts; }

LinkTarget UcpSession::Target() const {
  LinkTarget t;
  t.host = server_.host;
  t.port = server_.port;
  t.local_port = settings_.local_port;
  t.local_address = settings_.bind_ip;
  t.local_bind = settings_.local_port != 0;
  return t;
}

bool UcpSession::LibraryAvailable() const { return core::Libraries().emiwire_bound; }

void UcpSession::Begin() {
  if (!LibraryAvailable() || !settings_.receive) return;
  (void)Api().UCPSetReceiveMessageCallback(Receivers().UcpCallback());
  ListenerLink link{
      [](int socket) { return Api().UCPCheckLinkStatus(socket, "") != 0; },
      [](int socket) { Api().UCPYield(socket, "", kYieldSeconds); },
  };
  listener_ = StartInboundListener(
      kListenerTexts, std::move(link), settings_.bind_ip,
      static_cast<uint16_t>(settings_.receive_port),
      AllowedPeers(server_.host,
                   s_.config.Connection(s_.name, kReceiveAllowedKey, "", kReceiveAllowedLimit)));
}

void UcpSession::End() {
  if (!listener_) return;
  listener_->RequestStop();
  for (int i = 0; i < kListenerStopRounds && !listener_->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listener_.reset();
}

int32_t UcpSession::Connect(const Link& link, const std::string& host, uint32_t port) {
  socket_ = link.socket;
  return Api().UCPConnect(link.socket, s_.name.c_str(), host.c_str(), static_cast<int32_t>(port));
}

int32_t UcpSession::Login(const Link& link) {
  return Api().UCPBind(link.socket, s_.name.c_str(), settings_.user_name.c_str(),
                       settings_.password.c_str());
}

void UcpSession::Serve(const Link& link) {
  socket_ = link.socket;
  RunSendCycle(s_, *this);
}

std::string UcpSession::ErrorText(int32_t code) const {
  const char* text = LibraryAvailable() ? Api().UCPErrorText(code) : nullptr;
  return text ? text : "";
}

void UcpSession::PrepareMessage(queue::SmsMessage* message) {
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
}

bool UcpSession::LinkUsable() const {
  return Api().UCPCheckLinkStatus(socket_, s_.name.c_str()) != 0;
}

bool UcpSession::Submit(QueuedMessage* m) {
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  // Pacing: wait until the send interval has passed since the last submit.
  (void)core::InterruptibleWait(s_.send_interval_ms, s_.send_stamp);
  if (core::StopRequested()) return false;
  s_.send_stamp = TickMs();
  const queue::SmsMessage& msg = m->message;
  std::string sender =
      ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override);
  std::string extra = UcpExtraParms(msg, m->LocalId());
  std::string data = msg.data;  // the library may change its argument
  std::string recipient = NormaliseRecipient(msg.phone_number);
  int32_t result = Api().UCPSubmitMessage(
      socket_, s_.name.c_str(), sender.c_str(), "", recipient.c_str(), msg.pid, msg.dcs,
      msg.udh.c_str(), data.data(), msg.option_flags, msg.binary ? 1 : 0, extra.c_str());
  bool sent = result == 0;
  if (sent) {
    s_.keepalive_base = TickMs();
    RecordSuccess(s_, m, sender, "");
  } else {
    s_.link_error = true;
    (void)RecordFailure(s_, m, FailureProtocol::kUcp, SendFailure{result, ErrorText(result)});
    if (LinkUsable()) s_.link_error = false;
  }
  m->lock.Release(sent);
  return true;
}

void UcpSession::EndOfPass() {
  uint32_t now = TickMs();
  uint64_t keep_alive_ms = uint64_t{settings_.keep_alive} * 1000;
  bool due = settings_.keep_alive != 0 && TickElapsed(now, s_.keepalive_base) > keep_alive_ms;
  if (settings_.keep_alive != 0 && (s_.link_error || due)) {
    if (Api().UCPEnquireLink(socket_, s_.name.c_str(), settings_.user_name.c_str()) == 0) {
      s_.link_error = false;
      s_.keepalive_base = TickMs();
    } else {
      s_.link_error = true;
    }
  }
  if (!LinkUsable()) s_.link_error = true;
  if (s_.link_error) return;
  Api().UCPYield(socket_, s_.name.c_str(), s_.sent_in_pass == 0 ? kYieldSeconds : 0);
}

void UcpSession::ReloadCheck() {
  if (!s_.restart) {
    if (ReloadUcpCimdSettings(s_.config, static_cast<int>(s_.number), s_.name, false, &settings_))
      s_.restart = true;
    else if (s_.backup && !PrimaryFailed(s_.config, s_.backup->watched))
      s_.restart = true;
  }
  s_.ReadRunTimeSettings();
}

}  // namespace kel::connections
