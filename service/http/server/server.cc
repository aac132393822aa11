// The request cycle (TLS enforcement, address restriction, the
// administration paths, login, user queue, dispatch) and the TLS port's
// connection threads: read, handle, graceful close. Every decision is made by
// the pure pieces it calls; this file only puts them in order.
//
// A request holds one of the "WebMaxConnections" slots only while it is
// handled: the TLS handshake and the reading happen before the slot is taken,
// the delay before a failed login's 401 and the drain of the graceful close
// after it is given back, so slow or lingering callers cannot starve the
// others. Those phases are bounded by the open-connection count (`max_open`)
// and their deadlines instead. (The listener limits how many connections one
// client address may have open in any phase.)

#include <algorithm>
#include <atomic>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/ip_filter.h"
#include "service/core/listeners.h"
#include "service/core/log.h"
#include "service/core/login_throttle.h"
#include "service/core/metrics.h"
#include "service/core/paths.h"
#include "service/core/threads.h"
#include "service/core/user_queue.h"
#include "service/http/admin/admin_access.h"
#include "service/http/api/json_api.h"
#include "service/http/api/sendsms.h"
#include "service/http/http.h"
#include "service/http/send/dlists.h"
#include "service/http/send/send.h"
#include "service/http/server/auth.h"
#include "service/http/server/menu_serve.h"
#include "service/http/server/multipart_store.h"
#include "service/http/server/pages.h"
#include "service/http/server/reader.h"
#include "service/http/server/request_cycle.h"
#include "service/http/server/routes.h"
#include "service/http/server/web_settings.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ThreadProcessConnection";
constexpr size_t kCredentialMax = 250;

std::atomic<unsigned> g_active{0};
std::atomic<size_t> g_open{0};

// Sends (and the TLS handshake's reads) that cannot proceed for the
// request's deadline fail instead of holding the thread, e.g. for a caller
// that never reads its answer.
void LimitSocketTime(int fd, unsigned timeout_ms) {
  net::SetSendTimeout(fd, static_cast<int>(timeout_ms));
  net::SetReceiveTimeout(fd, static_cast<int>(timeout_ms));
}

// "https://" + host without port + ":" + TLS port (unless 443) + tail.
std::string RedirectLocation(std::string_view host, uint16_t tls_port, std::string_view tail) {
  std::string location = std::string("https://").append(host.substr(0, host.find(':')));
  if (tls_port != 443) location.append(1, ':').append(std::to_string(tls_port));
  location += tail;
  return location;
}

// Sends a plain-port request that must use TLS to the TLS port. True when
// answered.
bool EnforceTls(WebRequest& r, const WebSettings& s) {
  if (r.connection.tls() || !core::Libraries().tls_available || s.tls_port == 0) return false;
  std::string host = HostHeader(r.request.headers());
  if (StartsWithNoCase(r.path, "/ADMIN") && !host.empty()) {
    SendRedirect(r.connection, RedirectLocation(host, s.tls_port, "/ADMIN"));
    return true;
  }
  if (!s.ssl_redirect) return false;
  if (!host.empty()) {
    SendRedirect(r.connection, RedirectLocation(host, s.tls_port, "/"));
  } else {
    SendForbidden(r.connection, "SSL must be used to access this server");
  }
  return true;
}

// "Authorization: Basic", else (unless `basic_only`) the "User" and
// "Password" parameters.
Credentials RequestCredentials(const WebRequest& r, bool basic_only) {
  Credentials c;
  if (std::optional<BasicCredentials> basic = BasicAuthorization(r.request.headers())) {
    c.user = basic->user.substr(0, kCredentialMax);
    c.password = basic->password.substr(0, kCredentialMax);
  }
  if (c.user.empty() && c.password.empty() && !basic_only) {
    const Params& p = r.params();
    c.user = p.Value("User", kCredentialMax);
    c.password = p.Value("Password", kCredentialMax);
  }
  return c;
}

