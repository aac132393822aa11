/*
 * Runs one HTTP SMSC connection: the constructor reads the settings, the response texts, the
 * server from the connection name and the timeout, and Serve repeats queue scan passes that call
 * Submit for each message. Submit picks the target, may claim all segment files, waits for the
 * send interval, builds the fields with FieldsOf and sends them through SendRequests and
 * SendRequest, which call RetrieveURL and JudgeHttpAnswer, then records success or failure.
 * target_ is set per message in Submit and read by UrlFor and NoLinkText, so it must be set before
 * any request. keep_alive_ carries one link across a pass and is closed by EndOfPass and when
 * Serve ends.
 */
#include "service/connections/http_session.h"

#include <cstdio>

#include "charset/charset_names.h"
#include "platform/text.h"
#include "service/connections/outcome.h"
#include "service/connections/segment_group.h"
#include "service/connections/smpp_session.h"
#include "service/connections/wdp_adaptation.h"
#include "service/core/log.h"
#include "service/core/startup_lists.h"
#include "service/core/threads.h"
#include "service/outbound/url_link.h"
#include "service/queue/message_file.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
// The loop reads the plain key and then numbered keys 1 through this value.
constexpr int kMaxResponseKeys = 200;
// How long the test connection of each attempt may take, in milliseconds.
constexpr int kConnectTestMs = 30000;
// Pause between two scan passes in Serve.
constexpr uint32_t kScanPauseMs = 1000;

// The texts of the test connection; they name the proxy when one is set.
constexpr LinkTexts HttpTexts(const char* connect_failed) {
  return LinkTexts{
      .library_missing = "",
      .socket_error = "HTTP Failure -- General Socket Error",
      .local_bind_failed = "HTTP Failure -- Unable to bind to local port %u",
      .local_bound = "",
      .connect_failed = connect_failed,
      .tls_failed = connect_failed,
      .login_failed = "",
      .connected = "HTTP SMSC connection OK",
  };
}
// texts() uses this table when no proxy is set and kProxyTexts otherwise, so a connect failure
// names the right kind of host.
constexpr LinkTexts kServerTexts =
    HttpTexts("HTTP Failure -- Unable to connect to HTTP server at %s:%u");
constexpr LinkTexts kProxyTexts =
    HttpTexts("HTTP Failure -- Unable to connect to HTTP proxy server at %s:%u");

// Example: "ParseSuccess" empty, "ParseSuccess1" = "OK", "ParseSuccess2" = "DONE" and
// "ParseSuccess3" empty gives {"OK", "DONE"}. An empty plain key is skipped, but the first empty
// numbered key ends the list.
std::vector<std::string> NumberedTexts(const ConfigView& config, std::string_view connection,
                                       const std::string& key) {
  std::vector<std::string> out;
  for (int i = 0; i <= kMaxResponseKeys; ++i) {
    std::string value =
        config.Connection(connection, i == 0 ? key : key + std::to_string(i), "", 499);
    if (value.empty()) {
      if (i == 0) continue;  // the numbered keys may be used without the plain one
      break;
    }
    out.push_back(std::move(value));
  }
  return out;
}

// rfind takes the last colon: "gw:8080" gives host "gw" and port 8080. Without a colon, substr(0,
// npos) keeps the whole string as the host and the port is 80; a port that parses to 0 also
// becomes 80.
ServerAddress ProxyAddress(const std::string& proxy) {
  ServerAddress a;
  size_t colon = proxy.rfind(':');
  a.host = proxy.substr(0, colon);
  a.port = colon == std::string::npos ? 80 : ParseLeadingUInt(proxy.substr(colon + 1));
  if (a.port == 0) a.port = 80;
  return a;
}

// Host without a "#digits" suffix; port 0 is the scheme's own.
ServerAddress ServerOf(ServerAddress a, bool tls) {
  a.host = HostWithoutSuffix(a.host);
  if (a.port == 0) a.port = tls ? 443 : 80;
  return a;
}

// The hand-off target registered for a recipient ("host:port" in
// [SDKLink]); nullopt when there is none.
std::optional<ServerAddress> HandOffTarget(const std::string& recipient, bool tls) {
  // The sentinel tells a missing key apart from an empty value, though both end in nullopt.
  constexpr const char* kAbsent = "\x01";
  if (recipient.empty()) return std::nullopt;
  std::string value =
      userstore::IniGet(userstore::IniFile::kMain, "SDKLink", recipient, kAbsent, 99);
  std::string_view address = TrimBlanks(value);
  if (value == kAbsent || address.empty()) return std::nullopt;
  return ServerOf(ParseServerAddress(address), tls);
}

