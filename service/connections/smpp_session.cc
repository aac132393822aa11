#include "service/connections/smpp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "platform/text.h"
#include "service/connections/outcome.h"
#include "service/connections/route_check.h"
#include "service/connections/status_file.h"
#include "service/connections/wdp_adaptation.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr size_t kMaxExtraParms = 749;
constexpr int kReceiveBuffer = 32768;
constexpr uint32_t kIdleAfterMs = 60000;
// A pass that sent nothing and may not wait in the library pauses this long
// before the next one, instead of rescanning the queue without a break.
constexpr uint32_t kIdlePassPauseMs = 5;
constexpr int kReceiverStopRounds = 150;  // x 100 ms

}  // namespace

// A TLS session of the bridge, freed when the link goes.
class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession() { Reset(); }
  void Reset() {
    if (session_ && core::Libraries().tls.sslFreeSession)
      core::Libraries().tls.sslFreeSession(session_);
    session_ = 0;
  }
  void Set(SSLSESSION session) {
    Reset();
    session_ = session;
  }

 private:
  SSLSESSION session_ = 0;
};

namespace {

std::string Format(const char* format, const std::string& text, uint32_t number) {
  char buf[768];
  snprintf(buf, sizeof buf, format, text.c_str(), number);
  return buf;
}

std::string Format(const char* format, uint32_t number) {
  char buf[128];
  snprintf(buf, sizeof buf, format, number);
  return buf;
}

// "host#digits" names several connections to one host; the TLS host name
// check wants the host alone.
std::string HostWithoutSuffix(std::string_view host) {
  size_t hash = host.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == host.size()) return std::string(host);
  for (char c : host.substr(hash + 1))
    if (c < '0' || c > '9') return std::string(host);
  return std::string(host.substr(0, hash));
}

bool BindLocal(int socket, const std::string& address, uint32_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return false;
  int on = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

void AppendItem(std::string* out, std::string_view item) {
  if (item.empty()) return;
  if (!out->empty()) out->append("; ");
  out->append(item);
}

}  // namespace

// ---- Free helpers ------------------------------------------------------------

ServerAddress ParseServerAddress(std::string_view connection) {
  ServerAddress out;
  size_t dash = connection.find(" - ");
  std::string_view address =
      dash == std::string_view::npos ? connection : connection.substr(dash + 3);
  size_t colon = address.find(':');
  out.host = std::string(address.substr(0, colon));
  if (colon != std::string_view::npos) out.port = ParseLeadingUInt(address.substr(colon + 1));
  return out;
}

std::string NormaliseRecipient(std::string_view recipient) {
  size_t colon = recipient.rfind(':');
  if (colon != std::string_view::npos) recipient = recipient.substr(0, colon);
  std::string out;
  for (size_t i = 0; i < recipient.size(); ++i) {
    char c = recipient[i];
    if ((c >= '0' && c <= '9') || (c == '+' && i == 0)) out.push_back(c);
  }
  return out;
}

std::string ChooseSender(std::string_view message_sender, const SenderList& senders,
                         bool sender_override) {
  if (!message_sender.empty()) {
    if (sender_override) return std::string(message_sender);
    for (std::string_view allowed : Split(senders.all, ","))
      if (EqualsNoCase(TrimBlanks(allowed), message_sender)) return std::string(message_sender);
  }
  return senders.first;
}

std::string BuildExtraParms(const queue::SmsMessage& message) {
  std::string out;
  AppendItem(&out, message.smpp_options);
  if (!message.submit_user.empty()) AppendItem(&out, "LocalUser=" + message.submit_user);
  if (!message.service_type.empty()) AppendItem(&out, "ServiceType=" + message.service_type);
  if (!message.validity.empty()) AppendItem(&out, "Validity=" + message.validity);
  if (out.size() > kMaxExtraParms) out.resize(kMaxExtraParms);
  return out;
}

// ---- Session -------------------------------------------------------------------

SmppSession::SmppSession(ConnectionState& state, SessionDriver& driver)
    : s_(state),
      driver_(driver),
      settings_(LoadSmppSettings(state.config, state.name)),
      server_(ParseServerAddress(state.name)),
      tls_(std::make_unique<TlsSession>()) {}

SmppSession::~SmppSession() = default;

