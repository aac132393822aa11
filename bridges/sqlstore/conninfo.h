// Connection strings: the form that may be logged, and the parameters
// handed to libpq.
#pragma once

#include <string>
#include <vector>

namespace kel::sqlstore {

// The string as key=value pairs with any password replaced by "********";
// "(connection string not understood)" when libpq cannot parse it (its
// parse error could quote the password, so it is not repeated).
std::string MaskedConnectionString(const std::string& conninfo);

// Whether libpq can parse the string.
bool ConnectionStringParses(const std::string& conninfo);

// Keyword/value arrays for PQconnectStartParams with expand_dbname: the
// string itself, then a password given separately (overriding one in the
// string), then a fallback application name.
struct ConnectParams {
  std::vector<std::string> keys, values;
  std::vector<const char*> key_ptrs, value_ptrs;  // null-terminated views of the above
};
ConnectParams MakeConnectParams(const std::string& conninfo, const std::string& password);

}  // namespace kel::sqlstore