// snprintf cuts the text to 299 characters.
std::string Printf(const char* format, const std::string& host, uint32_t port) {
  char buf[300];
  snprintf(buf, sizeof buf, format, host.c_str(), port);
  return buf;
}

// The account name as the user store spells it; "" when there is none.
std::string KnownAccount(const std::string& account) {
  // The user file is closed before returning, whether or not the record was found; a failed open
  // or an unknown account gives "".
  SMSUserHandle users = nullptr;
  if (account.empty() || !SMSOpenUserFile(&users, US_GENERIC_READ)) return "";
  SMSUserRecord record{};
  bool found = SMSFindUserRecord(users, account.c_str(), &record) != 0;
  SMSCloseUserFile(users);
  return found ? std::string(record.UserName) : "";
}

}  // namespace

// Text in the connection's "Charset" (read at each use); UTF-8 when it is
// empty, "utf-8" or a name the character-set table does not know.
std::string HttpSession::InProviderCharset(const std::string& utf8) const {
  // Read on every call, so a changed "Charset" applies to the next message. A conversion that
  // fails sends the UTF-8 text unchanged.
  std::string charset = s_.config.Connection(s_.name, "Charset", "", 99);
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return utf8;
  return gsm::FromUtf8(charset, utf8).value_or(utf8);
}

ResponseTexts LoadResponseTexts(const ConfigView& config, std::string_view connection) {
  return ResponseTexts{NumberedTexts(config, connection, "ParseFailure"),
                       NumberedTexts(config, connection, "ParseSuccess")};
}

HttpSession::HttpSession(ConnectionState& state)
    : s_(state),
      settings_(LoadHttpSettings(state.config, state.name)),
      response_texts_(LoadResponseTexts(state.config, state.name)),
      hand_off_(state.kind == core::ConnectionKind::kSdkLink),
      server_(ServerOf(ParseServerAddress(state.name), settings_.use_ssl)),
      target_(server_) {
  // A missing or unparsable "HTTPTimeout" gives 0, which means 120 seconds; larger values are
  // capped at 3600, so "5000" becomes 3600.
  uint32_t timeout = ParseLeadingUInt(state.config.Connection(state.name, "HTTPTimeout", "", 9));
  timeout_s_ = timeout == 0 ? 120 : static_cast<int>(std::min<uint32_t>(timeout, 3600));
}

const LinkTexts& HttpSession::texts() const {
  return settings_.http_proxy.empty() ? kServerTexts : kProxyTexts;
}

LinkTarget HttpSession::Target() const {
  LinkTarget t;
  t.transport = LinkTransport::kOwn;
  // With a proxy the test connection goes to the proxy, not to the server.
  ServerAddress a = settings_.http_proxy.empty() ? server_ : ProxyAddress(settings_.http_proxy);
  t.host = a.host;
  t.port = a.port;
  return t;
}

// The test connection of each attempt: can the server (or proxy) be reached?
int32_t HttpSession::Connect(const Link& link, const std::string& host, uint32_t port) {
  (void)link;
  // A hand-off link without a proxy sends each message to its own recipient's target, so it
  // reports success without testing anything.
  if (hand_off_ && settings_.http_proxy.empty()) return 0;  // no one server to test
  outbound::UrlLink test;
  std::string error;
  bool ok =
      test.Connect(host, static_cast<uint16_t>(port), kConnectTestMs, &error, settings_.bind_ip);
  if (!ok) core::DebugLine(kSource, error);
  return ok ? 0 : 1;
}

void HttpSession::Serve(const Link& link) {
  (void)link;
  // A link error set by SendRequest ends the loop, which returns to the reconnect logic.
  while (!s_.Interrupted() && !s_.link_error) {
    if (HandOffRefused())
      ReloadCheck();  // no scan: nothing in the queue is ours for now
    else
      RunScanPass(s_, *this);
    // Checked again so that a stop or a link error does not wait out the pause.
    if (s_.Interrupted() || s_.link_error) break;
    core::SleepUnlessStopping(kScanPauseMs);
  }
  keep_alive_.link.Close();
}

