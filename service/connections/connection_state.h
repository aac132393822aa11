// The state one connection thread keeps for one outer pass: identity, the
// restart and link-error flags, the failure counter behind the reconnect
// wait, the scan counters and the skip queue. Owned by its thread; only the
// INI reads inside are shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/connections/backup.h"
#include "service/connections/config_view.h"
#include "service/connections/skip_queue.h"
#include "service/core/connection_names.h"

namespace kel::connections {

struct ConnectionState {
  ConnectionState(const ConfigView& config_view, unsigned connection_number);

  const ConfigView& config;
  unsigned number;
  std::string name;  // the connection name ("Modem%u")
  core::ConnectionKind kind = core::ConnectionKind::kModem;

  bool restart = false;               // reconnect with fresh settings
  bool link_error = false;            // the current link has failed
  uint32_t failures = 0;              // connection attempts failed since the last good session
  bool unavailable_reported = false;  // the "not available" event is out; lives with the thread

  uint32_t max_attempts = 20;     // "RetryMaxAttempts"
  uint32_t send_interval_ms = 0;  // "SMSCSendLimit"
  uint32_t send_stamp = 0;        // the interval gate's stamp

  // Set while this connection is an active backup for another route.
  std::optional<BackupTarget> backup;

  uint32_t sent_in_dir = 0;
  uint32_t sent_in_pass = 0;
  uint32_t last_submit_tick = 0;
  uint32_t keepalive_base = 0;
  uint32_t idle_reload_tick = 0;  // last reload check of a pass that found no files
  uint64_t settings_version = 0;  // the configuration version the last reload check read
  SkipQueue skip;

  // The stop flag or the restart flag is raised.
  bool Interrupted() const;
  // Whether the configuration may read differently than at the last call:
  // a reload check reads its settings only then, as a connection under load
  // checks several times a second.
  bool SettingsMayHaveChanged();
  // "RetryMaxAttempts" and "SMSCSendLimit", read at every reload check that
  // finds the configuration changed.
  void ReadRunTimeSettings();
  // The name route selection asks for: the primary's for an active backup.
  std::string_view RouteAs() const;
  // Whether a message's "SMSCRoute" names this connection (its name, its
  // "RouteName", or an active backup's primary name or route).
  bool OwnsSmscRoute(std::string_view smsc_route, std::string_view route_name) const;
};

// The reconnect wait after a session ended for any reason but stop or
// restart: at least one failure counts, the next attempt follows the
// "InitRetryDelay" schedule, and the third failure in a row raises the
// "Interface is not available" error event once (unless `report_unavailable`
// is false: a companion link). `reload_check` runs once a second meanwhile.
template <typename ReloadCheck>
void ReconnectWait(ConnectionState& state, ReloadCheck reload_check,
                   bool report_unavailable = true);

// Writes the paired "resolved" event when the unavailable one was raised.
void ReportConnectionRestored(ConnectionState& state);

// Logs a connection failure the three ways: outbound log (sender "System"),
// debug log and the connection status file; counts the failure.
void ReportConnectionFailure(ConnectionState& state, std::string_view text);
// The same without the status file (a companion link's failure).
void ReportLinkFailure(ConnectionState& state, std::string_view text);

}  // namespace kel::connections

#include "service/connections/connection_state_inl.h"
