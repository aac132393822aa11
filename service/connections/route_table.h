// The preferred-routing and preferred-sender lists in parsed form.
//
// Main builds both lists once at start-up from every connection section:
// routing entries are "pattern,connection" (with "=" in front of every
// "Route%u" value that holds "="), sender entries "number,connection". The
// connection name is the text after the last comma. Routing entries come in
// three forms:
//   "+44*,K"                a recipient route: matching recipients prefer K
//   "!+1900*,K"             a block: matching recipients must not use K
//   "!=service_type=X,K"    a block by service type; "!service_type=X" is
//                           read the same way, and the "=" mark the list
//                           builder puts in front of such a value is dropped
//   "=service_type=WAP,K"   a service-type claim: that service type uses K
// A block whose pattern starts with "=" but not "=service_type=", and an "="
// entry that is not a claim, never count.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::connections {

enum class RouteEntryKind { kRecipient, kBlockRecipient, kBlockServiceType, kClaim, kNone };

struct RouteEntry {
  RouteEntryKind kind = RouteEntryKind::kNone;
  std::string pattern;  // without "!" and "=service_type="
  std::string connection;
  std::string text;  // the list entry as written, for log lines
};

struct SenderEntry {
  std::string sender;
  std::string connection;
};

struct RouteTable {
  std::vector<RouteEntry> routes;
  std::vector<SenderEntry> senders;

  static RouteTable Parse(const std::vector<std::string>& routing,
                          const std::vector<std::string>& sender);
};

RouteEntry ParseRouteEntry(std::string_view entry);

}  // namespace kel::connections
