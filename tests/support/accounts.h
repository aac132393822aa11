// Accounts for integration tests: added to a data root from a child process,
// because the user store fixes its data root once per process.
#pragma once

#include <cstdint>
#include <string>

namespace kel::testing {

// Account fields beyond name, password and address restriction.
struct AccountOptions {
  bool smpp_login = false;
  std::string throttle_speed;
  int32_t limit_per_day = 0;
  bool receive_messages = false;  // takes inbound messages (RECV.FLG)
};

// Adds `name` with `password` (and an optional address restriction) to the
// account file under `home`; a failing test assertion when it cannot.
void AddUser(const std::string& home, const std::string& name, const std::string& password,
             const std::string& restrict_ip = "", const AccountOptions& options = {});

}  // namespace kel::testing
