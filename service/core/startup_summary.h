// The few facts an operator must know once the service has started: whether
// the web port asks for a login and where the ports listen, which SMSC
// connections exist (with none, messages only wait in the queue), whether
// the SMPP server and the administration pages are on, and the data root.
// Called once by main after the listeners are open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kel::core {

struct StartupState {
  // A listener's address ("" for all interfaces) and port; port 0 when the
  // listener is not open.
  struct Port {
    std::string address;
    uint16_t port = 0;
  };
  Port web, web_tls, smpp, smpp_tls;
  bool web_auth = false;
  bool smpp_library = false;             // libpdulink.so bound
  std::vector<std::string> connections;  // names, in "Modem%u" order
  std::string admin_user;                // "" when administration is off
  std::string data_root;
};

// The summary lines, without line ends.
std::vector<std::string> StartupSummary(const StartupState& state);

// The state as this process sees it, given the open listeners.
StartupState CurrentStartupState(StartupState::Port web, StartupState::Port web_tls,
                                 StartupState::Port smpp, StartupState::Port smpp_tls);

// Logs the summary under "main" and prints it to standard output (also when
// the debug log is off), and reports it as one information event.
void ReportStartupSummary(const StartupState& state);

}  // namespace kel::core
