#include "service/connections/cimd_session.h"

#include <chrono>
#include <thread>

#include "service/connections/inbound_listener.h"
#include "service/connections/outcome.h"
#include "service/connections/smpp_session.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr int kListenerStopRounds = 150;  // x 100 ms
constexpr uint32_t kIdleWaitMs = 1000;

constexpr int32_t kYieldSeconds = 1;

constexpr ListenerTexts kListenerTexts = {
    .thread = "ThreadProcessCIMDReceive",
    .connection_thread = "ThreadProcessCIMDReceiveConnection",
    .socket_error = "CIMD Receive Failure -- General Socket Error",
    .bind_error = "CIMD Receive Failure -- Socket Bind Error",
    .listen_error = "CIMD Receive Failure -- Socket listen Error",
    .started = "CIMD Receive started on port %u",
    .processing = "Processing CIMD connection from %s...\n",
};

const CdwireApi& Api() { return core::Libraries().cdwire; }

constexpr LinkTexts kCimdTexts = {
    .library_missing = "CIMD Failure -- Support DLL CDWIRE.DLL did not initialize",
    .socket_error = "CIMD Failure -- General Socket Error",
    .local_bind_failed = "CIMD Failure -- Unable to bind to local CIMD port %u",
    .local_bound = "Debug:  CIMD local port bound to %u",
    .connect_failed = "CIMD Failure -- Unable to connect to CIMD server at %s:%u",
    .tls_failed = "CIMD Failure -- Unable to connect to CIMD server at %s:%u",
    .login_failed = "CIMD Failure -- Unable to login to CIMD server with specified parameters:  ",
    .connected = "CIMD connection OK",
};

void AppendItem(std::string* out, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  if (!out->empty()) out->append("; ");
  out->append(name).append("=").append(value);
}

}  // namespace

std::string CimdExtraParms(const queue::SmsMessage& message, std::string_view local_id) {
  std::string out;
  AppendItem(&out, "BillingInfo", message.billing_info);
  AppendItem(&out, "LocalUser", message.submit_user);
  AppendItem(&out, "OurMsgId", local_id);
  return out;
}

CimdSession::CimdSession(ConnectionState& state)
    : s_(state),
      api_(core::Libraries().cdwire),
      settings_(LoadUcpCimdSettings(state.config, state.name)),
      server_(ParseServerAddress(state.name)) {}

CimdSession::~CimdSession() = default;

const LinkTexts& CimdSession::texts() const { return kCimdTexts; }

bool CimdSession::LibraryAvailable() const { return core::Libraries().cdwire_bound; }

LinkTarget CimdSession::Target() const {
  LinkTarget t;
  t.host = server_.host;
  t.port = server_.port;
  t.local_bind = settings_.local_port != 0;
  t.local_address = settings_.bind_ip;
  t.local_port = settings_.local_port;
  return t;
}

void CimdSession::Begin() {
  if (!LibraryAvailable() || !settings_.receive) return;
  api_.CIMDSetReceiveMessageCallback(Receivers().CimdCallback());
  if (api_.CIMDSetReceiveMessageCallbackEx)
    api_.CIMDSetReceiveMessageCallbackEx(Receivers().CimdCallbackEx());
  // Links the SMSC opens are served with an empty connection name.
  ListenerLink link{
      [](int socket) { return Api().CIMDCheckLinkStatus("", socket) != 0; },
      [](int socket) { Api().CIMDYield("", socket, kYieldSeconds); },
  };
  listener_ = StartInboundListener(
      kListenerTexts, std::move(link), settings_.bind_ip,
      static_cast<uint16_t>(settings_.receive_port),
      AllowedPeers(server_.host,
                   s_.config.Connection(s_.name, kReceiveAllowedKey, "", kReceiveAllowedLimit)));
}

void CimdSession::End() {
  if (!listener_) return;
  listener_->RequestStop();
  for (int i = 0; i < kListenerStopRounds && !listener_->Finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  listener_.reset();
}

int32_t CimdSession::Connect(const Link& link, const std::string& host, uint32_t port) {
  socket_ = link.socket;
  return api_.CIMDConnect(s_.name.c_str(), link.socket, host.c_str(), static_cast<int32_t>(port));
}

int32_t CimdSession::Login(const Link& link) {
  return api_.CIMDBind(s_.name.c_str(), link.socket, settings_.user_name.c_str(),
                       settings_.password.c_str());
}

void CimdSession::Serve(const Link& link) {
  socket_ = link.socket;
  RunSendCycle(s_, *this);
}

std::string CimdSession::ErrorText(int32_t code) const {
  if (!LibraryAvailable()) return "Error " + std::to_string(code);
  const char* text = api_.CIMDErrorText(code);
  return text ? text : "";
}

void CimdSession::PrepareMessage(queue::SmsMessage* message) {
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
}

bool CimdSession::Submit(QueuedMessage* m) {
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  const queue::SmsMessage& msg = m->message;
  while (!core::IntervalGate(s_.send_interval_ms, &s_.send_stamp) && !core::StopRequested())
    core::SleepUnlessStopping(1);
  if (core::StopRequested()) return false;
  std::string sender =
      ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override);
  std::string recipient = NormaliseRecipient(msg.phone_number);
  std::string extra = CimdExtraParms(msg, m->LocalId());
  ContentView c = msg.content();
  std::string udh(c.udh), data(c.data);
  int32_t result = api_.CIMDSubmitMessage(s_.name.c_str(), socket_, sender.c_str(), extra.c_str(),
                                          recipient.c_str(), c.pid, c.dcs, udh.c_str(),
                                          data.c_str(), msg.option_flags, c.binary ? 1 : 0);
  if (result == 0) {
    s_.keepalive_base = TickMs();
    RecordSuccess(s_, m, sender, "");
  } else {
    s_.link_error = true;
    (void)RecordFailure(s_, m, FailureProtocol::kCimd, SendFailure{result, ErrorText(result)});
    if (LinkUsable()) s_.link_error = false;
  }
  m->lock.Release(result == 0);
  return true;
}

bool CimdSession::LinkUsable() { return api_.CIMDCheckLinkStatus(s_.name.c_str(), socket_) != 0; }

void CimdSession::AfterFile() {}

void CimdSession::EndOfPass() {
  uint32_t keep_alive_ms = settings_.keep_alive * 1000;
  bool due = keep_alive_ms != 0 && TickElapsed(TickMs(), s_.keepalive_base) > keep_alive_ms;
  if (keep_alive_ms != 0 && (s_.link_error || due)) {
    if (api_.CIMDEnquireLink(s_.name.c_str(), socket_, settings_.user_name.c_str()) == 0) {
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
  api_.CIMDYield(s_.name.c_str(), socket_, 0);
  if (!LinkUsable()) s_.link_error = true;
}

void CimdSession::ReloadCheck() {
  if (!s_.restart) {
    if (ReloadUcpCimdSettings(s_.config, static_cast<int>(s_.number), s_.name, true, &settings_))
      s_.restart = true;
    else if (s_.backup && !PrimaryFailed(s_.config, s_.backup->watched))
      s_.restart = true;
  }
  s_.ReadRunTimeSettings();
}

}  // namespace kel::connections
