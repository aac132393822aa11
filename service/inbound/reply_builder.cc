/*
 * Builds the outbound files of a 2-way reply. SplitReply plans the reply text into bodies, capped
 * at the configured segment count. For each body, Notify reports an accounting event that may
 * return a route, and Content renders the message file. The file is written as a numbered segment
 * file when there are several bodies, or as a plain message file otherwise. CopiedReplyOptions
 * picks named "SMPPOption_" items out of a received message's option string for reuse in the
 * reply.
 */
#include "service/inbound/reply_builder.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"
#include "service/core/accounting.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/unique_id.h"
#include "service/queue/queue.h"
#include "service/queue/segments.h"

namespace kel::inbound {

namespace {

constexpr std::string_view kSource = "BuildSMSReply";
constexpr std::string_view kReplyUser = "localsystem-2way";

// Used when "2WayReplyMaxSegments" is not set; either way the cap never exceeds
// queue::kMaxSegments.
constexpr uint32_t kDefaultMaxSegments = 10;

// The bodies of a reply, split like a long text submitted over HTTP, and at
// most "2WayReplyMaxSegments" of them: the segments past that are dropped.
std::vector<MessageContent> SplitReply(std::string_view text) {
  const core::GlobalSettings& g = core::Settings();
  // The reply text passes through ReplaceGreekLookalikes before planning; binary, pid, dcs and udh
  // start empty and are filled by the plan.
  MessageContent content{false, 0, 0, "", queue::ReplaceGreekLookalikes(text)};
  queue::SegmentOptions options{g.send_long_messages_as_is, g.alt_long_text, g.long_text_dcs,
                                queue::NextConcatReference()};
  // The smaller of the setting and queue::kMaxSegments wins, so a setting of 3 keeps at most 3
  // bodies.
  options.max_segments =
      std::min(core::MainCount("2WayReplyMaxSegments", kDefaultMaxSegments), queue::kMaxSegments);
  queue::MessagePlan plan = queue::PlanMessage(content, options);
  // plan.count is the number of segments the whole text needs; for example, 12 needed with a cap
  // of 10 logs "Reply of 12 segments cut to 10" and the last two are never written.
  if (plan.count > plan.bodies.size())
    core::DebugLinef(std::string(kSource).c_str(),
                     "Reply of %u segments cut to %u (2WayReplyMaxSegments)", plan.count,
                     static_cast<unsigned>(plan.bodies.size()));
  return std::move(plan.bodies);
}

// Swaps the received addresses: the reply goes to the received sender and comes from the received
// recipient, and the Sender line is left out when that recipient is empty. Optional lines appear
// only when their value is non-empty or non-zero.
std::string Content(const ReplyRequest& r, const MessageContent& body, std::string_view route) {
  const queue::SmsMessage& m = *r.received;
  queue::MessageFileBuilder b(queue::MessageKind::kOutbound);
  b.Line("SubmittedBy", "Auto-response to " + m.sender);
  b.Line("SubmitUser", kReplyUser);
  if (!m.phone_number.empty()) b.Line("Sender", m.phone_number);
  b.Line("PhoneNumber", m.sender);
  b.Data(body.data);
  if (!body.udh.empty()) b.Line("UDH", body.udh);
  if (body.pid != 0) b.Hex8("pid", body.pid);
  if (body.dcs != 0) b.Hex8("dcs", body.dcs);
  if (body.binary) b.Line("Binary", "1");
  if (!route.empty()) b.Line("SMSCRoute", route);
  if (!r.smpp_options.empty()) b.Line("SMPPOptions", r.smpp_options);
  return b.Take();
}

// "SMSSend" before the file; a route the application names is returned.
std::string Notify(const ReplyRequest& r, const MessageContent& body) {
  // Without a configured accounting application no event is sent and the empty route makes the
  // caller fall back to the request's route.
  core::Accounting& accounting = core::AccountingCalls();
  if (!accounting.configured()) return {};
  core::AccountingEvent e;
  e.type = core::kAccountingSmsSend;
  e.account = kReplyUser;
  e.recipient = r.received->sender;
  e.sender = r.received->phone_number;
  e.content = body;
  std::string route;
  // The application may fill `route`; it stays empty when it names none.
  accounting.Notify(e, &route);
  return route;
}

}  // namespace

// Returns only the paths actually written, so a failed file makes the vector shorter than the
// number of bodies.
std::vector<std::string> BuildSMSReply(const ReplyRequest& r) {
  std::vector<std::string> written;
  std::vector<MessageContent> bodies = SplitReply(r.text);
  // One id shared by every segment file groups them as one set; a single-body reply needs none.
  uint32_t unique = bodies.size() > 1 ? core::NextUniqueId() : 0;
  std::string dir = queue::OutboundQueueDir();
  for (size_t i = 0; i < bodies.size(); ++i) {
    std::string route = Notify(r, bodies[i]);
    // An accounting route takes precedence over the request's route for this body only.
    if (route.empty()) route = std::string(r.route);
    std::string content = Content(r, bodies[i], route);
    Status error;
    // Segments are numbered from 1 with the total body count, e.g. the second of three is number 2
    // of count 3.
    std::string path = bodies.size() > 1
                           ? queue::CreateSegmentFile(dir, r.received->sender, unique,
                                                      static_cast<uint32_t>(bodies.size()),
                                                      static_cast<uint32_t>(i + 1),
                                                      queue::kRequestExt, content, &error)
                           : queue::CreateMessageFile(dir, queue::kRequestExt, content, &error);
    if (path.empty()) {
      core::DebugLinef(std::string(kSource).c_str(), "Unable to create reply message file: %s",
                       error.message().c_str());
      // A failed file does not stop the loop, so later segments are still written and the set may
      // arrive incomplete.
      continue;
    }
    // One queue-size count per file written.
    core::AddCounter(core::Counter::kSmsQSize);
    written.push_back(std::move(path));
  }
  return written;
}

// Output follows the order of `copy_names`, not of `smpp_options`. For example, options
// "SMPPOption_a=1;SMPPOption_b=2" with names "b,a" give "SMPPOption_b=2;SMPPOption_a=1". A name
// listed twice is copied twice, and a name not found adds nothing.
std::string CopiedReplyOptions(std::string_view smpp_options, std::string_view copy_names) {
  std::string out;
  for (std::string_view raw : Split(copy_names, ",;")) {
    std::string_view name = TrimBlanks(raw);
    if (name.empty()) continue;
    std::string key = "SMPPOption_" + std::string(name) + "=";
    // The key is searched for without regard to letter case, and only its first occurrence is
    // used.
    size_t at = FindNoCase(smpp_options, key);
    if (at == std::string_view::npos) continue;
    size_t end = smpp_options.find(';', at);
    // With no ';' after the item, the npos length takes everything to the end.
    std::string_view item = smpp_options.substr(at, end == std::string_view::npos ? end : end - at);
    if (!out.empty()) out += ';';
    out += TrimBlanks(item);
  }
  return out;
}

}  // namespace kel::inbound
