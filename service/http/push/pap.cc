/*
 * Answers PAP push requests. The request is parsed, its content is compiled into a WSP Push PDU,
 * the push is checked against quota and credit and then delivered. The HTTP answer is a PAP XML
 * document written straight to the connection. A parse or check failure ends the request with a
 * badmessage-response, still under status 200, and nothing is delivered. Success gets 202 with a
 * push-response. BuildPdu must run before CheckPush, because an empty PDU is what makes CheckPush
 * refuse content that could not be compiled.
 */
#include "service/http/push/pap.h"

#include <random>

#include "charset/charset_names.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/http/push/pap_request.h"
#include "service/http/push/push_delivery.h"
#include "service/http/send/authorise.h"
#include "service/http/server/pages.h"
#include "service/wbxml/wsp_push.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ParsePushRequest";

// Each thread gets its own engine, seeded once from random_device, so concurrent connection
// threads never share generator state. The low 8 bits give a fresh value for each PDU.
uint8_t RandomByte() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint8_t>(engine() & 0xFF);
}

void Answer(WebRequest& r, std::string_view status, const std::string& document) {
  // Content-length is the byte size of the document and the connection is closed after it, so the
  // client reads exactly one answer. The head and the document go out as two separate sends.
  std::string head = "HTTP/1.0 " + std::string(status) +
                     "\r\nContent-type: application/xml\r\nConnection: close\r\nContent-length: " +
                     std::to_string(document.size()) + "\r\n\r\n";
  core::DebugLine(kSource, head + document);
  r.connection.SendData(head);
  r.connection.SendData(document);
}

void AnswerBadMessage(WebRequest& r, const std::string& failure) {
  r.result_text = failure;
  Answer(r, "200 OK", BadMessageDocument(failure));
}

// The PDU for the request's content; "" when the content does not compile.
std::string BuildPdu(const PushAccessRequest& q) {
  // 106 is the IANA MIB enum of UTF-8. A request without any charset is also treated as UTF-8.
  bool utf8 = q.charset.empty() || gsm::MibEnum(q.charset) == 106;
  wbxml::PushContent content = wbxml::ConvertPushContent(
      q.content_type, q.content, utf8, core::Settings().oma_provisioning_content_disable_literals);
  // ConvertPushContent leaves the body empty when the content cannot be converted. The empty PDU
  // returned then is refused by CheckPush as invalid push content.
  if (content.body.empty()) return "";
  wbxml::PushHeaders h;
  h.content_type = content.content_type;
  h.charset = q.charset;
  h.sec = q.sec;
  h.mac = q.mac;
  wbxml::SetApplicationId(q.application_id, &h);
  h.initiator_uri = q.initiator_uri;
  // The push flag is set only when the request gave one. The unsigned value is narrowed to its low
  // byte, so 257 becomes 1.
  if (q.push_flag) h.push_flag = static_cast<uint8_t>(*q.push_flag);
  return wbxml::PushPdu(RandomByte(), h, content.body);
}

}  // namespace

std::string PushResponseDocument(std::string_view push_id) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
         "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\r\n"
         "<pap>\r\n"
         "<push-response push-id=\"" +
         HtmlEscape(push_id.empty() ? "unknown" : push_id) +
         "\">\r\n"
         "<response-result code=\"1001\"/>\r\n"
         "</push-response>\r\n"
         "</pap>\r\n";
}

std::string BadMessageDocument(std::string_view failure) {
  return "<pap>\r\n<badmessage-response code=\"2000\" desc=\"" + HtmlEscape(failure) +
         "\"/>\r\n</pap>\r\n";
}

void HandlePushAccess(WebRequest& r) {
  const core::GlobalSettings& g = core::Settings();
  PushDelivery how;
  // The route is read up to 99 characters. An unknown route is only logged, and the push still
  // goes out on it.
  how.route = r.params().Value("SMSCRoute", 99);
  how.log_kind = "WAPPPG";
  if (!how.route.empty() && !SmscRouteKnown(how.route))
    core::DebugLine(kSource, "Unknown smscRoute=" + how.route);
  if (g.debug) core::DebugLine(kSource, r.request.data);
  PushAccessParse parsed = ParsePushAccessRequest(r.post, r.request.headers(), r.request.body());
  if (!parsed.request) {
    // Only the failure for no recipients is also written to the debug log; every failure text goes
    // back to the client.
    if (parsed.failure == "No valid push recipients") core::DebugLine(kSource, parsed.failure);
    AnswerBadMessage(r, parsed.failure);
    return;
  }
  const PushAccessRequest& q = *parsed.request;
  std::string pdu = BuildPdu(q);
  bool quota = false;
  core::Charge charge;
  // CheckPush reserves the charge that DeliverPush later settles with the number of files written,
  // so the two calls must stay paired in this order.
  if (std::string failure = CheckPush(r, pdu, q.recipients, how, &quota, &charge);
      !failure.empty()) {
    AnswerBadMessage(r, failure);
    return;
  }
  PushDelivered done = DeliverPush(r, pdu, q.recipients, how, charge);
  r.result_text = std::to_string(done.files) + " push message file(s) written";
  Answer(r, "202 Accepted", PushResponseDocument(q.push_id));
}

}  // namespace kel::http
