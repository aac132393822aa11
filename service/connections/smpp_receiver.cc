// The receiver bind is a companion link: the shared session loop
// (session_loop.h) runs it on its own thread with its own ConnectionState,
// so its failure count and reconnect wait are its own, and its failures
// never touch the connection's status file.
#include "service/connections/smpp_receiver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "platform/clock.h"
#include "platform/net.h"
#include "service/connections/config_view.h"
#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/receiver_control.h"
#include "service/connections/session_driver.h"
#include "service/connections/session_loop.h"
#include "service/connections/smpp_calls.h"
#include "service/core/threads.h"

namespace kel::connections {

namespace {

// Name the receiver's thread is registered under with StartServiceThread.
constexpr const char* kThreadName = "ThreadProcessSMPPReceive";
// Socket receive buffer in bytes, set once the link is bound (Connected).
constexpr int kReceiveBuffer = 32768;

// Messages the session loop logs for this link; they differ from the sending link's only in naming
// the receiver port and the receiver connection.
constexpr LinkTexts kReceiverTexts = {
    .library_missing = "SMPP Failure -- Support DLL PDULINK.DLL did not initialize",
    .socket_error = "SMPP Failure -- General Socket Error",
    .local_bind_failed = "SMPP Failure -- Unable to bind to SMPP receiver port %u",
    .local_bound = "Debug:  SMPP receiver port bound to %u",
    .connect_failed = "SMPP Failure -- Unable to connect to SMPP server at %s:%u",
    .tls_failed =
        "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at %s:%u",
    .login_failed = "SMPP Failure -- Unable to login to SMPP server with specified parameters:  ",
    .connected = "SMPP receiver connection OK",
};

// Binds as receiver and serves what the SMSC delivers (the library calls
// the receive callback inside Yield), probing the link every "KeepAlive"
// seconds. A stop request raises the state's restart flag, which ends the
// loop.
class SmppReceiverDriver : public SessionDriver {
 public:
  // Each receiver gets its own SmppCalls instance, because one instance serves one thread at a
  // time. Its settings and server address come from the connection's name.
  SmppReceiverDriver(ConnectionState& state, const ReceiverControl& control)
      : s_(state),
        control_(control),
        smpp_(MakePdulinkCalls()),
        settings_(LoadSmppSettings(state.config, state.name)),
        server_(ParseServerAddress(state.name)) {}

  const LinkTexts& texts() const override { return kReceiverTexts; }
  LinkRole role() const override { return LinkRole::kCompanion; }
  bool LibraryAvailable() const override { return smpp_->Available(); }

  // The remote part of "ReceiverPort" wins when nonzero, else the port from the connection name. A
  // local bind happens when "BindIP" is set or the local port is nonzero.
  LinkTarget Target() const override {
    LinkTarget t;
    t.host = server_.host;
    t.port = settings_.receiver_port.remote ? settings_.receiver_port.remote : server_.port;
    t.local_port = settings_.receiver_port.local;
    t.local_address = settings_.bind_ip;
    t.local_bind = !settings_.bind_ip.empty() || t.local_port != 0;
    t.tls = settings_.use_ssl;
    return t;
  }

  int32_t Connect(const Link& link, const std::string& host, uint32_t port) override {
    return smpp_->Connect(Use(link), host, port);
  }

  int32_t Login(const Link& link) override {
    BindRequest bind;
    bind.bind_type = kBindReceiver;
    bind.user_name = settings_.user_name;
    bind.password = settings_.password;
    bind.system_type = settings_.system_type;
    return smpp_->Bind(Use(link), bind);
  }

  void Connected(const Link& link) override { net::SetReceiveBuffer(link.socket, kReceiveBuffer); }

  // Runs until a stop, a failed link check, an unanswered probe or a failed Yield. Each Yield
  // waits up to 1 second, and the library delivers received messages through the callback during
  // it.
  void Serve(const Link& link) override {
    const SmppLink& l = Use(link);
    while (!StopSeen() && smpp_->CheckLink(l)) {
      // The probe goes out once at least the "KeepAlive" interval has passed since the last
      // answered probe; an answered one restarts that interval.
      if (settings_.keep_alive != 0 && TickMs() - s_.keepalive_base >= settings_.keep_alive_ms()) {
        if (smpp_->EnquireLink(l) != 0) break;
        s_.keepalive_base = TickMs();
      }
      if (!smpp_->Yield(l, 1)) break;
    }
    // An end caused by a stop request is not marked as a link error; any other end is.
    if (!StopSeen()) s_.link_error = true;
  }

  void Logout(const Link& link) override { (void)smpp_->Unbind(Use(link)); }
  std::string ErrorText(int32_t code) const override { return smpp_->ErrorText(code); }

  // ScanCycle: a receiver link sends nothing.
  core::ConnectionKind protocol() const override { return core::ConnectionKind::kSmpp; }
  std::string_view route_name() const override { return settings_.route_name; }
  // A receiver link never submits, so each queued message is reported as not handled.
  bool Submit(QueuedMessage* message) override {
    (void)message;
    return false;
  }
  // Rereads the settings at every check unless stopping. New values reach Target, Login and Use
  // the next time they run.
  void ReloadCheck() override {
    if (StopSeen()) return;
    settings_ = LoadSmppSettings(s_.config, s_.name);
  }

 private:
  // Raises the restart flag before testing Interrupted, so a stop request ends the loop in the
  // same check.
  bool StopSeen() {
    if (control_.stop) s_.restart = true;
    return s_.Interrupted();
  }

  // Copies the loop's socket and TLS session into the one cached SmppLink on every call. The
  // returned reference stays valid, and is overwritten by the next call.
  const SmppLink& Use(const Link& link) {
    link_.socket = link.socket;
    link_.tls = reinterpret_cast<SMPPTlsSession>(link.tls);
    link_.section = s_.name;
    link_.version = settings_.version;
    return link_;
  }

  ConnectionState& s_;
  const ReceiverControl& control_;
  std::unique_ptr<SmppCalls> smpp_;
  SmppSettings settings_;
  ServerAddress server_;
  SmppLink link_;
};

// A fresh config view and ConnectionState give the receiver its own failure count and reconnect
// wait, apart from the sending link.
void RunReceiver(const std::string& name, const ReceiverControl& control) {
  IniConfigView config;
  ConnectionState state(config, 0);
  state.name = name;
  state.kind = core::ConnectionKind::kSmpp;
  SmppReceiverDriver driver(state, control);
  RunSessionLoop(state, driver);
}

}  // namespace

// The control block is shared by the thread and the handle, so it lives as long as either. The
// thread sets finished only after the loop returns. The result is null when the thread could not
// be started.
std::unique_ptr<ReceiverThread> StartSmppReceiver(std::string_view connection) {
  auto control = std::make_shared<ReceiverControl>();
  std::string name(connection);
  bool started = core::StartServiceThread(kThreadName, [name, control] {
    RunReceiver(name, *control);
    control->finished = true;
  });
  if (!started) return nullptr;
  return std::make_unique<ReceiverHandle>(control);
}

}  // namespace kel::connections
