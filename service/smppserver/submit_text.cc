/*
 * Turns an SMPP submission into queue-file text, parses its semicolon-separated extra parameters,
 * finds the concatenation element of a hex UDH, splits over-long messages into numbered segments,
 * takes a message id from a file path and paces sends per user queue. ReadExtras fills a
 * SubmitExtras, and SubmissionFileText writes those values after the submission's own lines.
 * SplitSubmission hands the content to queue::PlanMessage and copies everything else into each
 * part. ThrottleWait makes callers on one entry take turns through that entry's send lock.
 */
#include "service/smppserver/submit_text.h"

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/threads.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_dirs.h"
#include "service/queue/segments.h"

namespace kel::smppserver {
namespace {

// Hex characters, so 280 means 140 octets of UDH plus data together.
constexpr size_t kMaxBinaryHex = 280;
constexpr size_t kMaxTextSeptets = 160;
// The count and number of a concatenation element are single octets, so 255 is the largest count
// they can carry.
constexpr unsigned kMaxNumberedSegments = 255;

// Input no longer than `max` comes back whole.
std::string Cut(std::string_view v, size_t max) { return std::string(v.substr(0, max)); }

// Decodes octet `index` from the hex characters at 2*index and 2*index+1, in either case; for
// example "0A0b" at index 1 gives 11. It returns -1 when the string is too short or a character is
// not a hex digit.
int HexOctet(std::string_view hex, size_t index) {
  if (hex.size() < 2 * index + 2) return -1;
  int value = 0;
  for (char c : hex.substr(2 * index, 2)) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

SubmitExtras ReadExtras(std::string_view extra) {
  SubmitExtras x;
  // Items without '=' are skipped. A repeated plain key keeps its last value, while SMPPOption_
  // items accumulate.
  for (std::string_view item : Split(extra, ";")) {
    item = TrimBlanks(item);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = item.substr(0, eq);
    std::string_view value = item.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (EqualsNoCase(name, "ServiceType"))
      x.service_type = Cut(value, 99);
    else if (EqualsNoCase(name, "RouteToLocalUser"))
      x.local_user = Cut(value, 99);
    else if (EqualsNoCase(name, "Validity"))
      x.validity = Cut(value, 99);
    else if (EqualsNoCase(name, "SMSCRouteInfo"))
      x.route = Cut(value, 249);
    else if (EqualsNoCase(name, "DelayUntil"))
      x.delay_until = queue::ParseSendAfter(value);
    else if (name.size() > 11 && EqualsNoCase(name.substr(0, 11), "SMPPOption_")) {
      std::string piece = Cut(name, 110) + "=" + Cut(value, 99);
      std::string joined = x.smpp_options.empty() ? piece : x.smpp_options + "; " + piece;
      // An item that would take the list past 499 characters is dropped whole. A shorter item that
      // comes later can still fit.
      if (joined.size() <= 499) x.smpp_options = joined;
    }
  }
  return x;
}

std::string SubmissionFileText(const Submission& s, const SubmitExtras& x) {
  queue::MessageFileBuilder b(queue::MessageKind::kOutbound);
  b.Line("SubmittedBy", s.peer);
  if (!s.user.empty()) b.Line("SubmitUser", s.user);
  b.Line("Sender", s.sender).Line("PhoneNumber", s.recipient).Data(s.data);
  if (!s.udh.empty()) b.Line("UDH", s.udh);
  b.Hex8("pid", s.pid).Hex8("dcs", s.dcs).Line("Binary", s.binary ? "1" : "0");
  // Bit 0x02 asks for a receipt and bit 0x40 for a non-delivery receipt.
  b.Flag("ReceiptRequested", (s.flags & 0x02) != 0);
  b.Flag("NonDelReceiptRequested", (s.flags & 0x40) != 0);
  // When 0x04 is set, the submission is itself a receipt. 0x10 wins over 0x20, and with neither
  // set it counts as delivered; for example flags 0x34 write only ReceiptIntransit.
  if (s.flags & 0x04) {
    if (s.flags & 0x10)
      b.Flag("ReceiptIntransit", true);
    else if (s.flags & 0x20)
      b.Flag("ReceiptFailed", true);
    else
      b.Flag("ReceiptDelivered", true);
    if (!s.receipted_id.empty()) b.Line("ReceiptMessageId", s.receipted_id);
  }
  // Each extra is written only when it is non-empty, in this fixed order after the submission's
  // own lines.
  auto optional = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) b.Line(key, value);
  };
  optional("ServiceType", x.service_type);
  optional("Validity", x.validity);
  optional("SMPPOptions", x.smpp_options);
  optional("SMSCRoute", x.route);
  optional("RouteToLocalUser", x.local_user);
  optional("MessageId", s.message_id);
  return b.Take();
}

std::optional<Concat> ConcatOf(std::string_view udh) {
  // The first octet is the header length. After it come elements of id, length and payload. For
  // "0500030A0201", end is 6, and the element at i=1 has id 00 and length 3, giving reference
  // 0x0A, count 2 and number 1.
  int length = HexOctet(udh, 0);
  if (length <= 0) return std::nullopt;
  size_t i = 1;
  size_t end = 1 + static_cast<size_t>(length);
  // The condition i + 1 < end keeps both the id octet and the length octet inside the declared
  // header.
  while (i + 1 < end) {
    int id = HexOctet(udh, i);
    int len = HexOctet(udh, i + 1);
    if (id < 0 || len < 0 || i + 2 + static_cast<size_t>(len) > end) return std::nullopt;
    if ((id == 0x00 && len == 3) || (id == 0x08 && len == 4)) {
      size_t at = i + 2;
      Concat c;
      // A 0x08 element starts with a two-octet reference; only its second octet is read.
      c.reference = static_cast<uint32_t>(HexOctet(udh, id == 0x08 ? at + 1 : at));
      int count = HexOctet(udh, id == 0x08 ? at + 2 : at + 1);
      int number = HexOctet(udh, id == 0x08 ? at + 3 : at + 2);
      if (count <= 0 || number <= 0) return std::nullopt;
      c.count = static_cast<uint32_t>(count);
      c.number = static_cast<uint32_t>(number);
      return c;
    }
    // Any other element is skipped by its payload length. The first element that runs past the end
    // makes the whole header count as malformed.
    i += 2 + static_cast<size_t>(len);
  }
  return std::nullopt;
}

std::vector<Submission> SplitSubmission(const Submission& s, bool alt_long_text,
                                        uint8_t long_text_dcs, uint8_t reference) {
  // A character takes at most two septets: short texts need no count.
  bool long_message = s.binary ? s.udh.size() + s.data.size() > kMaxBinaryHex
                               : 2 * s.data.size() > kMaxTextSeptets &&
                                     queue::GsmSeptetCount(s.data) > kMaxTextSeptets;
  // Plain text of 100 characters gives 200 > 160, so the septets are counted; it has 100 septets,
  // so it is not long and comes back as it is.
  if (!long_message) return {s};
  queue::SegmentOptions options;
  options.alt_long_text = alt_long_text;
  options.long_text_dcs = long_text_dcs;
  options.reference = reference;
  options.max_segments = kMaxNumberedSegments;
  queue::MessagePlan plan =
      queue::PlanMessage(MessageContent{s.binary, s.pid, s.dcs, s.udh, s.data}, options);
  // An empty result signals a message that needs more segments than a header can number.
  if (plan.count > kMaxNumberedSegments) return {};
  // A plan with a single body also leaves the submission unchanged.
  if (plan.bodies.size() == 1) return {s};
  std::vector<Submission> parts;
  for (const MessageContent& body : plan.bodies) {
    // Each part keeps the peer, addresses, flags, message id and other fields; only the content
    // fields are replaced.
    Submission part = s;
    part.binary = body.binary;
    part.pid = body.pid;
    part.dcs = body.dcs;
    part.udh = body.udh;
    part.data = body.data;
    parts.push_back(std::move(part));
  }
  return parts;
}

// For example "dir/ABC.tmp" gives "ABC" and "a.b.c" gives "a.b". A name without a dot is returned
// whole.
std::string MessageIdOfPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

void ThrottleWait(core::UserQueueEntry* entry) {
  uint32_t interval = entry->send_interval_ms.load();
  // An interval of 0 turns pacing off for this entry.
  if (interval == 0) return;
  // The lock is held during the wait, so concurrent senders on one entry queue up. Each one waits
  // a full interval after the stamp the previous one set.
  std::lock_guard<std::mutex> lock(entry->send_lock);
  core::InterruptibleWait(interval, entry->last_send_tick);
  entry->last_send_tick = TickMs();
}

}  // namespace kel::smppserver