// Checks the caller's credentials against the web login policy. True when
// the request may go on. A failure queues the 401 and sets
// *login_delay_s; the caller sends it after that delay, outside its slot.
bool Login(WebRequest& r, const WebSettings& s, unsigned* login_delay_s) {
  if (CheckWebLogin(r, false, login_delay_s)) return true;
  SendAuthorizationRequired(r.connection, s.realm);
  return false;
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
  StoreUploadedFiles(r);
  const Params& p = r.params();
  if (p.Has("Phone") || p.Has("PhoneNumber") || p.Has("ReceiptMessageId")) {
    HandleSendMessage(r);
  } else if (p.AnyName([](std::string_view name) {
               return !EqualsNoCase(name, "User") && !EqualsNoCase(name, "Password");
             })) {
    // Parameters beyond the credentials ask for something: without a
    // recipient nothing can be sent, and a page would read as success.
    SendInvalidParameterPage(r, "No recipient given: PhoneNumber (or Phone) is missing.");
  } else if (s.web_menu) {
    ServeMenu(r);
  } else {
    SendUnknownRequestPage(r);
  }
}

unsigned HandleOne(Connection& c, RequestBuffer& buffer, const std::string& peer,
                   const WebSettings& s) {
  WebRequest r(c, buffer);
  r.peer = peer;
  r.path = RequestPath(buffer.request_line());
  if (EnforceTls(r, s)) return 0;
  r.browser = FromBrowser(buffer.headers());
  if (!core::AddressAllowed(peer, s.allowed, s.blocked)) {
    core::DebugLinef(kSource, "Connection not allowed from %s...\n", peer.c_str());
    SendForbidden(c, "ERROR:  Connection not allowed from " + peer + ".");
    return 0;
  }
  // A logged-in browser must not act for another site's page (a hidden form
  // or image that sends messages); callers without browser headers pass.
  if (MayChangeState(buffer.request_line()) && CrossSiteRequest(buffer.headers())) {
    core::DebugLinef(kSource, "Cross-site request from %s refused", peer.c_str());
    SendForbidden(c, "ERROR:  Requests from other sites' pages are not accepted.");
    return 0;
  }
  if (StartsWithNoCase(r.path, "/ADMIN")) {
    RunRoute(WebRoute::kAdmin, r);
    return r.login_delay_s;
  }
  if (StartsWithNoCase(r.path, "/PROVISION")) {
    RunRoute(WebRoute::kProvision, r);
    return r.login_delay_s;
  }
  if (r.path == "/metrics" || r.path.starts_with("/metrics?")) {
    RunRoute(WebRoute::kMetrics, r);
    return 0;
  }
  if (IsJsonApiPath(r.path)) {
    HandleJsonApi(r);
    return r.login_delay_s;
  }
  ConvertMultipartRequest(r);  // before login: form fields may carry the credentials
  if (IsSendSmsPath(r.path)) {
    if (core::DebugWanted()) core::DebugLine(kSource, "Processing request " + MaskSecrets(r.path));
    unsigned delay_s = HandleSendSms(r, s);  // its own login, by its parameters
    if (!r.result_text.empty()) core::DebugLine(kSource, r.result_text);
    return delay_s;
  }
  unsigned login_delay_s = 0;
  if (!Login(r, s, &login_delay_s)) return login_delay_s;
  r.post = IsPost(buffer.request_line());
  if (core::DebugWanted()) core::DebugLine(kSource, "Processing request " + MaskSecrets(r.path));
  Dispatch(r, s);
  if (!r.result_text.empty()) core::DebugLine(kSource, r.result_text);
  return 0;
}

// Handles one request and counts its answer by status code.
unsigned ProcessRequest(Connection& c, RequestBuffer& buffer, const std::string& peer,
                        const WebSettings& s) {
  c.BeginAnswer();
  unsigned delay = HandleOne(c, buffer, peer, s);
  core::CountHttpAnswer(c.answer_status());
  return delay;
}

// Reads the request, then handles it inside a slot; returns the login delay
// owed (seconds). *busy: no slot was free for the request read.
unsigned ReadAndHandle(Connection& c, const std::string& peer, const WebSettings& s, bool* busy) {
  RequestBuffer buffer;
  ReadLimits limits;
  limits.max_request = s.max_request;
  limits.total_timeout_ms = s.request_timeout_ms;
  limits.header_timeout_ms = s.header_timeout_ms;
  switch (ReadRequest(c, limits, &buffer)) {
    case ReadOutcome::kComplete:
      break;
    case ReadOutcome::kTooLarge:
      AnswerTooLarge(c, peer, buffer.request_line());
      return 0;
    case ReadOutcome::kIncomplete:
      return 0;
  }
  if (!TryTakeWebSlot()) {
    *busy = true;
    SendBusy(c);
    return 0;
  }
  unsigned login_delay_s = ProcessRequest(c, buffer, peer, s);
  ReleaseWebSlot();
  return login_delay_s;
}

