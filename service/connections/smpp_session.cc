#include "service/connections/smpp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>

#include "platform/text.h"
#include "service/connections/status_file.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr int kReceiveBuffer = 32768;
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

}  // namespace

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

}  // namespace kel::connections
