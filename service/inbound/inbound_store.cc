// Store(): the target is chosen first (local user, re-route, inbound queue),
// then the file is built in memory and published complete, and only then
// are counters and logs touched.
#include "service/inbound/inbound_store.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/accounting.h"
#include "service/core/connection_names.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/metrics.h"
#include "service/core/status_records.h"
#include "service/inbound/extra_items.h"
#include "service/inbound/local_delivery.h"
#include "service/queue/queue.h"
#include "service/queue/segment_sets.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

// Lengths at which the connection's RouteLocal and ReRouteReceived keys are cut.
constexpr size_t kMaxRouteLocal = 99;
constexpr size_t kMaxReRoute = 249;
constexpr std::string_view kAnyRoute = "any";

// Upper-case hex without leading zeros: 0x3F gives "3F", and 0x8 gives "8".
std::string HexUpper(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// An SMPP option counts as known when the SMPPOptions section of the main INI file gives it a
// non-empty value.
bool KnownOption(std::string_view name) {
  return !userstore::IniGet(userstore::IniFile::kMain, "SMPPOptions", name).empty();
}

struct Plan {
  std::string service_type;
  std::string local_user;
  std::string received_smsc;
  bool resolve_receipt = false;
  std::string reroute;  // the route, "any" for none
  std::string options;
};

// A RouteToLocalUser item in the extra parameters wins. Only without it, and only for a named
// connection, is the RouteLocal key read, and ReRouteReceived is read only when RouteLocal is
// empty, so at most one of local_user and reroute is set.
Plan MakePlan(const ReceivedMessage& m) {
  Plan p;
  p.service_type = ExtraValue(m.extra, "ServiceType");
  p.local_user = ExtraValue(m.extra, "RouteToLocalUser");
  p.received_smsc = ExtraValue(m.extra, "ReceivedSMSC");
  p.resolve_receipt = ParseBool(ExtraValue(m.extra, "ResolveReceiptID"));
  p.options = KnownSmppOptions(m.extra, KnownOption);
  if (!m.connection.empty() && p.local_user.empty()) {
    p.local_user = core::ConnectionKey(m.connection, "RouteLocal", "", kMaxRouteLocal);
    if (p.local_user.empty())
      p.reroute = core::ConnectionKey(m.connection, "ReRouteReceived", "", kMaxReRoute);
  }
  return p;
}

void Body(queue::MessageFileBuilder& b, const ReceivedMessage& m) {
  b.Line("Sender", m.sender);
  if (!m.recipient.empty()) b.Line("PhoneNumber", m.recipient);
  if (!m.udh.empty()) b.Line("UDH", m.udh);
  if (m.pid != 0) b.Line("pid", HexUpper(m.pid));
  if (m.dcs != 0) b.Line("dcs", HexUpper(m.dcs));
  b.Data(queue::DataThatFits(m.data, m.binary));
  if (m.binary) b.Line("Binary", "1");
  b.Flag("ReceiptRequested", m.flags & kReceiptRequested);
  b.Flag("NonDelReceiptRequested", m.flags & kReceiptOnFailure);
  // A receipt gets exactly one kind flag, checked in the order in-transit, failed, delivered, so a
  // receipt with no kind bit set is written as delivered.
  if (m.flags & kIsReceipt) {
    if (m.flags & kReceiptIntransit) {
      b.Flag("ReceiptIntransit", true);
    } else if (m.flags & kReceiptFailed) {
      b.Flag("ReceiptFailed", true);
    } else {
      b.Flag("ReceiptDelivered", true);
    }
    if (!m.smsc_message_id.empty()) b.Line("ReceiptMessageId", m.smsc_message_id);
  }
}

void Trailer(queue::MessageFileBuilder& b, const Plan& p, bool with_local_user) {
  if (!p.service_type.empty()) b.Line("ServiceType", p.service_type);
  if (!p.options.empty()) b.Line("SMPPOptions", p.options);
  // Only the local user's file keeps RouteToLocalUser, because Content passes true for that target
  // alone.
  if (with_local_user && !p.local_user.empty()) b.Line("RouteToLocalUser", p.local_user);
  if (!p.received_smsc.empty()) b.Line("ReceivedSMSC", p.received_smsc);
}

std::string Content(const ReceivedMessage& m, const Plan& p, StoreTarget target) {
  // Local-user and re-route files are written as outbound requests, and every other target as an
  // inbound file.
  queue::MessageFileBuilder b(target == StoreTarget::kLocalUser || target == StoreTarget::kReRoute
                                  ? queue::MessageKind::kOutbound
                                  : queue::MessageKind::kInbound);
  if (target == StoreTarget::kLocalUser) {
    // Written even when the connection name is empty, unlike the inbound branch below.
    b.Line("ModemName", m.connection);
  } else if (target == StoreTarget::kReRoute) {
    // A route of "any", in any case, writes no SMSCRoute line.
    if (!EqualsNoCase(p.reroute, kAnyRoute)) b.Line("SMSCRoute", p.reroute);
  } else if (!m.connection.empty()) {
    b.Line("ModemName", m.connection);
  }
  Body(b, m);
  Trailer(b, p, target == StoreTarget::kLocalUser);
  return b.Take();
}

// Concatenation element of a header (00: 8-bit reference, 08: 16-bit).
struct Concatenation {
  uint32_t reference = 0;
  uint32_t total = 0;
  uint32_t number = 0;
};

// Decodes the UDH from hex, takes its first byte as the header length and walks the information
// elements until one is a concatenation element. Example: "050003A10302" gives length 5, then
// element 00 of 3 bytes, with reference 0xA1, total 3 and number 2.
std::optional<Concatenation> FindConcatenation(std::string_view udh_hex) {
  std::optional<std::string> udh = HexDecode(udh_hex);
  if (!udh || udh->empty()) return std::nullopt;
  const auto* o = reinterpret_cast<const unsigned char*>(udh->data());
  // Never reads past the decoded bytes, even when the length byte claims more.
  size_t end = std::min(udh->size(), size_t{1} + o[0]);
  for (size_t i = 1; i + 1 < end;) {
    uint8_t id = o[i], len = o[i + 1];
    // An element that runs past the header ends the search.
    if (i + 2 + len > end) break;
    if (id == 0x00 && len == 3) return Concatenation{o[i + 2], o[i + 3], o[i + 4]};
    if (id == 0x08 && len == 4)
      return Concatenation{static_cast<uint32_t>(o[i + 2] << 8 | o[i + 3]), o[i + 4], o[i + 5]};
    i += 2 + len;
  }
  return std::nullopt;
}

std::string WriteReRoute(const ReceivedMessage& m, const std::string& content) {
  std::string dir = queue::OutboundQueueDir();
  std::optional<Concatenation> c = FindConcatenation(m.udh);
  // A concatenation element with total or number 0 is ignored, and the message is written as a
  // single file.
  if (c && c->total != 0 && c->number != 0) {
    // The SMSC's reference repeats; the set's own number names the files.
    std::string key = std::string(m.connection) + "\n" + std::string(m.sender) + "\n" +
                      std::string(m.recipient) + "\n" + std::to_string(c->reference);
    uint32_t set = queue::SegmentSetNumber(key, c->total, c->number, UnixNow());
    return queue::CreateSegmentFile(dir, m.sender, set, c->total, c->number, queue::kRequestExt,
                                    content);
  }
  // Neither write here passes a Status, so Store logs a failure of either as "unknown error".
  return queue::CreateMessageFile(dir, queue::kRequestExt, content);
}

// Asks the accounting application about a re-routed message; false when it
// refused. A route it names replaces the configured one.
bool ReRouteAllowed(const ReceivedMessage& m, Plan* p) {
  core::Accounting& accounting = core::AccountingCalls();
  // Without accounting, every re-route is allowed.
  if (!accounting.configured()) return true;
  core::AccountingPreAuth request;
  request.type = core::kAccountingSmsSend;
  request.recipients = {std::string(m.recipient)};
  request.message_count = 1;
  if (!EqualsNoCase(p->reroute, kAnyRoute)) request.smsc_route = p->reroute;
  request.sender = m.sender;
  request.content = m.content();
  std::string rejection;
  // Any non-zero answer counts as a refusal.
  if (accounting.PreAuthorise(request, &rejection) != 0) {
    core::DebugLine("ProcessInboundSMS", "Message rejected by Accounting PreAuth");
    return false;
  }
  return true;
}

void NotifyReRouted(const ReceivedMessage& m, const std::string& path) {
  core::Accounting& accounting = core::AccountingCalls();
  if (!accounting.configured()) return;
  core::AccountingEvent event;
  event.type = core::kAccountingSmsSend;
  event.recipient = m.recipient;
  event.sender = m.sender;
  // The queued file's path serves as the message id reported to the accounting.
  event.message_id = path;
  event.content = m.content();
  std::string route;
  accounting.Notify(event, &route);
}

// A receipt whose id the receiving library resolved carries the gateway's
// id: its news goes to that message's status record.
void RecordReceiptStatus(const ReceivedMessage& m) {
  // Without an id there is no status record to update.
  if (m.smsc_message_id.empty()) return;
  bool delivered = (m.flags & kReceiptDelivered) != 0;
  bool failed = (m.flags & kReceiptFailed) != 0;
  core::RecordReceipt(m.smsc_message_id, core::ClassifyReceipt(m.data, delivered, failed), m.data);
}

StoreTarget InboundTarget(const ReceivedMessage& m, const Plan& p) {
  // ResolveReceiptID is checked before the receipt flags, so such a message always goes to the
  // receipt queue. A receipt carrying an id becomes a status report, and everything else,
  // including a receipt without an id, becomes an ordinary inbound file.
  if (p.resolve_receipt) return StoreTarget::kReceipt;
  if ((m.flags & kIsReceipt) && !m.smsc_message_id.empty()) return StoreTarget::kStatusReport;
  return StoreTarget::kInbound;
}

std::string_view ExtensionOf(StoreTarget target) {
  switch (target) {
    case StoreTarget::kReceipt:
      return queue::kReceiptExt;
    case StoreTarget::kStatusReport:
      return queue::kStatusReportExt;
    default:
      return queue::kInboundExt;
  }
}

// A local user's file raises no queue-size counter, but every stored message counts as received.
void CountStored(StoreTarget target) {
  switch (target) {
    case StoreTarget::kReceipt:
      core::AddCounter(core::Counter::kSmsRcptQSize);
      break;
    case StoreTarget::kReRoute:
      core::AddCounter(core::Counter::kSmsQSize);
      break;
    case StoreTarget::kInbound:
    case StoreTarget::kStatusReport:
      core::AddCounter(core::Counter::kSmsInQSize);
      break;
    default:
      break;
  }
  core::AddCounter(core::Counter::kSmsReceived);
}

}  // namespace

