// Route selection: whether connection K should carry message M.
//
// There is no central dispatcher. Every connection thread asks this for
// itself about every queued message, and because all of them answer from the
// same lists, the best connection (or, on a tie, each equally good one)
// accepts and the others refuse; the exclusive claim of the message file
// decides between equals. The answer combines, in this order: the hand-off
// table of the virtual link ([SDKLink]), the connection's type and user
// restrictions, service-type claims, sender preferences, recipient routes,
// and finally "RoutePrefOnly" with the block test.
//
// Per-connection keys ("RoutePrefOnly", "AllowedUserOnly", "AllowedUser%u",
// "BinaryOrTextOnly") and the hand-off table are read through the
// ConfigView at every call, so edits take effect at once; the lists are
// fixed for the life of the process. Thread-safe; logs only with "Debug2".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/connections/config_view.h"

namespace kel::connections {

// The fields of a message that routing looks at.
struct RouteMessage {
  std::string_view submit_user;
  std::string_view sender;
  std::string_view recipient;
  std::string_view service_type;
  bool binary = false;
};

enum class MessageTypes { kAll, kBinaryOnly, kTextOnly };

// The restrictions of one connection section.
struct ConnectionRules {
  bool route_pref_only = false;
  bool allowed_user_only = false;
  std::vector<std::string> allowed_users;  // "AllowedUser%u", read only when needed
  MessageTypes types = MessageTypes::kAll;
};

ConnectionRules ReadConnectionRules(const ConfigView& config, std::string_view connection);

// The connection lets the message's kind and submitting user through. The
// user "localsystem" admits every user whose name begins "localsystem-".
bool Admits(const ConnectionRules& rules, const RouteMessage& message);

// Whether M must not use connection K: a "!" entry of K matches, or K claims
// service types and none matches M's.
bool CheckBlockedRoute(const ConfigView& config, std::string_view connection,
                       std::string_view recipient, std::string_view service_type);

// Accept (true) or refuse. When `no_connection` is given it is set when no
// configured connection at all would take the message.
bool RouteCheck(const ConfigView& config, const RouteMessage& message, std::string_view connection,
                bool* no_connection = nullptr);

}  // namespace kel::connections
