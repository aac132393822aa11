/*
 * Runs one connection's cycle of connecting, serving and reconnecting around its SessionDriver.
 * SessionLoop owns the socket, the TLS session and the Link it hands to the driver. Connect goes
 * through its steps in order: the library check, the socket and optional bind, the driver's
 * connect, TLS, then login. The first step that fails reports with the driver's text and closes
 * everything. Helpers here also read host and port from connection names, and the file provides
 * the synchronous send cycle.
 */
#include "service/connections/session_loop.h"

#include <cstdio>

#include "platform/fd.h"
#include "platform/net.h"
#include "platform/text.h"
#include "service/connections/status_file.h"
#include "service/core/bindings.h"
#include "service/core/log.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";

// snprintf cuts the text at the buffer size. The format comes from the driver's LinkTexts and
// expects "%s:%u" or "%u".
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

// A TLS session of the bridge, freed when the link goes.
class TlsSession {
 public:
  // Holds at most one bridge session. Set frees the previous one first, and Reset frees only when
  // the library offers sslFreeSession.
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
  SSLSESSION get() const { return session_; }

 private:
  SSLSESSION session_ = 0;
};

// One connection's loop for one outer pass.
class SessionLoop {
 public:
  SessionLoop(ConnectionState& state, SessionDriver& driver) : s_(state), driver_(driver) {}

  // After every attempt, connected or not, the interrupt is checked before waiting, so a stop does
  // not sit out a reconnect wait. End runs only after the loop has left.
  void Run() {
    driver_.Begin();
    while (!s_.Interrupted()) {
      if (Connect()) {
        driver_.Serve(link_);
        Disconnect();
      }
      if (s_.Interrupted()) break;
      ReconnectWait(
          s_, [this] { driver_.ReloadCheck(); }, primary());
    }
    driver_.End();
  }

 private:
  bool primary() const { return driver_.role() == LinkRole::kPrimary; }

  // Always returns false, so a step can end with `return Failed(...)`. A primary link reports a
  // connection failure; a companion link reports only a link failure.
  bool Failed(const std::string& text) {
    if (primary())
      ReportConnectionFailure(s_, text);
    else
      ReportLinkFailure(s_, text);
    Close();
    return false;
  }

  // Drop comes first, while the socket and TLS session are still open. Link is then reset so that
  // no stale socket or session reaches the next attempt.
  void Close() {
    if (connect_called_) driver_.Drop(link_);
    connect_called_ = false;
    tls_.Reset();
    link_ = Link{};
    socket_.reset();
  }

  bool OpenSocket(const LinkTarget& target) {
    const LinkTexts& texts = driver_.texts();
    socket_.reset(net::OpenTcpSocket().fd);
    if (!socket_.valid()) return Failed(texts.socket_error);
    if (target.local_bind) {
      if (!net::BindLocal(socket_.get(), target.local_address,
                          static_cast<uint16_t>(target.local_port)))
        return Failed(Format(texts.local_bind_failed, target.local_port));
      if (target.local_port != 0)
        core::DebugLine(kSource, Format(texts.local_bound, target.local_port));
    }
    link_.socket = socket_.get();
    return true;
  }

  bool StartTls(const LinkTarget& target) {
    const core::LibraryBindings& libs = core::Libraries();
    std::string failure = Format(driver_.texts().tls_failed, target.host, target.port);
    // Failed already closes the socket, so the debug line follows the close.
    if (!libs.tls_available || !libs.tls.sslInitSession) {
      // Never fall back to a plain link: the password would cross in clear.
      Failed(failure);
      core::DebugLine(kSource, "TLS library not available");
      return false;
    }
    std::string host = HostWithoutSuffix(target.host);
    char diagnostics[1024] = {0};
    SSLSESSION session =
        libs.tls.sslInitSession(socket_.get(), host.c_str(), diagnostics, sizeof diagnostics);
    diagnostics[sizeof diagnostics - 1] = '\0';
    if (!session) {
      Failed(failure);
      core::DebugLine(kSource, diagnostics);
      return false;
    }
    if (diagnostics[0]) core::DebugLine(kSource, diagnostics);
    tls_.Set(session);
    link_.tls = session;
    return true;
  }

  bool Connect() {
    // Cleared at every attempt, so an old link error does not block the logout of the new session.
    s_.link_error = false;
    const LinkTexts& texts = driver_.texts();
    if (!driver_.LibraryAvailable()) return Failed(texts.library_missing);
    LinkTarget target = driver_.Target();
    transport_ = target.transport;
    bool tcp = transport_ == LinkTransport::kTcp;
    if (tcp && !OpenSocket(target)) return false;
    // This is set before the driver's Connect, so a failed connect still gets its Drop.
    connect_called_ = true;
    if (driver_.Connect(link_, target.host, target.port) != 0)
      return Failed(Format(texts.connect_failed, target.host, target.port));
    // TLS starts after the driver's connect and before login, and only on TCP; for kOwn the tls
    // flag is ignored.
    if (tcp && target.tls && !StartTls(target)) return false;
    int32_t result = driver_.Login(link_);
    if (result != 0) return Failed(texts.login_failed + driver_.ErrorText(result));

    core::DebugLine(kSource, texts.connected);
    core::DebugLine(kSource, s_.name);
    if (primary()) {
      ClearConnectionStatus(s_.name);
      ReportConnectionRestored(s_);
    }
    // The failure counter and the keepalive base are reset only after a good login, before
    // Connected.
    s_.failures = 0;
    s_.keepalive_base = TickMs();
    driver_.Connected(link_);
    return true;
  }

  void Disconnect() {
    // Logout is sent only when a link exists and the session ended cleanly, with no counted
    // failure and no link error. A kOwn link has no socket, so its transport decides.
    bool linked = socket_.valid() || transport_ == LinkTransport::kOwn;
    if (linked && s_.failures == 0 && !s_.link_error) driver_.Logout(link_);
    Close();
  }

  ConnectionState& s_;
  SessionDriver& driver_;
  UniqueFd socket_;
  TlsSession tls_;
  Link link_;
  LinkTransport transport_ = LinkTransport::kTcp;
  bool connect_called_ = false;  // the driver may hold something of this attempt
};

}  // namespace

// The address is the text after the first " - ", or the whole name. "A - h:2775" gives host "h"
// and a port read from "2775"; without a colon the port stays 0.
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

// Only a suffix after the last '#' that is made only of digits is cut: "h#12" gives "h", while
// "h#" and "h#a1" come back unchanged.
std::string HostWithoutSuffix(std::string_view host) {
  size_t hash = host.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == host.size()) return std::string(host);
  for (char c : host.substr(hash + 1))
    if (c < '0' || c > '9') return std::string(host);
  return std::string(host.substr(0, hash));
}

void RunSessionLoop(ConnectionState& state, SessionDriver& driver) {
  SessionLoop(state, driver).Run();
}

void RunSendCycle(ConnectionState& state, ScanCycle& cycle) {
  while (!state.Interrupted() && !state.link_error) RunScanPass(state, cycle);
}

}  // namespace kel::connections
