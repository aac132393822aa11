// The session loop every connection kind shares, around its session driver
// (session_driver.h).
//
// RunSessionLoop repeats until the stop or the restart flag rises:
//   connect: the driver's library is bound; a TCP socket (unless the driver
//   opens its own link); the optional local bind; the driver's connect; TLS
//   when the target asks for it, never falling back to plain TCP (a password
//   would cross in clear); the driver's login. Each failure is written to the
//   outbound log, the debug log and the connection status file in the
//   driver's texts, and counts towards the reconnect wait.
//   connected: the status file is cleared, a raised "not available" event is
//   paired with its "resolved" one (both only for a primary link, see
//   LinkRole), the failure counter resets, and the
//   driver serves until the link fails; then logout (after a clean end), TLS
//   freed, socket closed, and the reconnect wait (connection_state.h).
// Begin() and End() of the driver frame the whole loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/connections/connection_state.h"
#include "service/connections/queue_scan.h"
#include "service/connections/session_driver.h"

namespace kel::connections {

// Host and port of a "<prefix>host:port" connection name.
struct ServerAddress {
  std::string host;
  uint32_t port = 0;
};
ServerAddress ParseServerAddress(std::string_view connection);

// "host#digits" names several connections to one host; the TLS host name
// check wants the host alone.
std::string HostWithoutSuffix(std::string_view host);

void RunSessionLoop(ConnectionState& state, SessionDriver& driver);

// The synchronous send cycle: scan passes until the link fails, the service
// stops or a restart is due.
void RunSendCycle(ConnectionState& state, ScanCycle& cycle);

}  // namespace kel::connections
