#include "service/http/pap.h"

#include <random>

#include "charset/charset_names.h"
#include "platform/text.h"
#include "service/core/accounting.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/http/authorise.h"
#include "service/http/message_writer.h"
#include "service/http/pages.h"
#include "service/http/pap_request.h"
#include "service/http/push_datagram.h"
#include "service/http/quota.h"
#include "service/http/recipients.h"
#include "service/queue/queue_files.h"
#include "service/wbxml/wsp_push.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ParsePushRequest";
constexpr std::string_view kSinglePortHeader = "0605040B8423F0";
constexpr std::string_view kSegmentPortHeader = "0B05040B8423F00003";
constexpr size_t kSingleHexMax = 266;  // 280 hex digits of user data less the header
constexpr size_t kSegmentHex = 256;    // 128 octets
constexpr size_t kMaxDatagram = 64000;

std::string Hex2(unsigned v) { return HexEncode(std::string(1, static_cast<char>(v & 0xFF))); }

uint8_t RandomByte() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<uint8_t>(engine() & 0xFF);
}

void Answer(WebRequest& r, std::string_view status, const std::string& document) {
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
  bool utf8 = q.charset.empty() || gsm::MibEnum(q.charset) == 106;
  wbxml::PushContent content = wbxml::ConvertPushContent(q.content_type, q.content, utf8);
  if (content.body.empty()) return "";
  wbxml::PushHeaders h;
  h.content_type = content.content_type;
  h.charset = q.charset;
  h.sec = q.sec;
  h.mac = q.mac;
  wbxml::SetApplicationId(q.application_id, &h);
  h.initiator_uri = q.initiator_uri;
  if (q.push_flag) h.push_flag = static_cast<uint8_t>(*q.push_flag);
  return wbxml::PushPdu(RandomByte(), h, content.body);
}

struct Delivery {
  WebRequest& r;
  std::string route;
  std::string pdu;
  size_t files = 0;
};

void SendToAddress(Delivery& d, const std::string& address) {
  if (SendPushDatagram(address, d.pdu, kMaxDatagram, kSource))
    core::LogWeb(d.r.peer, d.r.user, address, "WAPPPG");
}

void QueueForPhone(Delivery& d, const std::string& recipient) {
  const core::GlobalSettings& g = core::Settings();
  MessagePlan plan = PushMessagePlan(HexEncode(d.pdu), queue::NextConcatReference(), g.binary_dcs);
  WritePlan w;
  w.common.submit_user = d.r.user;
  w.common.submitted_by = d.r.peer;
  w.plan = &plan;
  w.recipients = {recipient};
  w.route = d.route;
  if (g.separate_user_queues) {
    w.subqueue = d.r.user;
    w.queue_entry = d.r.queue_entry;
  }
  w.max_q_dir_entries = g.max_q_dir_entries;
  core::Accounting& accounting = core::AccountingCalls();
  if (accounting.configured() && !d.r.user.empty()) {
    w.before_file = [&](std::string_view to, std::string* route) {
      core::AccountingEvent e;
      e.type = core::kAccountingSmsSend;
      e.account = d.r.user;
      e.recipient = to;
      e.submit_ip = d.r.peer;
      e.binary = true;
      e.dcs = g.binary_dcs;
      e.udh = plan.bodies.front().udh;
      e.data = plan.bodies.front().data;
      std::string chosen;
      accounting.Notify(e, &chosen);
      if (!chosen.empty()) *route = chosen;
    };
  }
  w.after_file = [&](const WrittenFile& f) {
    core::LogWeb(d.r.peer, d.r.user, f.recipient, "WAPPPG");
    if (!d.r.user.empty())
      core::LogAccount(d.r.user, "SMSSend", f.recipient, "", f.message_id, "Binary",
                       core::LoggedContent{true, 0, f.body->dcs, f.body->udh, f.body->data}, "");
  };
  d.files += WriteMessageFiles(w).size();
}

