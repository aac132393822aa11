// Backup connections: a connection whose "BackupForRoute" names another
// connection (or a route name) stands by until that primary fails, carries
// its traffic while it is down, and steps back when it recovers.
//
// The watched value is "BackupForRoute" without a leading "Modem - ". When
// it equals a configured connection name, that is the primary connection and
// its "RouteName" the primary route; otherwise the value itself is the route.
//
// Primary failed: every connection whose name equals the watched value, or
// whose "BackupForRoute" is empty and whose "RouteName" equals it, is a
// primary; the primary has failed when at least one exists and none is up
// (status file absent or empty). Without any primary the backup never
// activates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/connections/config_view.h"

namespace kel::connections {

struct BackupTarget {
  std::string watched;        // "BackupForRoute", cleaned
  std::string primary_name;   // "" when the value is a route name
  std::string primary_route;  // the primary's "RouteName", or the value
};

// nullopt when the connection is no backup.
std::optional<BackupTarget> ReadBackupTarget(const ConfigView& config, std::string_view connection);

bool PrimaryFailed(const ConfigView& config, std::string_view watched);

}  // namespace kel::connections
