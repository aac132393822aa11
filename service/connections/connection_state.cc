/*
 * Gives the per-connection state its checks and reports the connection's failure and availability
 * events. SettingsMayHaveChanged gates ReadRunTimeSettings by configuration version, and RouteAs
 * and OwnsSmscRoute let an active backup act for its primary. The unavailable_reported flag pairs
 * the two events: ReportConnectionUnavailable sets it, and ReportConnectionRestored writes the
 * resolved event only while it is set, then clears it. Each reported failure raises the failures
 * count, which ReconnectWait uses to choose its delay.
 */
#include "service/connections/connection_state.h"

#include "platform/text.h"
#include "service/connections/send_limit.h"
#include "service/connections/status_file.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/queue/retry.h"

namespace kel::connections {

// The skip queue takes the old_routing_logic setting once, at construction, so a restart pass
// keeps the value read when the thread began.
ConnectionState::ConnectionState(const ConfigView& config_view, unsigned connection_number)
    : config(config_view), number(connection_number), skip(core::Settings().old_routing_logic) {}

bool ConnectionState::Interrupted() const { return restart || core::StopRequested(); }

bool ConnectionState::SettingsMayHaveChanged() {
  uint64_t version = config.Version();
  // Version 0 always reports a possible change, so a configuration without a version reloads at
  // every check. Example: versions 7, 7, 0, 0 give true, false, true, true.
  if (version != 0 && version == settings_version) return false;
  settings_version = version;
  return true;
}

void ConnectionState::ReadRunTimeSettings() {
  max_attempts = queue::MaxAttempts();
  send_interval_ms = SendIntervalMs(config.Connection(name, "SMSCSendLimit", "", 49));
}

std::string_view ConnectionState::RouteAs() const {
  // An active backup whose primary_name is empty routes under its own name.
  if (backup && !backup->primary_name.empty()) return backup->primary_name;
  return name;
}

bool ConnectionState::OwnsSmscRoute(std::string_view smsc_route,
                                    std::string_view route_name) const {
  if (EqualsNoCase(smsc_route, name)) return true;
  if (!route_name.empty() && EqualsNoCase(smsc_route, route_name)) return true;
  if (!backup) return false;
  return (!backup->primary_name.empty() && EqualsNoCase(smsc_route, backup->primary_name)) ||
         (!backup->primary_route.empty() && EqualsNoCase(smsc_route, backup->primary_route));
}

void ReportConnectionUnavailable(ConnectionState& state) {
  state.unavailable_reported = true;
  core::ReportEvent(EventType::kError, "Error initializing SMSC Interface '" + state.name +
                                           "'.  Interface is not available.");
}

void ReportConnectionRestored(ConnectionState& state) {
  if (!state.unavailable_reported) return;
  state.unavailable_reported = false;
  core::ReportEvent(EventType::kInformation, "SMSC Interface '" + state.name +
                                                 "' successfully initiaized.  Error condition "
                                                 "resolved.");
}

void ReportLinkFailure(ConnectionState& state, std::string_view text) {
  core::LogOutbound("", "", "", text, ContentView{}, "", "", "System");
  core::DebugLine("ThreadProcessModem", text);
  ++state.failures;
}

void ReportConnectionFailure(ConnectionState& state, std::string_view text) {
  ReportLinkFailure(state, text);
  WriteConnectionStatus(state.name, text);
}

}  // namespace kel::connections