// Reads and handles the request of a TLS connection; the answer owed after a
// login delay is flushed once the slot is free again.
void ProcessTlsConnection(int fd, SSLSESSION session) {
  const WebSettings& s = WebConfig();
  std::string peer = core::PeerAddress(fd);
  core::DebugLinef(kSource, "Processing connection from %s...", peer.c_str());
  bool busy = false;
  {
    Connection c(fd, session);
    unsigned login_delay_s = ReadAndHandle(c, peer, s, &busy);
    if (login_delay_s) core::SleepUnlessStopping(login_delay_s * 1000);
    c.Flush();
  }
  if (core::Libraries().tls_server_ready && core::Libraries().tls.sslFreeSession)
    core::Libraries().tls.sslFreeSession(session);
  if (busy) {
    // Over the cap: closed at once, so idle callers cannot pile up threads.
    net::ShutdownAndClose(fd);
    return;
  }
  core::GracefulClose(fd);
  core::DebugLine(kSource, "Request processing complete");
}

}  // namespace

bool CheckWebLogin(WebRequest& r, bool basic_only, unsigned* login_delay_s) {
  const WebSettings& s = WebConfig();
  // With WebAuth off every request passes anonymously: no credentials are read.
  Credentials given = s.web_auth ? RequestCredentials(r, basic_only) : Credentials{};
  AuthPolicy policy{s.web_auth, s.local_system_password, s.local_addresses};
  AuthOutcome outcome = Authenticate(given, r.peer, policy);
  if (!outcome.passed) {
    if (!given.user.empty()) *login_delay_s = core::NoteFailedLogin(r.peer, given.user, TickMs());
    return false;
  }
  if (!outcome.user.empty()) core::NoteGoodLogin(outcome.user);
  r.user = outcome.user;
  r.forced_sender = outcome.forced_sender;
  r.web_options = outcome.web_options;
  if (s.separate_user_queues || !r.user.empty()) r.queue_entry = core::UserQueueFor(r.user);
  return true;
}

unsigned HandleRequest(Connection& c, RequestBuffer& buffer, const std::string& peer) {
  return ProcessRequest(c, buffer, peer, WebConfig());
}

void AnswerTooLarge(Connection& c, const std::string& peer, std::string_view request_line) {
  core::DebugLinef(kSource, "Request from %s larger than %zu bytes refused", peer.c_str(),
                   WebConfig().max_request);
  if (IsJsonApiPath(RequestPath(request_line))) {
    SendJsonTooLarge(c);
  } else {
    SendTooLarge(c);
  }
}

bool TryTakeWebSlot() {
  if (g_active.fetch_add(1) < WebConfig().max_connections) return true;
  g_active.fetch_sub(1);
  return false;
}

void ReleaseWebSlot() { g_active.fetch_sub(1); }

bool TryOpenWebConnection() {
  if (g_open.fetch_add(1) < WebConfig().max_open) return true;
  g_open.fetch_sub(1);
  return false;
}

void CloseWebConnection() { g_open.fetch_sub(1); }

unsigned ActiveWebConnections() { return g_active.load(); }

void RefuseWebConnection(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.0 503 Service Unavailable\r\nContent-type: text/html\r\n\r\n"
      "<HTML><HEAD><TITLE>Service Unavailable</TITLE></HEAD>\r\n"
      "<BODY>Too many connections from your address, please try again later.</BODY></HTML>\r\n";
  (void)net::SendNoWait(fd, kBusy.data(), kBusy.size());
}

void HandleWebTlsConnection(int fd) {
  if (!TryOpenWebConnection()) {
    net::ShutdownAndClose(fd);
    return;
  }
  // The handshake is part of reading the request: it must be done within
  // the header deadline.
  LimitSocketTime(fd, WebConfig().header_timeout_ms);
  auto accept = core::Libraries().tls.sslAcceptSession;
  char error[2048] = "";
  SSLSESSION session = accept ? accept(fd, error, sizeof error) : 0;
  if (session == 0) {
    core::DebugLine("ThreadProcessSSLConnection", error);
    net::Close(fd);
    CloseWebConnection();
    return;
  }
  LimitSocketTime(fd, WebConfig().request_timeout_ms);
  ProcessTlsConnection(fd, session);
  CloseWebConnection();
}

}  // namespace kel::http
