/*
 * Drives the sending link of an SMPP connection on the shared session loop. Begin registers the
 * receive callback and may start a companion receiver thread; End stops it. Connect, Login and
 * Connected open and bind the link, and Serve chooses between the windowed and the synchronous
 * send cycle. Logout unbinds. The library calls made here go through Use, which refreshes the
 * single cached SmppLink from the loop's link. ReloadCheck turns a settings change or a recovered
 * primary into a restart of the pass.
 */
#include "service/connections/smpp_session.h"

#include "platform/net.h"
#include "service/connections/smpp_receiver.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr int kReceiveBuffer = 32768;
// 150 rounds of 100 ms: up to 15 seconds for the receiver thread to finish after a stop request.
constexpr int kReceiverStopRounds = 150;  // x 100 ms

constexpr LinkTexts kSmppTexts = {
    .library_missing = "SMPP Failure -- Support DLL PDULINK.DLL did not initialize",
    .socket_error = "SMPP Failure -- General Socket Error",
    .local_bind_failed = "SMPP Failure -- Unable to bind to SMPP sender port %u",
    .local_bound = "Debug:  SMPP sender port bound to %u",
    .connect_failed = "SMPP Failure -- Unable to connect to SMPP server at %s:%u",
    .tls_failed =
        "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at %s:%u",
    .login_failed = "SMPP Failure -- Unable to login to SMPP server with specified parameters:  ",
    .connected = "SMPP connection OK",
};

}  // namespace

// Passes the library's arguments on unchanged and returns what the receive side returns.
int32_t SmppReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   SMPPMessageFlags msg_flags, int32_t binary, const char* msg_id,
                                   const char* extra_parms) {
  static constexpr ReceiveSource kSource{"SMPPReceiveMessageCallback", false};
  return Receivers().Receive(kSource, {connection, sender, recip, pid, dcs, udh, msg, msg_flags,
                                       binary, msg_id, extra_parms});
}

SmppSession::SmppSession(ConnectionState& state, SmppCalls& smpp)
    : s_(state),
      smpp_(smpp),
      settings_(LoadSmppSettings(state.config, state.name)),
      server_(ParseServerAddress(state.name)) {}

// owned_smpp_ is declared before smpp_, so it is already built when the reference binds to it.
SmppSession::SmppSession(ConnectionState& state)
    : s_(state),
      owned_smpp_(MakePdulinkCalls()),
      smpp_(*owned_smpp_),
      settings_(LoadSmppSettings(state.config, state.name)),
      server_(ParseServerAddress(state.name)) {}

SmppSession::~SmppSession() = default;

const LinkTexts& SmppSession::texts() const { return kSmppTexts; }

LinkTarget SmppSession::Target() const {
  LinkTarget t;
  t.host = server_.host;
  t.port = settings_.sender_port.remote ? settings_.sender_port.remote : server_.port;
  t.local_port = settings_.sender_port.local;
  t.local_address = settings_.bind_ip;
  t.local_bind = !settings_.bind_ip.empty() || t.local_port != 0;
  t.tls = settings_.use_ssl;
  return t;
}

const SmppLink& SmppSession::Use(const Link& link) {
  link_.socket = link.socket;
  link_.tls = reinterpret_cast<SMPPTlsSession>(link.tls);
  link_.section = s_.name;
  link_.version = settings_.version;
  return link_;
}

void SmppSession::Begin() {
  // Nothing is registered or started while nothing would store what arrives.
  if (!ReceiveSideInstalled()) {
    smpp_.SetReceiveCallback(nullptr);
    return;
  }
  smpp_.SetReceiveCallback(SmppReceiveMessageCallback);
  // With "ReceiveSingleConnection" or receive-only, this link binds as transceiver or receiver
  // itself (Login), so no separate receiver is started.
  if (settings_.receive && !settings_.receive_single_connection && !settings_.receive_only)
    receiver_ = StartSmppReceiver(s_.name);
}

void SmppSession::End() { StopReceivers(); }

// The handle is released even if the thread has not finished within the wait; its shared control
// block keeps the receiver's state alive.
void SmppSession::StopReceivers() {
  auto stop = [](std::unique_ptr<ReceiverThread>& thread) {
    if (!thread) return;
    thread->RequestStop();
    for (int i = 0; i < kReceiverStopRounds && !thread->Finished(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  stop(receiver_);
  receiver_.reset();
}

int32_t SmppSession::Connect(const Link& link, const std::string& host, uint32_t port) {
  return smpp_.Connect(Use(link), host, port);
}

int32_t SmppSession::Login(const Link& link) {
  BindRequest bind;
  // Receive-only takes precedence: with both receive-only and "ReceiveSingleConnection" set, the
  // bind is receiver.
  bind.bind_type = settings_.receive_only                ? kBindReceiver
                   : settings_.receive_single_connection ? kBindTransceiver
                                                         : kBindTransmitter;
  bind.user_name = settings_.user_name;
  bind.password = settings_.password;
  bind.system_type = settings_.system_type;
  return smpp_.Bind(Use(link), bind);
}

void SmppSession::Connected(const Link& link) {
  net::SetReceiveBuffer(link.socket, kReceiveBuffer);
  if (core::SmppNoDelay()) net::SetNoDelay(link.socket);
}

void SmppSession::Serve(const Link& link) {
  Use(link);
  // For example, "WindowSize" 10 with "WDPAdaptation" and "UseTLV" both on still uses the window;
  // with "WDPAdaptation" on and "UseTLV" off it does not.
  bool use_window = settings_.window_size != 0 && smpp_.HasAsyncSubmit() &&
                    !(settings_.wdp_adaptation && !settings_.use_tlv);
  if (use_window)
    RunWindowedCycle(*this);
  else
    RunSendCycle(s_, *this);
}

void SmppSession::Logout(const Link& link) { (void)smpp_.Unbind(Use(link)); }

// Once restart is already raised, no reload is attempted. The run-time settings are reread after
// any possible change either way.
void SmppSession::ReloadCheck() {
  bool changed = s_.SettingsMayHaveChanged();
  if (!s_.restart) {
    if (changed && ReloadSmppSettings(s_.config, static_cast<int>(s_.number), s_.name, &settings_))
      s_.restart = true;
    else if (s_.backup && !PrimaryFailed(s_.config, s_.backup->watched))
      s_.restart = true;
  }
  if (changed) s_.ReadRunTimeSettings();
}

}  // namespace kel::connections
