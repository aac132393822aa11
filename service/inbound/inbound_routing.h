// Which local user an inbound message (or an outbound message addressed to
// the gateway itself) belongs to.
//
//  1. "RouteToLocalUser" of the message when it is "~SMSIN" (the inbound
//     processing itself, optionally "~SMSIN::ext") or names an account
//     whose directory holds "RECV.FLG".
//  2. Else the [Inbound SMS Routing] section of the main INI file: one line
//     per account, "user = pattern, pattern, ...". A pattern "!x" excludes
//     the line when x matches the recipient ("!service_type=x": the service
//     type); "service_type=x" patterns restrict the line to those service
//     types (a line with only such patterns takes every recipient, unless a
//     recipient pattern has already chosen an account); other patterns match
//     the recipient, and the longest matching pattern wins (the first of
//     equal length). Once a line matched by service type, recipient-only
//     lines no longer count.
//
// The section is cached: read again at most every 15 seconds, and only when
// the INI file's modification time changed. With the SQL store of several
// gateways in use the lines are kept there instead (shared_store.h) and read
// again every 15 seconds. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/queue/message_file.h"

namespace kel::inbound {

inline constexpr std::string_view kInboundUser = "~SMSIN";
inline constexpr std::string_view kRoutingSection = "Inbound SMS Routing";

using RoutingLines = std::vector<std::pair<std::string, std::string>>;

// The rule over given lines (pure; used by the cached form and the tests).
std::optional<std::string> RouteByTable(const RoutingLines& lines, std::string_view recipient,
                                        std::string_view service_type);

// A delivery, in-transit or failure receipt (the "is a receipt" bit that
// every receipt flag carries).
bool IsReceipt(const queue::SmsMessage& message);

// The whole decision for a loaded message: a receipt naming its account
// ("RouteToLocalUser") goes to that account, another message only when the
// account takes inbound messages ("RECV.FLG"), else the routing table decides.
std::optional<std::string> LocalUserOf(const queue::SmsMessage& message);

// Drops the cached section (tests that rewrite it).
void ForgetRoutingTable();

}  // namespace kel::inbound
