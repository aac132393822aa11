/*
 * Fetches a URL over HTTP or HTTPS and follows redirects by calling Retrieve again with the same
 * deadline, so one limit covers the whole chain. Retrieve parses the URL, picks an optional proxy,
 * reuses the caller's keep-alive link or opens a new one through OpenLink, which applies the
 * server-address check, proxy tunnel and TLS. Exchange sends the request and reads the answer with
 * a ResponseReader through WaitForResponseMs, and Judge turns the status into a UrlResponse or the
 * next redirect. Fetches with an address check never use a proxy or a kept connection, so the
 * checked address is the one actually used.
 */
#include "service/outbound/retrieve.h"

#include <algorithm>
#include <optional>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/threads.h"
#include "service/outbound/response_reader.h"
#include "service/outbound/url_parts.h"

namespace kel::outbound {
namespace {

constexpr char kSource[] = "RetrieveURL";
constexpr char kWaitSource[] = "HttpResponseWait";
// Upper bound for connecting and for the proxy's CONNECT answer, whatever the remaining deadline.
constexpr int kConnectWaitS = 120;
constexpr size_t kMaxContentType = 100;

// Where a request goes: the URL's parts and the proxy in the way, if any.
struct Target {
  UrlParts url;
  std::optional<ProxyAddress> proxy;
  std::string Key() const {
    std::string key =
        (url.https ? "https://" : "http://") + url.host + ":" + std::to_string(url.port);
    if (proxy) key += " via " + proxy->host + ":" + std::to_string(proxy->port);
    return key;
  }
};

bool IsPost(const RetrieveOptions& o) { return EqualsNoCase(o.method, "POST"); }

std::string BuildRequest(const Target& t, const RetrieveOptions& o, bool keep_alive) {
  std::string r = IsPost(o) ? "POST " : "GET ";
  // Plain http through a proxy names the full URL in the request line; https goes through a
  // CONNECT tunnel and uses the path only.
  if (t.proxy && !t.url.https) r += "http://" + t.url.HostField();
  r += "/" + t.url.path + " HTTP/1.1\r\nUser-Agent: " + std::string(kUserAgent) +
       "\r\nAccept: */*\r\n";
  // Without a keep-alive slot the server is asked to close after answering.
  if (!keep_alive) r += "Connection: close\r\n";
  if (t.url.has_credentials)
    r += "Authorization: Basic " + EncodeBase64(t.url.user + ":" + t.url.password) + "\r\n";
  r += "Host: " + t.url.HostField() + "\r\n";
  if (IsPost(o)) {
    if (!o.body_type.empty()) r += "Content-Type: " + o.body_type + "\r\n";
    // A POST always carries Content-Length, 0 for an empty body.
    r += "Content-Length: " + std::to_string(o.body.size()) + "\r\n\r\n" + o.body;
    return r;
  }
  r += "\r\n";
  return r;
}

// The request as logged: credentials are never written to the debug log,
// neither the Basic login nor query values named like a password.
std::string RequestForLog(std::string request) {
  size_t target = request.find(' ');
  size_t target_end = target == std::string::npos ? target : request.find(' ', target + 1);
  // The target is rewritten only when the second space lies in the request line, before the first
  // CR.
  if (target_end != std::string::npos && target_end < request.find('\r'))
    request.replace(
        target + 1, target_end - target - 1,
        UrlForLog(std::string_view(request).substr(target + 1, target_end - target - 1)));
  size_t at = request.find("Authorization: Basic ");
  if (at != std::string::npos) {
    // 21 is the length of "Authorization: Basic ", so only the encoded credentials are masked.
    size_t start = at + 21;
    request.replace(start, request.find('\r', start) - start, "****");
  }
  return request;
}

UrlResponse Failed(std::string error) {
  core::DebugLine(kSource, error);
  UrlResponse r;
  r.error = std::move(error);
  return r;
}

// The time left of the request's limit, which covers the whole fetch:
// connecting, the answer and any redirects.
struct Deadline {
  uint32_t start = TickMs();
  uint32_t limit_ms = 0;
  uint32_t LeftMs() const {
    uint32_t spent = TickElapsed(TickMs(), start);
    // Zero once the limit is spent; with a limit of 0 every wait is already over.
    return spent >= limit_ms ? 0 : limit_ms - spent;
  }
};

UrlResponse Retrieve(std::string_view url, const RetrieveOptions& o, int depth,
                     const Deadline& deadline);

UrlResponse NoLink(std::string error, LinkFailure failure, std::string tls_info = "") {
  UrlResponse r = Failed(std::move(error));
  r.no_link = true;
  r.link_failure = failure;
  r.tls_info = std::move(tls_info);
  return r;
}

// Connects to the proxy or the host, tunnels through the proxy for https,
// and starts TLS for https. False with *failed saying which step failed.
bool OpenLink(const Target& t, const RetrieveOptions& o, const Deadline& deadline, UrlLink* link,
              UrlResponse* failed) {
  const std::string& host = t.proxy ? t.proxy->host : t.url.host;
  uint16_t port = t.proxy ? t.proxy->port : t.url.port;
  std::string error;
  const uint32_t most_ms = kConnectWaitS * 1000;
  // Remaining time capped at 120 s and at least 1 ms: e.g. 5000 ms left gives 5000, nothing left
  // gives 1 instead of 0.
  int connect_ms = static_cast<int>(std::max<uint32_t>(std::min(deadline.LeftMs(), most_ms), 1));
  net::AddressCheck allow;
  // The guard takes precedence over allow_server; both judge the URL's host, not a proxy's, and
  // are called for each resolved address.
  if (o.guard != nullptr)
    allow = [&](const net::IpAddress& a) { return o.guard->Allows(t.url.host, a); };
  else if (o.allow_server)
    allow = [&](const net::IpAddress& a) { return o.allow_server(t.url.host, t.url.port, a); };
  bool refused = false;
  if (!link->Connect(host, port, connect_ms, &error, o.bind_ip, allow, &refused)) {
    *failed = NoLink(error, LinkFailure::kConnect);
    failed->not_allowed = refused;
    return false;
  }
  if (!t.url.https) return true;
  if (t.proxy) {
    std::string connect =
        "CONNECT " + t.url.host + ":" + std::to_string(t.url.port) + " HTTP/1.1\r\n\r\n";
    core::DebugLine(kSource, connect.substr(0, connect.find('\r')));
    // Head-only, so the CONNECT answer is complete at the end of its header instead of waiting for
    // a body.
    ResponseReader reader(true, 64 * 1024);
    if (!link->SendAll(connect) ||
        WaitForResponseMs(*link, &reader, std::min(deadline.LeftMs(), most_ms), &error) == 0 ||
        reader.status() >= 300 || reader.status() == 0) {
      if (!reader.message().empty()) core::DebugLine(kSource, reader.message());
      *failed = NoLink(
          "proxy refused CONNECT: " + reader.message().substr(0, reader.message().find('\r')),
          LinkFailure::kProxyRefused);
      return false;
    }
  }
  core::DebugLine(kSource, "Using SSL");
  std::string info;
  // The URL's host is passed to TLS even through a proxy, so the tunnel endpoint is verified by
  // that name.
  bool ok = link->StartTls(t.url.host, o.verify_server, &info);
  if (!info.empty()) core::DebugLine(kSource, info);
  if (!ok) *failed = NoLink("TLS failed for " + t.url.host + ": " + info, LinkFailure::kTls, info);
  return ok;
}

// Sends the request and reads the answer; false with *error when no complete
// answer arrived.
bool Exchange(UrlLink& link, const std::string& request, const Deadline& deadline,
              ResponseReader* reader, std::string* error) {
  if (!link.SendAll(request)) {
    *error = "send failed";
    return false;
  }
  // WaitForResponseMs returns the bytes received, and more than 0 only for a complete answer.
  return WaitForResponseMs(link, reader, deadline.LeftMs(), error) > 0;
}

// A link from the caller's slot when it fits and still works.
bool TakeKeepAlive(const std::string& key, KeepAliveSlot* slot, UrlLink* link) {
  if (slot == nullptr || !slot->link.open()) return false;
  if (slot->key == key && slot->link.StillUsable()) {
    core::DebugLine(kSource, "Using keep-alive socket");
    *link = std::move(slot->link);
    return true;
  }
  core::DebugLine(kSource, "Keep-alive socket failed, opening new connection");
  // A slot with a different key or a dead link is closed, so it is empty from here on.
  slot->link.Close();
  return false;
}

bool KeepsConnection(const ResponseReader& reader) {
  // A link is kept only for HTTP/1.1 without Connection: close and not ended by the peer closing.
  return StartsWithNoCase(reader.message(), "HTTP/1.1") &&
         !EqualsNoCase(reader.Header("Connection"), "close") &&
         std::string_view(reader.how_complete()) != "ioctlsocket indicates end of request";
}

// The redirect target: an absolute URL, or a path on the same server. The
// credentials go along only to the same host.
std::string RedirectTarget(const Target& t, std::string_view location) {
  std::string next(location);
  // A path starting with '/' is rebuilt on the current scheme and host field; any other relative
  // form goes to ParseUrl unchanged.
  if (!location.empty() && location.front() == '/')
    next = (t.url.https ? "https://" : "http://") + t.url.HostField() + next;
  std::optional<UrlParts> parts = ParseUrl(next);
  // An unparsable target is returned as is, and the next Retrieve fails it as an invalid URL.
  if (!parts) return next;
  if (!EqualsNoCase(parts->host, t.url.host)) {
    core::DebugLine(kSource, "Old Host: " + t.url.host);
    core::DebugLine(kSource, "New Host: " + parts->host);
  } else if (t.url.has_credentials && !parts->has_credentials && (parts->https || !t.url.https)) {
    core::DebugLine(kSource, "Re-using Authorization header on redirect request");
    size_t host_at = next.find("://") + 3;
    next.insert(host_at, t.url.user + ":" + t.url.password + "@");
  }
  return next;
}

UrlResponse Judge(const Target& t, ResponseReader& reader, const RetrieveOptions& o, int depth,
                  const Deadline& deadline) {
  UrlResponse r;
  // All header values are read before the message is moved out below, because Header reads from
  // it.
  r.status = reader.status();
  r.body_offset = reader.body_offset();
  r.body_length = reader.body_length();
  r.content_type = std::string(CutTo(reader.Header("Content-Type"), kMaxContentType));
  std::string location(reader.Header("Location"));
  r.raw = std::move(reader.message());
  int kind = r.status / 100;
  if (kind == 2) {
    core::DebugLine(kSource, "got success response");
    r.ok = true;
    return r;
  }
  // A POST redirected with anything other than 307 or 308 is not followed, since following it
  // would change the method.
  if (kind == 3 && !location.empty() && IsPost(o) && r.status != 307 && r.status != 308) {
    r.error = "redirection of a POST not followed";
    core::DebugLine(kSource, r.error);
    return r;
  }
  if (kind == 3 && !location.empty()) {
    core::DebugLine(kSource, "got redirection response");
    // Each hop adds one to depth, and the deadline keeps counting from the first request.
    if (depth < kMaxRedirectDepth)
      return Retrieve(RedirectTarget(t, location), o, depth + 1, deadline);
    r.error = "too many redirects";
    core::DebugLine(kSource, r.error);
    return r;
  }
  // A 3xx without Location falls past this to "got unknown response"; interim 1xx answers never
  // reach here because the reader drops them.
  if (kind != 3) {  // any other status digit: 4xx, 5xx and beyond
    core::DebugLine(kSource, "got http error response");
    // With accept_errors, a 4xx or 5xx answer is returned as ok with its body.
    r.ok = o.accept_errors;
    if (r.ok) return r;
  }
  r.error = "got unknown response";
  core::DebugLine(kSource, r.error + " " + r.raw.substr(0, r.body_offset));
  return r;
}

}  // namespace

size_t WaitForResponse(UrlLink& link, ResponseReader* reader, int timeout_s, std::string* error) {
  // Negative seconds become 0, which times out at once.
  return WaitForResponseMs(link, reader, static_cast<uint32_t>(std::max(timeout_s, 0)) * 1000,
                           error);
}

size_t WaitForResponseMs(UrlLink& link, ResponseReader* reader, uint32_t limit_ms,
                         std::string* error) {
  char buffer[16 * 1024];
  size_t total = 0;
  // The limit holds for the whole answer: a server that trickles its body
  // byte by byte is given up at the same time as a silent one.
  const uint32_t start = TickMs();
  while (true) {
    uint32_t spent = TickElapsed(TickMs(), start);
    if (core::StopRequested() || spent >= limit_ms) {
      *error = core::StopRequested() ? "shutdown while waiting for response"
                                     : "timeout waiting for response";
      break;
    }
    // Each receive waits at most 1 s, so a stop request is noticed within a second.
    int wait = static_cast<int>(std::min<uint32_t>(limit_ms - spent, 1000));
    long n = link.Receive(buffer, sizeof buffer, wait);
    if (n == UrlLink::kTimedOut) continue;
    if (n == UrlLink::kFailed) {
      *error = "error from select";
      break;
    }
    ResponseReader::Result result;
    // 0 bytes means the peer closed; Finish completes an until-close body or fails a partial one.
    if (n == 0) {
      result = reader->Finish();
    } else {
      total += static_cast<size_t>(n);
      result = reader->Feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
    if (result == ResponseReader::Result::kComplete) {
      core::DebugLine(kWaitSource, reader->how_complete());
      return total;
    }
    if (result == ResponseReader::Result::kError) {
      *error = reader->error();
      break;
    }
  }
  core::DebugLine(kWaitSource, *error);
  // 0 signals failure; *error was set by every break above.
  return 0;
}

UrlResponse RetrieveURL(std::string_view url, const RetrieveOptions& o, int depth) {
  Deadline deadline;
  // A negative timeout gives a zero limit, so the connect gets 1 ms and the response wait none.
  deadline.limit_ms = static_cast<uint32_t>(std::max(o.timeout_s, 0)) * 1000;
  return Retrieve(url, o, depth, deadline);
}

namespace {

UrlResponse Retrieve(std::string_view url, const RetrieveOptions& o, int depth,
                     const Deadline& deadline) {
  core::DebugLine(kSource, "Retrieving " + UrlForLog(url));
  Target t;
  std::optional<UrlParts> parts = ParseUrl(url);
  if (!parts) return Failed("Invalid URL " + UrlForLog(url));
  t.url = std::move(*parts);
  if (t.url.https && !UrlLink::TlsAvailable())
    return Failed("TLS library not available, not fetching " + UrlForLog(url));
  bool checked = o.guard != nullptr || o.allow_server;
  // No proxy for checked fetches, so the address checked is the server's own, and none for
  // 127.0.0.x hosts.
  if (!o.proxy.empty() && !checked && !StartsWithNoCase(t.url.host, "127.0.0.")) {
    t.proxy = ParseProxy(o.proxy);
    if (!t.proxy) return Failed("Invalid proxy " + o.proxy);
  }
  std::string key = t.Key();
  UrlLink link;
  // A guarded fetch always connects anew, so its address is checked.
  KeepAliveSlot* slot = checked ? nullptr : o.keep_alive;
  bool reused = TakeKeepAlive(key, slot, &link);
  std::string error;
  UrlResponse failed;
  if (!reused && !OpenLink(t, o, deadline, &link, &failed)) return failed;
  // Keep-alive is requested only when there is a slot to keep the link in.
  std::string request = BuildRequest(t, o, slot != nullptr);
  core::DebugLine(kSource, RequestForLog(request.substr(0, request.find("\r\n\r\n") + 4)));
  ResponseReader reader(false, o.max_response_bytes);
  bool answered = Exchange(link, request, deadline, &reader, &error);
  // One retry on a fresh connection, only when a reused link gave no bytes at all, since a server
  // may close an idle link; a partial answer is never repeated.
  if (!answered && reused && reader.message().empty()) {
    core::DebugLine(kSource, "Keep-alive failed, opening new connection");
    // A fresh reader, because the failed one may be in kFailed and would ignore new input.
    reader = ResponseReader(false, o.max_response_bytes);
    error.clear();
    if (!OpenLink(t, o, deadline, &link, &failed)) return failed;
    answered = Exchange(link, request, deadline, &reader, &error);
  }
  if (!answered) return Failed(error);
  if (slot != nullptr && KeepsConnection(reader)) {
    core::DebugLine(kSource, "Saving keep-alive socket");
    slot->link = std::move(link);
    slot->key = key;
  }
  // Closed before Judge, which may recurse into a redirect, so no connection from this hop stays
  // open during the next one.
  link.Close();  // before a redirect is followed
  return Judge(t, reader, o, depth, deadline);
}

}  // namespace

}  // namespace kel::outbound
