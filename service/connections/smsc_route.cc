/*
 * Finds whether a submitter's route name matches any configured connection, either by its name or
 * by its "RouteName", ignoring case; the one-argument form checks against a freshly built
 * IniConfigView.
 */
#include "service/connections/smsc_route.h"

#include <string>

#include "platform/text.h"
#include "service/core/log.h"

namespace kel::connections {

bool ValidateSMSCRoute(const ConfigView& config, std::string_view route) {
  if (route.empty()) return false;
  for (const std::string& name : ConnectionNames(config)) {
    if (EqualsNoCase(name, route)) return true;
    // An empty route has already returned false, so an unset "RouteName" never matches.
    if (EqualsNoCase(config.Connection(name, "RouteName", "", 99), route)) return true;
  }
  core::DebugLine("ValidateSMSCRoute", "Unknown smscRoute=" + std::string(route));
  return false;
}

bool ValidateSMSCRoute(std::string_view route) {
  IniConfigView config;
  return ValidateSMSCRoute(config, route);
}

}  // namespace kel::connections
