// Checking a route name a submitter gives ("SMSCRoute"): known when it
// equals a configured connection name or that connection's "RouteName",
// ignoring case. An unknown non-empty value is logged as "Unknown
// smscRoute=" + value under "ValidateSMSCRoute"; an empty one is simply
// unknown.
#pragma once

#include <string_view>

#include "service/connections/config_view.h"

namespace kel::connections {

bool ValidateSMSCRoute(const ConfigView& config, std::string_view route);
// The same against the live configuration.
bool ValidateSMSCRoute(std::string_view route);

}  // namespace kel::connections
