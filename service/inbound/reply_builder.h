// Replies of 2-way commands: one or more outbound message files ("[SMS]",
// extension "req") addressed to the sender of the received message, from
// its recipient, submitted by "Auto-response to <sender>" as the account
// "localsystem-2way".
//
// Long replies are split the way the HTTP interface splits a long text
// (service/queue/segments.h; segments named "SAR-..."), into at most
// "2WayReplyMaxSegments" (default 10, at most 100) messages: the segments
// of a longer reply past that are not sent. Each file is
// reported as "SMSSend" to the accounting application, which may name its
// route; otherwise the route is the receiving connection's when
// "2WayReplySameServer" is on. A file that cannot be written is logged and
// lost (the received message is still done). Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "charset/message_content.h"
#include "service/queue/message_file.h"

namespace kel::inbound {

struct ReplyRequest {
  const queue::SmsMessage* received = nullptr;
  std::string_view text;          // UTF-8
  std::string_view route;         // "" for none
  std::string_view smpp_options;  // the copied options, "" for none
};

// The paths of the files written.
std::vector<std::string> BuildSMSReply(const ReplyRequest& request);

// "SMPPOption_<name>=value" items of `smpp_options` for each name listed in
// `copy_names` (separated by ',' or ';'), joined by ';'.
std::string CopiedReplyOptions(std::string_view smpp_options, std::string_view copy_names);

}  // namespace kel::inbound
