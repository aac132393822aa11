/*
 * Decides whether connection K may carry message M. The checks run in a fixed order, and the first
 * one that decides wins: the SDK link hand-off table, K's own type and user rules, service-type
 * claims, sender pairings, the longest matching recipient pattern, and last "RoutePrefOnly" with
 * the block test. Every helper reads the route table from the ConfigView, so each call reflects
 * the current settings. The no_connection output is set to true only on the final "RoutePrefOnly"
 * path.
 */
#include "service/connections/route_check.h"

#include <optional>

#include "platform/text.h"
#include "service/connections/wildcard.h"
#include "service/core/connection_names.h"
#include "service/core/log.h"
#include "service/core/settings.h"

namespace kel::connections {
namespace {

constexpr std::string_view kLocalSystem = "localsystem";

bool Debug2() { return core::Settings().debug2; }

bool ClaimsServiceType(const RouteTable& table, std::string_view connection,
                       std::string_view service_type) {
  for (const RouteEntry& e : table.routes)
    if (e.kind == RouteEntryKind::kClaim && EqualsNoCase(e.connection, connection) &&
        PatternMatch(e.pattern, service_type))
      return true;
  return false;
}

bool SenderPairedWith(const RouteTable& table, std::string_view sender,
                      std::string_view connection) {
  for (const SenderEntry& s : table.senders)
    if (EqualsNoCase(s.sender, sender) && EqualsNoCase(s.connection, connection)) return true;
  return false;
}

// "LocalSystem" in the list also admits users such as "localsystem-web", but not "localsystemx".
// The plain name is admitted by the exact comparison.
bool UserAdmitted(const ConnectionRules& rules, std::string_view user) {
  if (!rules.allowed_user_only) return true;
  for (const std::string& allowed : rules.allowed_users) {
    if (EqualsNoCase(allowed, user)) return true;
    if (EqualsNoCase(allowed, kLocalSystem) && user.size() > kLocalSystem.size() &&
        StartsWithNoCase(user, kLocalSystem) && user[kLocalSystem.size()] == '-')
      return true;
  }
  return false;
}

// What one route check works with besides the message.
struct Ask {
  const ConfigView& config;
  const RouteMessage& message;
  std::string_view connection;  // K
  bool own = false;             // K claims M's service type
};

// The best recipient route among the entries `use` selects (Candidate rule):
// the longest matching pattern whose connection may carry M; the first of
// equal length wins, except that K wins a tie with any of them.
template <typename Filter>
std::optional<std::string> BestCandidate(const Ask& ask, Filter use) {
  const RouteTable& table = ask.config.Routes();
  const RouteEntry* best = nullptr;
  for (const RouteEntry& e : table.routes) {
    if (e.kind != RouteEntryKind::kRecipient || !use(e)) continue;
    if (!PatternMatch(e.pattern, ask.message.recipient)) continue;
    bool is_k = EqualsNoCase(e.connection, ask.connection);
    if (best) {
      // A shorter pattern never replaces the best one. At equal length, a non-K entry never
      // displaces the current best, and a K entry displaces only a non-K best.
      if (e.pattern.size() < best->pattern.size()) continue;
      bool best_is_k = EqualsNoCase(best->connection, ask.connection);
      if (e.pattern.size() == best->pattern.size() && (best_is_k || !is_k)) continue;
    }
    // A blocked connection is passed over, so the next qualifying entry can still win.
    if (CheckBlockedRoute(ask.config, e.connection, ask.message.recipient,
                          ask.message.service_type))
      continue;
    // K's own rules were already checked in RouteCheck. Another connection must admit M, and when
    // K claims M's service type it must claim that type too.
    if (!is_k) {
      if (!Admits(ReadConnectionRules(ask.config, e.connection), ask.message)) continue;
      if (ask.own && !ClaimsServiceType(table, e.connection, ask.message.service_type)) continue;
    }
    best = &e;
  }
  if (!best) return std::nullopt;
  return best->connection;
}

bool IsK(const Ask& ask, const std::string& connection) {
  return EqualsNoCase(connection, ask.connection);
}

// The hand-off table of the virtual link, asked first. nullopt: not decided
// here.
std::optional<bool> HandOffDecision(const ConfigView& config, const RouteMessage& message,
                                    std::string_view connection) {
  // Without "SDKLinkEnabled" the hand-off table decides nothing.
  if (!ParseBool(config.Main("SDKLinkEnabled"))) return std::nullopt;
  bool is_link = core::KindOfConnection(connection) == core::ConnectionKind::kSdkLink;
  // A recipient listed under "SDKLink" goes only to the SDK link connection, and the link takes no
  // other recipient.
  if (config.HasKey("SDKLink", message.recipient)) return is_link;
  if (is_link) return false;
  return std::nullopt;
}

// Sender preferences, after the type, user and service-type checks. nullopt:
// not decided here.
std::optional<bool> SenderDecision(const Ask& ask) {
  const RouteTable& table = ask.config.Routes();
  std::string_view sender = ask.message.sender;
  // When the sender is paired with K, K accepts unless a better recipient route among the sender's
  // paired connections belongs to another connection. If no such route matches, K accepts.
  if (SenderPairedWith(table, sender, ask.connection)) {
    std::optional<std::string> best = BestCandidate(
        ask, [&](const RouteEntry& e) { return SenderPairedWith(table, sender, e.connection); });
    return !best || IsK(ask, *best);
  }
  // The sender is paired only with others, so K refuses. If K claims the service type, it refuses
  // only when one of those connections claims the type as well, and otherwise the decision falls
  // through.
  for (const SenderEntry& s : table.senders) {
    if (!EqualsNoCase(s.sender, sender)) continue;
    if (!ask.own || ClaimsServiceType(table, s.connection, ask.message.service_type)) return false;
  }
  return std::nullopt;
}

// The last check, "RoutePrefOnly" with the block test: does any configured
// connection that may take the message qualify?
bool AnyConnectionQualifies(const Ask& ask) {
  // K itself is among the names, so K also counts when it qualifies.
  for (const std::string& d : ConnectionNames(ask.config)) {
    bool claim_ok = !ask.own || IsK(ask, d) ||
                    ClaimsServiceType(ask.config.Routes(), d, ask.message.service_type);
    if (!claim_ok) continue;
    if (ParseBool(ask.config.Connection(d, "RoutePrefOnly"))) continue;
    if (CheckBlockedRoute(ask.config, d, ask.message.recipient, ask.message.service_type)) continue;
    return true;
  }
  return false;
}

}  // namespace

ConnectionRules ReadConnectionRules(const ConfigView& config, std::string_view connection) {
  ConnectionRules rules;
  rules.route_pref_only = ParseBool(config.Connection(connection, "RoutePrefOnly"));
  rules.allowed_user_only = ParseBool(config.Connection(connection, "AllowedUserOnly"));
  if (rules.allowed_user_only) {
    // "AllowedUser1", "AllowedUser2" and so on are read until the first empty one, so a gap ends
    // the list.
    for (unsigned n = 1;; ++n) {
      std::string user = config.Connection(connection, "AllowedUser" + std::to_string(n), "", 499);
      if (user.empty()) break;
      rules.allowed_users.push_back(std::move(user));
    }
  }
  std::string types = config.Connection(connection, "BinaryOrTextOnly", "", 49);
  // Any other value leaves the types at their default.
  if (EqualsNoCase(types, "Binary"))
    rules.types = MessageTypes::kBinaryOnly;
  else if (EqualsNoCase(types, "Text"))
    rules.types = MessageTypes::kTextOnly;
  return rules;
}

bool Admits(const ConnectionRules& rules, const RouteMessage& message) {
  if (rules.types == MessageTypes::kBinaryOnly && !message.binary) return false;
  if (rules.types == MessageTypes::kTextOnly && message.binary) return false;
  return UserAdmitted(rules, message.submit_user);
}

bool CheckBlockedRoute(const ConfigView& config, std::string_view connection,
                       std::string_view recipient, std::string_view service_type) {
  // K's entries are scanned in order. A matching block entry blocks, and a matching claim
  // unblocks. If K has claim entries but none of them matches, the route is blocked. With no
  // entries at all, nothing is blocked.
  bool has_claims = false;
  for (const RouteEntry& e : config.Routes().routes) {
    if (!EqualsNoCase(e.connection, connection)) continue;
    bool blocks =
        (e.kind == RouteEntryKind::kBlockRecipient && PatternMatch(e.pattern, recipient)) ||
        (e.kind == RouteEntryKind::kBlockServiceType && PatternMatch(e.pattern, service_type));
    if (blocks) {
      if (Debug2())
        core::DebugLinef("CheckBlockedRoute", "%.*s%s%.*s is blocked for route %.*s: %s",
                         static_cast<int>(recipient.size()), recipient.data(),
                         service_type.empty() ? "" : "/", static_cast<int>(service_type.size()),
                         service_type.data(), static_cast<int>(connection.size()),
                         connection.data(), e.pattern.c_str());
      return true;
    }
    if (e.kind == RouteEntryKind::kClaim) {
      has_claims = true;
      if (PatternMatch(e.pattern, service_type)) return false;
    }
  }
  if (has_claims) {
    if (Debug2())
      core::DebugLinef("CheckBlockedRoute", "%.*s does not match service type for route %.*s",
                       static_cast<int>(service_type.size()), service_type.data(),
                       static_cast<int>(connection.size()), connection.data());
    return true;
  }
  return false;
}

bool RouteCheck(const ConfigView& config, const RouteMessage& message, std::string_view connection,
                bool* no_connection) {
  // The hand-off table is consulted before K's type and user rules.
  if (std::optional<bool> handed = HandOffDecision(config, message, connection)) return *handed;

  ConnectionRules rules = ReadConnectionRules(config, connection);
  if (!Admits(rules, message)) return false;
  // A refusal above leaves no_connection as the caller set it.
  if (no_connection) *no_connection = false;

  const RouteTable& table = config.Routes();
  Ask ask{config, message, connection};
  ask.own = ClaimsServiceType(table, connection, message.service_type);
  bool other = false;
  for (const RouteEntry& e : table.routes)
    if (e.kind == RouteEntryKind::kClaim && !EqualsNoCase(e.connection, connection) &&
        PatternMatch(e.pattern, message.service_type))
      other = true;
  // A service type that another connection claims is refused unless K claims it too.
  if (other && !ask.own) return false;

  // An empty sender skips the sender pairings.
  if (!message.sender.empty())
    if (std::optional<bool> by_sender = SenderDecision(ask)) return *by_sender;

  if (std::optional<std::string> best = BestCandidate(ask, [](const RouteEntry&) { return true; }))
    return IsK(ask, *best);

  // When no recipient route decides, K takes the message unless it is blocked.
  if (!rules.route_pref_only)
    return !CheckBlockedRoute(config, connection, message.recipient, message.service_type);
  // With "RoutePrefOnly" K refuses. When no connection at all qualifies, the scan then fails the
  // message permanently.
  if (no_connection) *no_connection = !AnyConnectionQualifies(ask);
  return false;
}

}  // namespace kel::connections
