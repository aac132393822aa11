// The session driver of an HTTP SMSC connection ("HTTP - host[:port]"): each
// queued message becomes one GET built from the connection's URL template
// ("TemplateText" or "TemplateBinary", http_request.h), sent through the URL
// client (service/outbound/retrieve.h) directly or through "HTTPProxy", over
// TLS with "UseSSL", with Basic credentials with "HTTPUseAuth", and on one
// kept-alive link per queue scan with "UseKeepAlive".
//
// Long messages: with "SendLongMessage", or for a port-addressed segment
// when "CDMATemplateWap" is set, all segment files of a message are claimed
// and go as one message (segment_group.h); the others complete with it, or
// fail with it when it fails for good. A port-addressed binary message with
// "CDMATemplateWap" goes as one request per slice (CdmaWapPdu), the first
// failed request failing the message.
//
// "Connected" only means that a test connection to the server (or the
// proxy) succeeded; every message opens or reuses its own link. Outcomes:
//  - sent: the file completes as for every kind, with the SMSC's id taken
//    after "MessageIDResponsePrefix" (recorded with "TrackHTTPReceipts");
//  - no link (connect, proxy tunnel, TLS): the scan ends and the connection
//    reconnects; the message is retried and never fails for good for it;
//  - a 2xx answer with a "ParseFailure" text or without any "ParseSuccess"
//    text: fails for good at once;
//  - no answer in "HTTPTimeout" seconds (default 120), or another status:
//    retried under the attempt limit (no reject list, no age limit).
//
// The hand-off link ("SDKLink - " names, the built-in "SDKLINK - VirtualSMSC")
// is the same session, except that each message goes to the "host:port"
// registered for its recipient in [SDKLink] (a message without one is
// retried with "HTTPSMSC:  No hand-off target for <recipient>"), that only a
// configured proxy is tested when connecting, and that it takes no message
// at all while "SDKLinkEnabled" is off.
//
// One HttpSession per connection thread and outer pass.
#pragma once

#include <optional>
#include <string>

#include "service/connections/connection_settings.h"
#include "service/connections/connection_state.h"
#include "service/connections/http_request.h"
#include "service/connections/segment_group.h"
#include "service/connections/session_driver.h"
#include "service/connections/session_loop.h"
#include "service/outbound/retrieve.h"

namespace kel::connections {

// "ParseFailure"/"ParseSuccess" and their numbered variants up to the first
// empty key (200 at most).
ResponseTexts LoadResponseTexts(const ConfigView& config, std::string_view connection);

class HttpSession : public SessionDriver {
 public:
  explicit HttpSession(ConnectionState& state);

  // SessionDriver
  const LinkTexts& texts() const override;
  LinkTarget Target() const override;
  bool LibraryAvailable() const override { return true; }
  int32_t Connect(const Link& link, const std::string& host, uint32_t port) override;
  int32_t Login(const Link& link) override {
    (void)link;
    return 0;
  }
  void Serve(const Link& link) override;
  std::string ErrorText(int32_t code) const override {
    (void)code;
    return "";
  }

  // ScanCycle
  core::ConnectionKind protocol() const override { return core::ConnectionKind::kHttp; }
  std::string_view route_name() const override { return settings_.route_name; }
  void PrepareMessage(queue::SmsMessage* message) override;
  bool Submit(QueuedMessage* m) override;
  void EndOfPass() override;
  void ReloadCheck() override;

 private:
  struct RequestFailure {
    std::string text;
    bool permanent = false;  // a 2xx answer that says the message failed
    bool no_link = false;    // connect, proxy tunnel or TLS
  };

  HttpFields FieldsOf(const QueuedMessage& m, const MessageContent& body) const;
  const std::string& TemplateFor(const HttpFields& f) const;
  bool SendsCdmaWap(const HttpFields& f) const;
  bool SendsWhole(const queue::SmsMessage& message) const;
  bool HandOffRefused();
  std::string InProviderCharset(const std::string& utf8) const;
  // The failure text of a request that found no link.
  std::string NoLinkText(const outbound::UrlResponse& r) const;
  std::string UrlFor(const std::string& path) const;
  std::optional<RequestFailure> SendRequest(const std::string& path, std::string* smsc_id);
  std::optional<RequestFailure> SendRequests(HttpFields* fields, std::string* smsc_id);
  void RecordHttpFailure(QueuedMessage* m, SegmentGroup* group, const RequestFailure& f);

  ConnectionState& s_;
  HttpSettings settings_;
  ResponseTexts response_texts_;
  bool hand_off_ = false;  // an "SDKLink - " connection
  bool hand_off_refused_ = false;
  ServerAddress server_;  // from the connection name
  ServerAddress target_;  // of the message being sent
  int timeout_s_ = 120;
  outbound::KeepAliveSlot keep_alive_;
};

}  // namespace kel::connections
