#include "service/connections/connection_thread.h"

#include <cstdio>
#include <memory>

#include "service/connections/config_view.h"
#include "service/connections/connection_state.h"
#include "service/connections/kind_table.h"
#include "service/connections/session_driver.h"
#include "service/connections/session_loop.h"
#include "service/core/log.h"
#include "service/core/threads.h"
#include "service/queue/retry.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
constexpr const char* kVirtualLink = "SDKLINK - VirtualSMSC";
constexpr uint32_t kStandbyPollMs = 2000;

// Waits while the primary is up. False when the service stops meanwhile.
bool BackupStandby(ConnectionState& state) {
  state.backup.reset();
  std::optional<BackupTarget> target = ReadBackupTarget(state.config, state.name);
  if (!target) return true;
  core::DebugLinef(kSource, "Route %s is a backup for %s", state.name.c_str(),
                   target->watched.c_str());
  while (!core::StopRequested()) {
    if (PrimaryFailed(state.config, target->watched)) {
      core::DebugLinef(kSource, "Activating backup route %s for %s", state.name.c_str(),
                       target->watched.c_str());
      state.backup = std::move(target);
      return true;
    }
    core::SleepUnlessStopping(kStandbyPollMs);
  }
  return false;
}

// A configured connection this build cannot serve: the operator learns it
// from the connection status file (the status page shows it as down) and
// from the "not available" event, and its messages stay in the queue.
void ReportNoSession(ConnectionState& state) {
  const char* kind = core::ConnectionKindLabel(state.kind);
  char text[160];
  snprintf(text, sizeof text, "%s Failure -- %s connections are not supported by this build", kind,
           kind);
  ReportConnectionFailure(state, text);
  ReportConnectionUnavailable(state);
}

// One session loop of the connection's kind; false when there is none.
bool RunSession(ConnectionState& state) {
  std::unique_ptr<SessionDriver> driver = MakeSessionDriver(state);
  if (!driver) {
    ReportNoSession(state);
    return false;
  }
  RunSessionLoop(state, *driver);
  return true;
}

}  // namespace

void ThreadProcessModem(unsigned number) {
  IniConfigView config;
  ConnectionState state(config, number);
  do {
    state.restart = false;
    state.max_attempts = queue::MaxAttempts();
    state.name = number == 0 ? std::string(kVirtualLink) : ConnectionNameOf(config, number);
    if (state.name.empty()) break;
    core::DebugLine(kSource, state.name);
    state.kind = core::KindOfConnection(state.name);
    state.ReadRunTimeSettings();
    if (!BackupStandby(state)) break;
    bool ran = RunSession(state);
    state.skip.Free();
    if (!ran) break;
  } while (state.restart && !core::StopRequested());
}

}  // namespace kel::connections
