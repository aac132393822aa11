// Lists built once at start-up and read-only afterwards.
//
// - allowed / blocked address patterns: "Allowed%u" / "Blocked%u" of
//   [IPRestrictions], %u = 1, 2, ... until the first empty value.
// - preferred routing: one entry per "Route%u" value of every connection
//   section: "=" in front when the value holds "=", the value, "," and the
//   connection name.
// - preferred sender: one entry per element of a connection section's
//   "PhoneNumber" (or "SenderAddress" when empty): number, ",", connection.
// - extra arguments: the names of "ExtraHttpArgList", split at ',' and ';'.
#pragma once

#include <string>
#include <vector>

namespace kel::core {

struct StartupLists {
  std::vector<std::string> allowed;
  std::vector<std::string> blocked;
  std::vector<std::string> preferred_routing;
  std::vector<std::string> preferred_sender;
  std::vector<std::string> extra_args;
};

const StartupLists& Lists();
// Built at start-up before the threads start; logs each routing and sender
// entry under "main".
void BuildStartupLists();
void FreeStartupLists();
StartupLists& MutableLists();  // tests

}  // namespace kel::core
