/*
 * Turns the routing and sender lists that are built at start-up into a RouteTable. Every entry is
 * split at its last comma into a value and a connection name. Routing values are then sorted by
 * their leading "!" and "=" marks into recipient routes, blocks, service-type claims, or kNone
 * entries that never count. Parse keeps the order of both lists and keeps each routing entry's
 * full text for log lines.
 */
#include "service/connections/route_table.h"

#include "platform/text.h"

namespace kel::connections {
namespace {

constexpr std::string_view kServiceTypeMark = "=service_type=";
constexpr std::string_view kServiceTypeWord = "service_type=";

// "value,connection" split at the last comma; no comma: no connection.
void SplitEntry(std::string_view entry, std::string_view* value, std::string_view* connection) {
  // The last comma is used, so a pattern that holds commas keeps them: "a,b,K" gives value "a,b"
  // and connection "K". An entry with no comma gets an empty connection.
  size_t comma = entry.rfind(',');
  if (comma == std::string_view::npos) {
    *value = entry;
    *connection = {};
    return;
  }
  *value = entry.substr(0, comma);
  *connection = entry.substr(comma + 1);
}

}  // namespace

RouteEntry ParseRouteEntry(std::string_view entry) {
  RouteEntry out;
  out.text = std::string(entry);
  std::string_view value, connection;
  SplitEntry(entry, &value, &connection);
  out.connection = std::string(connection);
  // The list builder marks every value holding "=" with a leading "=";
  // for a block that mark sits in front of the "!".
  if (value.size() >= 2 && value[0] == '=' && value[1] == '!') value.remove_prefix(1);
  if (!value.empty() && value[0] == '!') {
    std::string_view pattern = value.substr(1);
    if (StartsWithNoCase(pattern, kServiceTypeMark)) {
      out.kind = RouteEntryKind::kBlockServiceType;
      out.pattern = std::string(pattern.substr(kServiceTypeMark.size()));
    } else if (StartsWithNoCase(pattern, kServiceTypeWord)) {
      // "!service_type=X", the form the inbound routing lines use.
      out.kind = RouteEntryKind::kBlockServiceType;
      out.pattern = std::string(pattern.substr(kServiceTypeWord.size()));
    } else if (!pattern.empty() && pattern[0] == '=') {
      // The kind is set to kNone and the pattern stays empty.
      out.kind = RouteEntryKind::kNone;
    } else {
      out.kind = RouteEntryKind::kBlockRecipient;
      out.pattern = std::string(pattern);
    }
    return out;
  }
  // An "=" value that is not "=service_type=" returns with the default kind kNone.
  // "=service_type=WAP,K" becomes kClaim with the pattern "WAP".
  if (!value.empty() && value[0] == '=') {
    if (StartsWithNoCase(value, kServiceTypeMark)) {
      out.kind = RouteEntryKind::kClaim;
      out.pattern = std::string(value.substr(kServiceTypeMark.size()));
    }
    return out;
  }
  // Every other value is a recipient route, an empty value included, and then the pattern is empty
  // too.
  out.kind = RouteEntryKind::kRecipient;
  out.pattern = std::string(value);
  return out;
}

RouteTable RouteTable::Parse(const std::vector<std::string>& routing,
                             const std::vector<std::string>& sender) {
  RouteTable table;
  table.routes.reserve(routing.size());
  for (const std::string& entry : routing) table.routes.push_back(ParseRouteEntry(entry));
  table.senders.reserve(sender.size());
  // Sender entries are not classified; an entry without a comma keeps an empty connection.
  for (const std::string& entry : sender) {
    std::string_view value, connection;
    SplitEntry(entry, &value, &connection);
    table.senders.push_back({std::string(value), std::string(connection)});
  }
  return table;
}

}  // namespace kel::connections
