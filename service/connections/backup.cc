/*
 * Works out which primary a backup connection watches and whether that primary is down, from the
 * configuration read through ConfigView.
 */
#include "service/connections/backup.h"

#include "platform/text.h"
#include "service/core/connection_names.h"

namespace kel::connections {

std::optional<BackupTarget> ReadBackupTarget(const ConfigView& config,
                                             std::string_view connection) {
  std::string value = config.Connection(connection, "BackupForRoute", "", 499);
  if (value.empty()) return std::nullopt;
  value = core::ConnectionOfSection(value);  // a leading "Modem - " is dropped
  BackupTarget target;
  target.watched = value;
  // The first name equal to the value, case ignored, becomes primary_name as configured; with no
  // match primary_name stays empty.
  for (const std::string& name : ConnectionNames(config)) {
    if (EqualsNoCase(name, value)) {
      target.primary_name = name;
      target.primary_route = config.Connection(name, "RouteName", "", 99);
      return target;
    }
  }
  target.primary_route = value;
  return target;
}

// Returns false at the first primary found up, true only when at least one primary matched and
// none of them was up.
bool PrimaryFailed(const ConfigView& config, std::string_view watched) {
  bool found = false;
  for (const std::string& name : ConnectionNames(config)) {
    bool primary = EqualsNoCase(name, watched) ||
                   (config.Connection(name, "BackupForRoute", "", 499).empty() &&
                    EqualsNoCase(config.Connection(name, "RouteName", "", 99), watched));
    if (!primary) continue;
    found = true;
    if (config.ConnectionUp(name)) return false;
  }
  return found;
}

}  // namespace kel::connections
