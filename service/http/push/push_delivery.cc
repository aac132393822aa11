/*
 * Turns a WSP Push PDU into deliveries. Recipients that resolve to an IPv4 address get a UDP
 * datagram, and the others get binary SMS files built from PushMessagePlan. CheckPush runs first:
 * it builds the plan only to count segments, rejects empty or oversized PDUs, and for a request
 * with a user authorises the SMS recipients and reserves the charge. DeliverPush then walks the
 * recipients in order, queues or sends each one, and settles that charge with the number of files
 * actually written.
 */
#include "service/http/push/push_delivery.h"

#include "platform/text.h"
#include "service/core/accounting.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/quota.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/http/push/push_datagram.h"
#include "service/http/send/authorise.h"
#include "service/http/send/message_writer.h"
#include "service/http/send/recipients.h"
#include "service/queue/queue_files.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

// 140 octets are 280 hex digits. The single-message header 060504 plus four port octets takes 14
// hex digits, which leaves 266.
constexpr size_t kSingleHexMax = 266;  // 280 hex digits of user data less the header
constexpr size_t kSegmentHex = 256;    // 128 octets

std::string PortsHex(PushPorts ports) {
  // Each port is written high octet first: destination 2948 (0x0B84) and source 9200 (0x23F0) give
  // 0B8423F0.
  return HexOctet(ports.destination >> 8) + HexOctet(ports.destination) +
         HexOctet(ports.source >> 8) + HexOctet(ports.source);
}

void QueueForPhone(WebRequest& r, const std::string& pdu_hex, const std::string& recipient,
                   const PushDelivery& how, PushDelivered* out) {
  const core::GlobalSettings& g = core::Settings();
  // A fresh concatenation reference is drawn for each recipient, so the segments of each recipient
  // carry their own reference.
  queue::MessagePlan plan =
      PushMessagePlan(pdu_hex, queue::NextConcatReference(), g.binary_dcs, how.ports);
  WritePlan w;
  w.common.submit_user = r.user;
  w.common.submitted_by = r.peer;
  w.common.sender = how.sender;
  w.plan = &plan;
  w.recipients = {recipient};
  w.route = how.route;
  w.extra_lines = how.extra_lines;
  if (g.separate_user_queues) {
    w.subqueue = r.user;
    w.queue_entry = r.queue_entry;
  }
  w.max_q_dir_entries = g.max_q_dir_entries;
  core::Accounting& accounting = core::AccountingCalls();
  if (accounting.configured() && !r.user.empty()) {
    // The accounting hook may choose a route, and a non-empty choice replaces the route of the
    // file. Both lambdas capture locals by reference, so they must not be kept beyond this call.
    w.before_file = [&](std::string_view to, std::string* route) {
      core::AccountingEvent e;
      e.type = core::kAccountingSmsSend;
      e.account = r.user;
      e.recipient = to;
      e.submit_ip = r.peer;
      e.sender = how.sender;
      e.content = plan.bodies.front();
      std::string chosen;
      accounting.Notify(e, &chosen);
      if (!chosen.empty()) *route = chosen;
    };
  }
  w.after_file = [&](const WrittenFile& f) {
    core::LogWeb(r.peer, r.user, f.recipient, how.log_kind);
    if (!r.user.empty())
      core::LogAccount(r.user, "SMSSend", f.recipient, how.sender, f.message_id, "Binary", *f.body,
                       "");
    out->entries.push_back("MessageID=" + f.message_id + ", Recipient=" + f.recipient);
  };
  // Adds the number of files that WriteMessageFiles reports as written.
  out->files += WriteMessageFiles(w).size();
}

// The IPv4 address a recipient's datagram goes to, or "" for SMS.
std::string DatagramAddress(const std::string& recipient, const PushDelivery& how) {
  // A recipient that is itself a dotted IPv4 address always goes by UDP, whatever ip_notify says.
  if (IsDottedIpv4(recipient)) return recipient;
  if (!how.ip_notify || !core::IpNotifyFlag().load()) return "";
  // The lookup key is the number without any "/TYPE=" suffix. An entry that is not dotted IPv4
  // falls back to SMS.
  std::string key = recipient.substr(0, recipient.find("/TYPE="));
  std::string address = userstore::IniGet(userstore::IniFile::kMmsc, "IPNotify", key, "", 99);
  return IsDottedIpv4(address) ? address : "";
}

}  // namespace