void SmppSession::Run() {
  driver_.SetReceiveCallback(Receivers().SmppCallback());
  StartReceivers();
  while (!s_.Interrupted()) {
    if (Connect()) {
      WindowedCycle windowed = WindowedCycleHook();
      bool use_window = windowed && settings_.window_size != 0 && driver_.HasAsyncSubmit() &&
                        !(settings_.wdp_adaptation && !settings_.use_tlv);
      if (use_window)
        windowed(*this);
      else
        RunSyncCycle();
      Disconnect();
    }
    if (s_.Interrupted()) break;
    ReconnectWait(s_, [this] { ReloadCheck(); });
  }
  StopReceivers();
}

void SmppSession::StartReceivers() {
  if (settings_.receive && !settings_.receive_single_connection && !settings_.receive_only)
    receiver_ = Receivers().StartSmppReceiver(s_.name);
  if (settings_.window_size != 0) async_receiver_ = Receivers().StartAsyncReceiver(s_.name);
}

void SmppSession::StopReceivers() {
  auto stop = [](std::unique_ptr<ReceiverThread>& thread) {
    if (!thread) return;
    thread->RequestStop();
    for (int i = 0; i < kReceiverStopRounds && !thread->Finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  stop(receiver_);
  if (async_receiver_) {
    async_receiver_->RequestStop();
    if (USEventHandle event = OpenEventForInterface("SmppSubmitAsync", s_.name.c_str()))
      SetEventForInterface(event);
    stop(async_receiver_);
  }
  receiver_.reset();
  async_receiver_.reset();
}

bool SmppSession::ConnectFailed(std::string text) {
  ReportConnectionFailure(s_, text);
  tls_->Reset();
  link_ = SessionLink{};
  socket_.reset();
  return false;
}

bool SmppSession::StartTls() {
  const core::LibraryBindings& libs = core::Libraries();
  std::string host = HostWithoutSuffix(server_.host);
  uint32_t port = settings_.sender_port.remote ? settings_.sender_port.remote : server_.port;
  std::string failure =
      Format("SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at %s:%u",
             server_.host, port);
  if (!libs.tls_available || !libs.tls.sslInitSession) {
    // Never fall back to a plain link: the password would cross in clear.
    ConnectFailed(failure);
    core::DebugLine(kSource, "TLS library not available");
    return false;
  }
  char diagnostics[1024] = {0};
  SSLSESSION session =
      libs.tls.sslInitSession(socket_.get(), host.c_str(), diagnostics, sizeof diagnostics);
  diagnostics[sizeof diagnostics - 1] = '\0';
  if (!session) {
    ConnectFailed(failure);
    core::DebugLine(kSource, diagnostics);
    return false;
  }
  if (diagnostics[0]) core::DebugLine(kSource, diagnostics);
  tls_->Set(session);
  link_.tls = reinterpret_cast<SMPPTlsSession>(session);
  return true;
}

bool SmppSession::Connect() {
  s_.link_error = false;
  if (!driver_.Available())
    return ConnectFailed("SMPP Failure -- Support DLL PDULINK.DLL did not initialize");
  socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_.valid()) return ConnectFailed("SMPP Failure -- General Socket Error");
  uint32_t local_port = settings_.sender_port.local;
  if (!settings_.bind_ip.empty() || local_port != 0) {
    if (!BindLocal(socket_.get(), settings_.bind_ip, local_port))
      return ConnectFailed(
          Format("SMPP Failure -- Unable to bind to SMPP sender port %u", local_port));
    if (local_port != 0)
      core::DebugLinef(kSource, "Debug:  SMPP sender port bound to %u", local_port);
  }
  uint32_t port = settings_.sender_port.remote ? settings_.sender_port.remote : server_.port;
  link_ = SessionLink{socket_.get(), nullptr, s_.name, settings_.version};
  if (driver_.Connect(link_, server_.host, port) != 0)
    return ConnectFailed(
        Format("SMPP Failure -- Unable to connect to SMPP server at %s:%u", server_.host, port));
  if (settings_.use_ssl && !StartTls()) return false;
  BindRequest bind;
  bind.bind_type = settings_.receive_only                ? kBindReceiver
                   : settings_.receive_single_connection ? kBindTransceiver
                                                         : kBindTransmitter;
  bind.user_name = settings_.user_name;
  bind.password = settings_.password;
  bind.system_type = settings_.system_type;
  int32_t result = driver_.Bind(link_, bind);
  if (result != 0)
    return ConnectFailed(
        "SMPP Failure -- Unable to login to SMPP server with specified parameters:  " +
        driver_.ErrorText(result));

  core::DebugLine(kSource, "SMPP connection OK");
  core::DebugLine(kSource, s_.name);
  ClearConnectionStatus(s_.name);
  ReportConnectionRestored(s_);
  s_.failures = 0;
  s_.keepalive_base = TickMs();
  int buffer = kReceiveBuffer;
  (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (core::MainBool("SMPPNoDelay", false)) {
    int on = 1;
    (void)::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return true;
}

void SmppSession::Disconnect() {
  if (socket_.valid() && s_.failures == 0 && !s_.link_error) (void)driver_.Unbind(link_);
  tls_->Reset();
  link_ = SessionLink{};
  socket_.reset();
}

void SmppSession::RunSyncCycle() {
  while (!s_.Interrupted() && !s_.link_error) RunScanPass(s_, *this);
}

void SmppSession::ReloadCheck() {
  if (!s_.restart) {
    if (ReloadSmppSettings(s_.config, static_cast<int>(s_.number), s_.name, &settings_))
      s_.restart = true;
    else if (s_.backup && !PrimaryFailed(s_.config, s_.backup->watched))
      s_.restart = true;
  }
  s_.ReadRunTimeSettings();
}

void SmppSession::PrepareMessage(queue::SmsMessage* message) {
  if (message->validity.empty()) message->validity = settings_.validity;
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
}

std::optional<int32_t> SmppSession::SubmitOne(const queue::SmsMessage& msg,
                                              std::string_view local_id, std::string* sender_used,
                                              std::string* smsc_id, std::string* error_text) {
  std::string recipient = NormaliseRecipient(msg.phone_number);
  std::string extra = BuildExtraParms(msg);
  PollWhile([this] { return !core::IntervalGate(s_.send_interval_ms, &s_.send_stamp); });
  // The link failed or the service stops while pacing: the message was not
  // tried and stays queued as it is.
  if (s_.link_error || core::StopRequested()) return std::nullopt;
  *sender_used =
      ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override);
  SubmitRequest request;
  request.sender = *sender_used;
  request.recipient = recipient;
  request.pid = msg.pid;
  request.dcs = msg.dcs;
  request.udh = msg.udh;
  request.data = msg.data;
  request.flags = msg.option_flags;
  request.binary = msg.binary;
  request.message_id = msg.receipt_message_id;
  request.local_id = local_id;
  request.extra_parms = extra;
  int32_t result = driver_.Submit(link_, &request);
  if (result != 0) {
    s_.link_error = true;
    *error_text = driver_.ErrorText(result);
  } else {
    s_.keepalive_base = TickMs();
    *smsc_id = std::move(request.message_id);
  }
  return result;
}

void SmppSession::ThrottlePause() {
  std::string value = core::MainKey("SMPPThrottleErrorDelay", "", 49);
  uint64_t seconds = value.empty() ? 5 : ParseLeadingUInt(value);
  if (seconds == 0) return;
  uint64_t pause_ms = std::min<uint64_t>(seconds * 1000, UINT32_MAX / 2);
  uint32_t start = TickMs();
  PollWhile([&] { return TickElapsed(TickMs(), start) < pause_ms; });
}

bool SmppSession::Submit(QueuedMessage* m) {
  if (settings_.wdp_adaptation && !settings_.use_tlv && ParseSegmentName(m->name))
    return SubmitWdp(m);
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  std::string sender, smsc_id, error;
  std::optional<int32_t> submitted = SubmitOne(m->message, m->LocalId(), &sender, &smsc_id, &error);
  if (!submitted) return false;
  int32_t result = *submitted;
  bool sent = result == 0;
  if (sent) {
    RecordSuccess(s_, m, sender, smsc_id);
  } else if (RecordFailure(s_, m, FailureProtocol::kSmpp, SendFailure{result, error})) {
    s_.link_error = false;
  }
  m->lock.Release(sent);
  if (result == kSmppThrottled) {
    s_.link_error = false;
    ThrottlePause();
  }
  return true;
}

bool SmppSession::SubmitWdp(QueuedMessage* m) {
  SegmentName segment = *ParseSegmentName(m->name);
  printf("Debug:  segCount=%u, segNum=%u\n", segment.count, segment.number);
  std::vector<std::string> names;
  (void)fs::ListDir(m->dir, SegmentPattern(segment), fs::EntryKind::kFile, &names);
  std::map<uint32_t, std::string> by_number;
  for (const std::string& name : names)
    if (std::optional<SegmentName> n = ParseSegmentName(name))
      if (n->count == segment.count && EqualsNoCase(n->reference, segment.reference))
        by_number.emplace(n->number, name);
  // Claim every other segment the same exclusive way; all must be there.
  std::vector<QueuedMessage> others;
  others.reserve(segment.count);
  for (uint32_t n = 1; n <= segment.count; ++n) {
    if (n == segment.number) continue;
    auto it = by_number.find(n);
    QueuedMessage& other = others.emplace_back();
    bool claimed =
        it != by_number.end() &&
        fs::ClaimedFile::Claim(m->dir + it->second, &other.file) == fs::ClaimState::kClaimed;
    if (claimed) other.message = queue::LoadSMSMessage(other.file);
    if (!claimed || other.message.load_failed()) {
      m->lock.Release(false);
      return false;  // closes them all; tried again in a later pass
    }
    other.name = it->second;
    other.path = m->dir + it->second;
    other.dir = m->dir;
    other.subqueue = m->subqueue;
    printf("tempFilename=%s\n", other.path.c_str());
    PrepareMessage(&other.message);
  }
  std::vector<const queue::SmsMessage*> in_order;
  size_t next_other = 0;
  for (uint32_t n = 1; n <= segment.count; ++n)
    in_order.push_back(n == segment.number ? &m->message : &others[next_other++].message);
  JoinedMessage joined = JoinSegments(in_order);
  queue::SmsMessage whole = m->message;
  whole.udh = joined.udh;
  whole.data = joined.data;
  whole.binary = joined.binary;

  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  std::string sender, smsc_id, error;
  std::optional<int32_t> submitted = SubmitOne(whole, m->LocalId(), &sender, &smsc_id, &error);
  if (!submitted) return false;
  int32_t result = *submitted;
  bool sent = result == 0;
  if (sent) {
    RecordSuccess(s_, m, sender, smsc_id);
    for (QueuedMessage& other : others) {
      (void)other.file.Complete();
      CountAsSent(s_, other, sender, smsc_id);
    }
  } else if (RecordFailure(s_, m, FailureProtocol::kSmpp, SendFailure{result, error})) {
    s_.link_error = false;
    // The message went as one: its other segments fail with it.
    for (QueuedMessage& other : others)
      RecordFailure(s_, &other, FailureProtocol::kSmpp,
                    SendFailure{.code = result, .error_text = error, .force_permanent = true});
  }
  m->lock.Release(sent);
  if (result == kSmppThrottled) {
    s_.link_error = false;
    ThrottlePause();
  }
  return true;
}

void SmppSession::KeepAliveProbe() {
  if (settings_.keep_alive == 0) return;
  uint32_t now = TickMs();
  if (TickElapsed(now, s_.keepalive_base) <= settings_.keep_alive_ms()) return;
  if (driver_.EnquireLink(link_) != 0)
    s_.link_error = true;
  else
    s_.keepalive_base = TickMs();
}

void SmppSession::AfterFile() {
  if (!s_.link_error) {
    KeepAliveProbe();
    return;
  }
  if (driver_.EnquireLink(link_) == 0) {
    s_.link_error = false;
    s_.keepalive_base = TickMs();
  }
}

void SmppSession::EndOfPass() {
  uint32_t now = TickMs();
  bool keep_alive = settings_.keep_alive != 0;
  bool keep_alive_due =
      keep_alive && TickElapsed(now, s_.keepalive_base) > settings_.keep_alive_ms();
  if (keep_alive && (s_.link_error || keep_alive_due)) {
    if (driver_.EnquireLink(link_) == 0) {
      s_.link_error = false;
      s_.keepalive_base = TickMs();
    } else {
      s_.link_error = true;
    }
  }
  if (!driver_.CheckLink(link_)) s_.link_error = true;
  if (s_.link_error) return;
  now = TickMs();
  uint32_t wait = 0;
  if (s_.sent_in_pass == 0 && TickElapsed(now, s_.last_submit_tick) > kIdleAfterMs) wait = 1;
  if (wait && keep_alive && TickElapsed(now, s_.keepalive_base) >= settings_.keep_alive_ms())
    wait = 0;
  if (!driver_.Yield(link_, wait)) s_.link_error = true;
  if (!s_.link_error && wait == 0 && s_.sent_in_pass == 0)
    core::SleepUnlessStopping(kIdlePassPauseMs);
}

}  // namespace kel::connections