// Builds the inbound-queue form only: no local user or re-route is looked up, and the option text
// is used as given rather than filtered.
std::string InboundFileContent(const ReceivedMessage& message, std::string_view smpp_options) {
  Plan p;
  p.service_type = ExtraValue(message.extra, "ServiceType");
  p.received_smsc = ExtraValue(message.extra, "ReceivedSMSC");
  p.options = std::string(smpp_options);
  return Content(message, p, StoreTarget::kInbound);
}

StoreResult Store(const ReceivedMessage& m) {
  Plan p = MakePlan(m);
  StoreResult result;
  if (!p.local_user.empty()) {
    result.target = StoreTarget::kLocalUser;
  } else if (!p.reroute.empty()) {
    result.target = StoreTarget::kReRoute;
    // A refusal reports the message as stored with no path, so it is taken as handled although no
    // file is written.
    if (!ReRouteAllowed(m, &p)) {
      result.target = StoreTarget::kRefused;
      result.stored = true;
      return result;
    }
  } else {
    result.target = InboundTarget(m, p);
  }
  std::string content = Content(m, p, result.target);
  Status error;
  switch (result.target) {
    case StoreTarget::kLocalUser:
      result.path = queue::CreateMessageFile(queue::AccountQueueDirForNewFile(p.local_user),
                                             queue::kRequestExt, content, &error);
      break;
    case StoreTarget::kReRoute:
      result.path = WriteReRoute(m, content);
      if (!result.path.empty()) core::DebugLine("ReRouteReceived", result.path);
      break;
    default:
      result.path = queue::CreateMessageFile(queue::InboundQueueDirForNewFile(),
                                             ExtensionOf(result.target), content, &error);
      break;
  }
  // On a failed write nothing is counted, recorded as a receipt or reported to the accounting, and
  // `stored` stays false.
  if (result.path.empty()) {
    core::DebugLinef("ProcessInboundSMS", "Error creating inbound message file: %s",
                     error.ok() ? "unknown error" : error.message().c_str());
    return result;
  }
  result.stored = true;
  // Receipts sent to the receipt queue are not recorded here; every other stored receipt updates
  // its status record at once.
  if ((m.flags & kIsReceipt) && !p.resolve_receipt) RecordReceiptStatus(m);
  if (result.target == StoreTarget::kReRoute) NotifyReRouted(m, result.path);
  CountStored(result.target);
  // A receipt stays a receipt wherever it is stored (a local user's queue too).
  bool receipt = result.target == StoreTarget::kReceipt || (m.flags & kIsReceipt);
  core::CountConnectionEvent(
      m.connection, receipt ? core::ConnectionEvent::kReceipt : core::ConnectionEvent::kReceived);
  // A receipt queued for a local user gets a receipt log line as well as the local delivery line
  // below.
  if (result.target == StoreTarget::kLocalUser && (m.flags & kIsReceipt))
    LogReceiptQueued(p.local_user, m.smsc_message_id, result.path);
  if (result.target == StoreTarget::kLocalUser)
    LogLocalDelivery(p.local_user, "", m.connection, m.recipient, m.sender, m.content());
  return result;
}

}  // namespace kel::inbound