// Closing the kept-alive link here limits it to one scan pass.
void HttpSession::EndOfPass() {
  if (!keep_alive_.link.open()) return;
  core::DebugLine(kSource, "Closing HTTP SMSC Keep-Alive socket");
  keep_alive_.link.Close();
}

// Once restart is set, ReloadHttpSettings is not called again; run-time settings are reread either
// way.
void HttpSession::ReloadCheck() {
  if (!s_.SettingsMayHaveChanged()) return;
  if (!s_.restart &&
      ReloadHttpSettings(s_.config, static_cast<int>(s_.number), s_.name, &settings_))
    s_.restart = true;
  s_.ReadRunTimeSettings();
}

void HttpSession::PrepareMessage(queue::SmsMessage* message) {
  // Clearing both flags makes FieldsOf report no receipt for any message prepared here.
  if (settings_.disable_delivery_receipt)
    message->option_flags &= ~(queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested);
}

HttpFields HttpSession::FieldsOf(const QueuedMessage& m, const MessageContent& body) const {
  const queue::SmsMessage& msg = m.message;
  // Removes at most one leading '+', and only with "RemovePlus".
  auto plus = [&](std::string a) {
    if (settings_.remove_plus && !a.empty() && a.front() == '+') a.erase(0, 1);
    return a;
  };
  HttpFields f;
  f.user_name = settings_.user_name;
  f.password = settings_.password;
  f.phone_number = plus(NormaliseRecipient(msg.phone_number));
  f.sender =
      plus(ChooseSender(msg.sender, settings_.sender_address, settings_.sender_address_override));
  // May turn binary content into text; only text is converted to the provider charset, while
  // binary data stays hex.
  HttpContent content =
      HttpContentOf(body.binary, body.dcs, body.udh, body.data, settings_.long_text_as_text,
                    settings_.unicode_as_text, settings_.template_binary);
  f.binary = content.binary;
  f.data = f.binary ? std::move(content.data) : InProviderCharset(content.data);
  f.teleservice = std::move(content.teleservice);
  f.udh = body.udh;
  f.pid = body.pid;
  f.dcs = body.dcs;
  if (std::optional<UdhPorts> ports = UdhPortAddress(body.udh)) {
    f.dest_port = ports->destination;
    f.source_port = ports->source;
  }
  f.service_type = msg.service_type;
  // Tests body.binary, not the converted f.binary, so a port-addressed binary body without a
  // service type is marked "WAP".
  if (body.binary && f.dest_port && f.service_type.empty()) f.service_type = "WAP";
  f.receipt_requested =
      (msg.option_flags & (queue::kFlagReceiptRequested | queue::kFlagNonDelReceiptRequested)) != 0;
  f.message_id = m.LocalId();
  // Must follow the binary and port fields, because TemplateFor depends on them; the user store
  // and the message file are read only for placeholders this template names.
  const std::string& tmpl = TemplateFor(f);
  if (TemplateUses(tmpl, "@@SubmitUser@@")) f.submit_user = KnownAccount(msg.submit_user);
  std::string text;
  for (const std::string& name : core::Lists().extra_args) {
    if (name.empty() || !TemplateUses(tmpl, "@@" + name + "@@")) continue;
    // The message file is read when the first named extra argument needs it and is reused for the
    // rest.
    if (text.empty()) (void)m.file.ReadAll(&text);
    if (std::optional<std::string> value = MessageKeyValue(text, name))
      f.extra.emplace_back(name, std::move(*value));
  }
  return f;
}

std::string HttpSession::UrlFor(const std::string& path) const {
  std::string url = settings_.use_ssl ? "https://" : "http://";
  if (settings_.http_use_auth)
    url += HttpSmscEncode(settings_.user_name) + ":" + HttpSmscEncode(settings_.password) + "@";
  url += target_.host + ":" + std::to_string(target_.port);
  if (path.empty() || path.front() != '/') url += '/';
  return url + path;
}

