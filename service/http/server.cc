// The request cycle of one web connection: read, TLS enforcement, address
// restriction, the administration paths, login, user queue, dispatch, and
// the graceful close. Every decision is made by the pure pieces it calls;
// this file only puts them in order.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/listeners.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/threads.h"
#include "service/http/auth.h"
#include "service/http/dlists.h"
#include "service/http/http.h"
#include "service/http/ip_filter.h"
#include "service/http/menu_serve.h"
#include "service/http/multipart_store.h"
#include "service/http/pages.h"
#include "service/http/reader.h"
#include "service/http/routes.h"
#include "service/http/send.h"
#include "service/http/user_queue.h"
#include "service/http/web_settings.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ThreadProcessConnection";
constexpr size_t kCredentialMax = 250;
constexpr unsigned kMaxLoginDelay = 100;

// Counts every connection from slot creation to destruction, including those that are refused.
std::atomic<unsigned> g_active{0};

// Counts a connection in the cap for its lifetime.
class ConnectionSlot {
 public:
  // fetch_add returns the prior count. With a cap of 10, a prior count of 9 is taken and 10 is
  // refused. The destructor decrements in both cases, so the counter stays balanced.
  explicit ConnectionSlot(unsigned cap) : taken_(g_active.fetch_add(1) < cap) {}
  ~ConnectionSlot() { g_active.fetch_sub(1); }
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

// "https://" + host without port + ":" + TLS port (unless 443) + tail.
std::string RedirectLocation(std::string_view host, uint16_t tls_port, std::string_view tail) {
  // Any port in the Host header is dropped. For example, host "gw:80" with TLS port 8443 gives the
  // host part "gw", then ":8443", then the tail; port 443 adds no port.
  std::string location = std::string("https://").append(host.substr(0, host.find(':')));
  if (tls_port != 443) location.append(1, ':').append(std::to_string(tls_port));
  location += tail;
  return location;
}

// Step 3: plain-port requests that must use TLS. True when answered.
bool EnforceTls(WebRequest& r, const WebSettings& s) {
  // There is nothing to enforce on a TLS connection, when the TLS library is not loaded, or when
  // no TLS port is set.
  if (r.connection.tls() || !core::Libraries().tls_available || s.tls_port == 0) return false;
  std::string host = HostHeader(r.request.headers());
  // Admin paths are sent to TLS whenever the host is known, even with SSL redirect off. Without a
  // Host header they fall through to the general rule below.
  if (StartsWithNoCase(r.path, "/ADMIN") && !host.empty()) {
    SendRedirect(r.connection, RedirectLocation(host, s.tls_port, "/ADMIN"));
    return true;
  }
  if (!s.ssl_redirect) return false;
  if (!host.empty()) {
    SendRedirect(r.connection, RedirectLocation(host, s.tls_port, "/"));
  } else {
    // With no Host header no redirect target can be built, so the request is refused instead.
    SendForbidden(r.connection, "SSL must be used to access this server");
  }
  return true;
}

Credentials RequestCredentials(const WebRequest& r) {
  Credentials c;
  // The Basic header comes first here, and the parameters only when the header gives neither;
  // sendsms uses the opposite order.
  if (std::optional<BasicCredentials> basic = BasicAuthorization(r.request.headers())) {
    c.user = basic->user.substr(0, kCredentialMax);
    c.password = basic->password.substr(0, kCredentialMax);
  }
  if (c.user.empty() && c.password.empty()) {
    Params p = r.params();
    c.user = p.Value("User", kCredentialMax);
    c.password = p.Value("Password", kCredentialMax);
  }
  return c;
}

// Step 7. True when the request may go on.
bool Login(WebRequest& r, const WebSettings& s) {
  Credentials given = RequestCredentials(r);
  AuthPolicy policy{s.web_auth, s.local_system_password, s.local_addresses};
  AuthOutcome outcome = Authenticate(given, r.peer, policy);
  if (!outcome.passed) {
    if (!given.user.empty()) {
      // The delay is capped at kMaxLoginDelay before being multiplied by 1000. Anonymous failures
      // wait no time.
      unsigned delay = std::min(NoteFailedLogin(), kMaxLoginDelay);
      core::SleepUnlessStopping(delay * 1000);
    }
    // The challenge is sent for every failed login, whether or not a user was named.
    SendAuthorizationRequired(r.connection, s.realm);
    return false;
  }
  ResetFailedLogins();
  r.user = outcome.user;
  r.forced_sender = outcome.forced_sender;
  r.web_options = outcome.web_options;
  return true;
}

void Dispatch(WebRequest& r, const WebSettings& s) {
  if (StartsWithNoCase(r.path, "/PAP") || StartsWithNoCase(r.path, "/PPG")) {
    RunRoute(WebRoute::kPushAccess, r);
    return;
  }
  if (StartsWithNoCase(r.path, "/DLists")) {
    HandleDistributionLists(r);
    return;
  }
  if (StartsWithNoCase(r.path, "/AddrBook")) {
    HandleAddressBook(r);
    return;
  }
  // Multipart bodies are converted only for requests that reach the parameter checks; the PAP/PPG,
  // DLists and AddrBook handlers get the request as read.
  ConvertMultipartRequest(r);
  Params p = r.params();
  // Any one of these three parameters routes the request to sending.
  if (p.Has("Phone") || p.Has("PhoneNumber") || p.Has("ReceiptMessageId")) {
    HandleSendMessage(r);
  } else if (s.web_menu) {
    ServeMenu(r);
  } else {
    SendUnknownRequestPage(r);
  }
}

void ProcessRequest(Connection& c, RequestBuffer& buffer, const std::string& peer,
                    const WebSettings& s) {
  WebRequest r(c, buffer);
  r.peer = peer;
  r.path = RequestPath(buffer.request_line());
  // TLS enforcement runs before the address restriction, so a blocked address can still receive
  // the redirect.
  if (EnforceTls(r, s)) return;
  r.browser = FindNoCase(UserAgent(buffer.headers()), "Mozilla") != std::string::npos;
  if (!AddressAllowed(peer, s.allowed, s.blocked)) {
    core::DebugLinef(kSource, "Connection not allowed from %s...\n", peer.c_str());
    SendForbidden(c, "ERROR:  Connection not allowed from " + peer + ".");
    return;
  }
  // Admin and provision requests are routed before Login, so web login is not applied to them
  // here.
  if (StartsWithNoCase(r.path, "/ADMIN")) {
    RunRoute(WebRoute::kAdmin, r);
    return;
  }
  if (StartsWithNoCase(r.path, "/PROVISION")) {
    RunRoute(WebRoute::kProvision, r);
    return;
  }
  if (!Login(r, s)) return;
  // The queue entry is bound when queues are separate or a user is named; otherwise it is left as
  // it was.
  if (s.separate_user_queues || !r.user.empty()) r.queue_entry = UserQueueFor(r.user);
  r.post = IsPost(buffer.request_line());
  core::DebugLine(kSource, "Processing request " + MaskSecrets(r.path));
  Dispatch(r, s);
  if (!r.result_text.empty()) core::DebugLine(kSource, r.result_text);
}

void ProcessConnection(int fd, SSLSESSION session) {
  const WebSettings& s = WebConfig();
  std::string peer = core::PeerAddress(fd);
  core::DebugLinef(kSource, "Processing connection from %s...", peer.c_str());
  {
    Connection c(fd, session);
    RequestBuffer buffer;
    ReadLimits limits;
    limits.max_request = s.max_request;
    switch (ReadRequest(c, limits, &buffer)) {
      case ReadOutcome::kComplete:
        ProcessRequest(c, buffer, peer, s);
        break;
      case ReadOutcome::kTooLarge:
        core::DebugLinef(kSource, "Request from %s larger than %zu bytes refused", peer.c_str(),
                         s.max_request);
        SendTooLarge(c);
        break;
      case ReadOutcome::kIncomplete:
        // A request that was never completely read gets no answer; the connection is simply
        // closed.
        break;
    }
    c.Flush();
  }
  // The session is freed only when the TLS library provides the function to do so.
  if (session && core::Libraries().tls_server_ready && core::Libraries().tls.sslFreeSession)
    core::Libraries().tls.sslFreeSession(session);
  core::GracefulClose(fd);
  core::DebugLine(kSource, "Request processing complete");
}

// Over the cap: a short answer and an immediate close, so idle callers can
// never hold more than the cap of threads.
void RefuseBusy(int fd, bool plain) {
  // A TLS connection has not completed its handshake yet, so it is closed without a plain-text
  // reply.
  if (plain) {
    Connection c(fd, 0);
    SendBusy(c);
    c.Flush();
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace

// The count can include refused connections that are still inside their slot.
unsigned ActiveWebConnections() { return g_active.load(); }

void HandleWebConnection(int fd) {
  ConnectionSlot slot(WebConfig().max_connections);
  if (!slot.taken()) return RefuseBusy(fd, true);
  ProcessConnection(fd, 0);
}

void HandleWebTlsConnection(int fd) {
  ConnectionSlot slot(WebConfig().max_connections);
  if (!slot.taken()) return RefuseBusy(fd, false);
  auto accept = core::Libraries().tls.sslAcceptSession;
  char error[2048] = "";
  // A missing accept function gives session 0, and the log then shows an empty error text.
  SSLSESSION session = accept ? accept(fd, error, sizeof error) : 0;
  if (session == 0) {
    core::DebugLine("ThreadProcessSSLConnection", error);
    ::close(fd);
    return;
  }
  ProcessConnection(fd, session);
}

}  // namespace kel::http