// Step 4: quota, accounting and credit for the SMS the request will write.
std::string Authorise(const WebRequest& r, const PushAccessRequest& q, const std::string& route,
                      const MessagePlan& plan) {
  std::vector<std::string> phones;
  for (const std::string& to : q.recipients)
    if (!IsDottedIpv4(to)) phones.push_back(to);
  Submission s;
  s.user = r.user;
  s.peer = r.peer;
  s.recipients = &phones;
  s.message_count = static_cast<unsigned>(phones.size()) * plan.count;
  s.route = route;
  s.content = &plan.bodies.front();
  std::string failure;
  bool alert = false;
  if (s.message_count > 0) failure = AuthoriseSubmission(s, &alert);
  if (!failure.empty() && alert) {
    core::DebugLinef("ThreadProcessConnection ", "User account over quota:  %s", r.user.c_str());
    core::ReportDailyEvent(core::AccountDir(r.user) + "QUOTA.ERR", EventType::kWarning, failure);
  }
  return failure;
}

}  // namespace

MessagePlan PushMessagePlan(std::string_view pdu_hex, uint8_t reference, uint8_t dcs) {
  MessagePlan plan;
  plan.kind = "WAPPPG";
  if (pdu_hex.size() <= kSingleHexMax) {
    plan.bodies.push_back(
        MessageBody{std::string(pdu_hex), std::string(kSinglePortHeader), dcs, true});
    return plan;
  }
  unsigned count = static_cast<unsigned>((pdu_hex.size() + kSegmentHex - 1) / kSegmentHex);
  plan.count = count;
  for (unsigned n = 1; n <= count; ++n) {
    std::string udh = std::string(kSegmentPortHeader) + Hex2(reference) + Hex2(count) + Hex2(n);
    plan.bodies.push_back(
        MessageBody{std::string(pdu_hex.substr((n - 1) * kSegmentHex, kSegmentHex)), std::move(udh),
                    dcs, true});
  }
  return plan;
}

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
  std::string route = r.params().Value("SMSCRoute", 99);
  if (!route.empty() && !SmscRouteKnown(route))
    core::DebugLine(kSource, "Unknown smscRoute=" + route);
  if (g.debug) core::DebugLine(kSource, r.request.data);
  PushAccessParse parsed = ParsePushAccessRequest(r.post, r.request.headers(), r.request.body());
  if (!parsed.request) {
    if (parsed.failure == "No valid push recipients") core::DebugLine(kSource, parsed.failure);
    AnswerBadMessage(r, parsed.failure);
    return;
  }
  const PushAccessRequest& q = *parsed.request;
  Delivery d{r, route, BuildPdu(q)};
  if (d.pdu.empty()) {
    AnswerBadMessage(r, "Invalid push content");
    return;
  }
  MessagePlan sample = PushMessagePlan(HexEncode(d.pdu), 0, g.binary_dcs);
  if (sample.count > kMaxSegments) {
    AnswerBadMessage(r, "Invalid push content");
    return;
  }
  if (!r.user.empty()) {
    std::string failure = Authorise(r, q, route, sample);
    if (!failure.empty()) {
      AnswerBadMessage(r, failure);
      return;
    }
  }
  for (const std::string& recipient : q.recipients) {
    if (core::StopRequested()) break;
    core::DebugLine("push Recip", recipient);
    if (IsDottedIpv4(recipient)) {
      SendToAddress(d, recipient);
    } else {
      QueueForPhone(d, recipient);
    }
  }
  if (d.files) core::AddCounter(core::Counter::kSmsSubmit, static_cast<uint32_t>(d.files));
  if (!r.user.empty() && d.files) ChargeMessages(r.user, static_cast<unsigned>(d.files));
  r.result_text = std::to_string(d.files) + " push message file(s) written";
  Answer(r, "202 Accepted", PushResponseDocument(q.push_id));
}

}  // namespace kel::http