std::string HttpSession::NoLinkText(const outbound::UrlResponse& r) const {
  switch (r.link_failure) {
    case outbound::LinkFailure::kProxyRefused:
      return Printf("HTTPSMSC:  Proxy server rejected request to connect to %s:%u", target_.host,
                    target_.port);
    case outbound::LinkFailure::kTls:
      return Printf("HTTPSMSC:  Unable to negotiate SSL/TLS connection to %s:%u", target_.host,
                    target_.port) +
             " -- " + r.tls_info;
    case outbound::LinkFailure::kNone:
    case outbound::LinkFailure::kConnect:
      break;
  }
  // A plain connect failure names the proxy when one is set, since that is the host that could not
  // be reached.
  if (settings_.http_proxy.empty())
    return Printf("HTTPSMSC:  Unable to connect to server %s:%u", target_.host, target_.port);
  ServerAddress proxy = ProxyAddress(settings_.http_proxy);
  return Printf("HTTPSMSC:  Unable to connect to proxy server %s:%u", proxy.host, proxy.port);
}

const std::string& HttpSession::TemplateFor(const HttpFields& f) const {
  // The CDMA template wins over "TemplateBinary" for port-addressed binary data.
  if (SendsCdmaWap(f)) return settings_.cdma_template_wap;
  return f.binary ? settings_.template_binary : settings_.template_text;
}

bool HttpSession::SendsCdmaWap(const HttpFields& f) const {
  return f.binary && f.dest_port && !settings_.cdma_template_wap.empty();
}

// Long messages go whole with "SendLongMessage", and WAP pushes with a CDMA
// template (which slices them its own way).
bool HttpSession::SendsWhole(const queue::SmsMessage& message) const {
  // Decided from the raw message UDH, before any fields are built.
  return settings_.send_long_message ||
         (!settings_.cdma_template_wap.empty() && UdhPortAddress(message.udh));
}

void HttpSession::RecordHttpFailure(QueuedMessage* m, SegmentGroup* group,
                                    const RequestFailure& f) {
  core::DebugLine(kSource, "Error:  " + f.text);
  uint32_t max = s_.max_attempts;
  // Example: with max 5, a retry count of 5 is lowered to 4 and with max 0 it is set to 0, so a
  // dead link never uses up the attempts.
  if (f.no_link && m->message.retry_count + 1 > max)  // a dead link never fails a message
    m->message.retry_count = max == 0 ? 0 : max - 1;
  SendFailure failure;
  failure.error_text = f.text;
  failure.force_permanent = f.permanent;
  // The other segments fail only when RecordFailure reports the message as failed and a group was
  // claimed.
  if (RecordFailure(s_, m, core::ConnectionKind::kHttp, failure) && group)
    FailSegments(s_, group, core::ConnectionKind::kHttp, failure);
}

std::optional<HttpSession::RequestFailure> HttpSession::SendRequest(const std::string& path,
                                                                    std::string* smsc_id) {
  outbound::RetrieveOptions options;
  options.proxy = settings_.http_proxy;
  // Non-2xx answers come back with their body so JudgeHttpAnswer can judge them.
  options.accept_errors = true;
  options.keep_alive = settings_.use_keep_alive ? &keep_alive_ : nullptr;
  options.timeout_s = timeout_s_;
  options.bind_ip = settings_.bind_ip;
  outbound::UrlResponse r = outbound::RetrieveURL(UrlFor(path), options);
  if (r.no_link) {
    // Makes Serve leave its loop and reconnect.
    s_.link_error = true;
    ++s_.failures;
    return RequestFailure{.text = NoLinkText(r), .no_link = true};
  }
  // Status 0 is a retried failure, never a permanent one.
  if (r.status == 0)
    return RequestFailure{.text = Printf("HTTPSMSC:  Invalid response from server %s:%u",
                                         target_.host, target_.port)};
  HttpVerdict v =
      JudgeHttpAnswer(r.status, r.body(), response_texts_, settings_.message_id_response_prefix);
  if (!v.sent) return RequestFailure{.text = v.error, .permanent = v.permanent};
  *smsc_id = std::move(v.smsc_id);
  return std::nullopt;
}