queue::MessagePlan PushMessagePlan(std::string_view pdu_hex, uint8_t reference, uint8_t dcs,
                                   PushPorts ports) {
  queue::MessagePlan plan;
  plan.kind = "WAPPush";
  if (pdu_hex.size() <= kSingleHexMax) {
    plan.bodies.push_back(
        MessageContent{true, 0, dcs, "060504" + PortsHex(ports), std::string(pdu_hex)});
    return plan;
  }
  // Example: 600 hex digits give ceil(600/256) = 3 segments of 256, 256 and 88 digits.
  unsigned count = static_cast<unsigned>((pdu_hex.size() + kSegmentHex - 1) / kSegmentHex);
  plan.count = count;
  for (unsigned n = 1; n <= count; ++n) {
    // 0B counts the 6 octets of port addressing (05 04 and the ports) plus the 5 octets of
    // concatenation (00 03, reference, count, number). That makes 12 header octets with the length
    // octet, and 128 + 12 = 140.
    std::string udh =
        "0B0504" + PortsHex(ports) + "0003" + HexOctet(reference) + HexOctet(count) + HexOctet(n);
    plan.bodies.push_back(
        MessageContent{true, 0, dcs, std::move(udh),
                       std::string(pdu_hex.substr((n - 1) * kSegmentHex, kSegmentHex))});
  }
  return plan;
}

std::string CheckPush(const WebRequest& r, std::string_view pdu,
                      const std::vector<std::string>& recipients, const PushDelivery& how,
                      bool* quota_refusal, core::Charge* charge) {
  *quota_refusal = false;
  *charge = core::Charge{};
  queue::MessagePlan plan =
      PushMessagePlan(HexEncode(pdu), 0, core::Settings().binary_dcs, how.ports);
  if (pdu.empty() || plan.count > queue::kMaxSegments) return std::string(kInvalidPushContent);
  if (r.user.empty()) return "";
  std::vector<std::string> phones;
  for (const std::string& to : recipients)
    if (DatagramAddress(to, how).empty()) phones.push_back(to);
  if (phones.empty()) return "";
  Submission s;
  s.user = r.user;
  s.peer = r.peer;
  s.recipients = &phones;
  // Example: 3 phone recipients and a PDU of 2 segments ask for 6 messages.
  s.message_count = static_cast<unsigned>(phones.size()) * plan.count;
  s.route = how.route;
  s.sender = how.sender;
  s.content = &plan.bodies.front();
  bool alert = false;
  std::string failure = AuthoriseSubmission(s, &alert, charge);
  *quota_refusal = !failure.empty();
  if (!failure.empty() && alert) {
    core::DebugLinef("ThreadProcessConnection ", "User account over quota:  %s", r.user.c_str());
    // When the check raises an alert, the refusal is also recorded in QUOTA.ERR in the account
    // directory of the user.
    core::ReportDailyEvent(core::AccountDir(r.user) + "QUOTA.ERR", EventType::kWarning, failure);
  }
  return failure;
}

PushDelivered DeliverPush(WebRequest& r, std::string_view pdu,
                          const std::vector<std::string>& recipients, const PushDelivery& how,
                          const core::Charge& charge) {
  PushDelivered out;
  std::string hex = HexEncode(pdu);
  std::string source(how.log_kind);
  for (const std::string& recipient : recipients) {
    // At shutdown the remaining recipients are skipped, and the charge is still settled with the
    // files written so far.
    if (core::StopRequested()) break;
    core::DebugLine("push Recip", recipient);
    std::string address = DatagramAddress(recipient, how);
    if (address.empty()) {
      QueueForPhone(r, hex, recipient, how, &out);
    } else if (SendPushDatagram(address, pdu, how.max_datagram, source.c_str())) {
      core::LogWeb(r.peer, r.user, recipient, how.log_kind);
    }
  }
  if (out.files) core::AddCounter(core::Counter::kSmsSubmit, static_cast<uint32_t>(out.files));
  core::SettleMessages(charge, static_cast<unsigned>(out.files));
  return out;
}

}  // namespace kel::http
