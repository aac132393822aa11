// Accounts for integration tests: added to a data root from a child process,
// because the user store fixes its data root once per process.
#pragma once

#include <string>

namespace kel::testing {

// Adds `name` with `password` (and an optional address restriction) to the
// account file under `home`; a failing test assertion when it cannot.
void AddUser(const std::string& home, const std::string& name, const std::string& password,
             const std::string& restrict_ip = "");

}  // namespace kel::testing