// One request, or with "CDMATemplateWap" one per slice of a port-addressed
// binary message; the first failure ends the message.
std::optional<HttpSession::RequestFailure> HttpSession::SendRequests(HttpFields* fields,
                                                                     std::string* smsc_id) {
  const std::string& tmpl = TemplateFor(*fields);
  bool cdma = SendsCdmaWap(*fields);
  uint32_t limit = settings_.cdma_size_limit;
  // The data is hex, so size / 2 gives octets. Example: 300 octets with limit 140 gives (300 +
  // 140) / 137 = 3 requests of 133, 137 and 30 octets.
  uint32_t count = cdma ? CdmaRequestCount(fields->data.size() / 2, limit) : 1;
  UdhPorts ports{fields->dest_port.value_or(0), fields->source_port};
  for (uint32_t i = 0; i < count; ++i) {
    if (cdma) {
      fields->cdma_pdu = CdmaWapPdu(fields->data, ports, limit, count, i);
      fields->cdma_mmts = i + 1 < count ? "1" : "0";
    }
    std::string id;
    if (std::optional<RequestFailure> failed = SendRequest(FillTemplate(tmpl, *fields), &id))
      return failed;
    // Keeps the first non-empty SMSC id of the requests.
    if (smsc_id->empty()) *smsc_id = std::move(id);
  }
  return std::nullopt;
}

// The hand-off link takes no message while hand-off is switched off; the
// messages stay queued for the other connections. Logged when it changes.
bool HttpSession::HandOffRefused() {
  if (!hand_off_) return false;
  // Read on every call, so switching "SDKLinkEnabled" takes effect without a restart; logged only
  // when the state changes.
  bool refused = !ParseBool(s_.config.Main("SDKLinkEnabled"));
  if (refused != hand_off_refused_)
    core::DebugLinef(
        kSource,
        refused ? "%s takes no messages while SDKLinkEnabled is off" : "%s takes messages again",
        s_.name.c_str());
  hand_off_refused_ = refused;
  return refused;
}

// Returning false leaves the message for a later pass; true means it was handled, whether sent or
// failed.
bool HttpSession::Submit(QueuedMessage* m) {
  if (HandOffRefused()) return false;  // released untouched
  // Reset for each message so a previous recipient's hand-off target is not reused.
  target_ = server_;
  if (hand_off_) {
    std::optional<ServerAddress> target = HandOffTarget(m->message.phone_number, settings_.use_ssl);
    if (!target) {
      core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
      RecordHttpFailure(
          m, nullptr,
          RequestFailure{.text = "HTTPSMSC:  No hand-off target for " + m->message.phone_number});
      // Recorded as a retried failure, with no segment group.
      return true;
    }
    target_ = *target;
  }
  std::optional<SegmentGroup> group;
  if (ParseSegmentName(m->name) && SendsWhole(m->message)) {
    // Only segment files that go whole are claimed; a claim that fails leaves the file for a later
    // pass.
    group = ClaimSegments(m, *this);
    if (!group) return false;  // tried again in a later pass
  }
  core::DebugLinef(kSource, "Processing %s...", m->name.c_str());
  if (!core::IntervalGate(s_.send_interval_ms, &s_.send_stamp)) {
    // Polls in 1 ms sleeps until the interval has passed; a stop returns false without recording
    // anything.
    while (!core::IntervalGate(s_.send_interval_ms, &s_.send_stamp) && !core::StopRequested())
      core::SleepUnlessStopping(1);
    if (core::StopRequested()) return false;
  }
  HttpFields fields = FieldsOf(*m, group ? group->whole : MessageContent::Of(m->message.content()));
  std::string smsc_id;
  if (std::optional<RequestFailure> failed = SendRequests(&fields, &smsc_id)) {
    RecordHttpFailure(m, group ? &*group : nullptr, *failed);
    m->lock.Release(false);
    return true;
  }
  // When the template sent the local id, that id replaces any id taken from the answer.
  if (TemplateUses(TemplateFor(fields), "@@MessageID@@")) smsc_id = fields.message_id;
  // Receipt tracking needs a non-empty id; the add result is ignored.
  if (settings_.track_http_receipts && !smsc_id.empty()) {
    (void)SMSCMessageIdAdd(s_.name.c_str(), smsc_id.c_str(), fields.message_id.c_str(),
                           m->message.submit_user.c_str(), fields.sender.c_str(),
                           fields.phone_number.c_str());
    core::DebugLinef(kSource, "Receipt message id %s accepted for %s", smsc_id.c_str(),
                     fields.message_id.c_str());
  }
  RecordSuccess(s_, m, fields.sender, smsc_id);
  if (group) CompleteSegments(s_, &*group, fields.sender, smsc_id);
  m->lock.Release(true);
  return true;
}

}  // namespace kel::connections
