/*
 * Parses libpq connection strings, either to check them or to print them with secrets masked, and
 * builds the keyword arrays for a parameterised connect. ParsedOptions frees the parse result, and
 * any parse error text, on every path.
 */
#include "bridges/sqlstore/conninfo.h"

#include <libpq-fe.h>

#include <cstring>

namespace kel::sqlstore {
namespace {

// Owns PQconninfoParse's result.
struct ParsedOptions {
  PQconninfoOption* options = nullptr;
  explicit ParsedOptions(const std::string& conninfo) {
    char* error = nullptr;
    options = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
  }
  ~ParsedOptions() {
    if (options) PQconninfoFree(options);
  }
};

// Wraps the value in single quotes and puts a backslash before each quote or backslash, the
// escaping that conninfo values use. For example, it's becomes 'it\'s'.
std::string Quoted(const char* value) {
  std::string out = "'";
  for (const char* p = value; *p; ++p) {
    if (*p == '\'' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "'";
}

}  // namespace

bool ConnectionStringParses(const std::string& conninfo) {
  return ParsedOptions(conninfo).options != nullptr;
}

std::string MaskedConnectionString(const std::string& conninfo) {
  ParsedOptions parsed(conninfo);
  if (!parsed.options) return "(connection string not understood)";
  std::string out;
  for (PQconninfoOption* o = parsed.options; o->keyword; ++o) {
    if (!o->val) continue;
    if (!out.empty()) out += ' ';
    // Masks the password, and any other option whose display character libpq marks with '*'.
    bool secret = std::strcmp(o->keyword, "password") == 0 || std::strchr(o->dispchar, '*');
    out += std::string(o->keyword) + "=" + (secret ? std::string("********") : Quoted(o->val));
  }
  return out;
}

ConnectParams MakeConnectParams(const std::string& conninfo, const std::string& password) {
  ConnectParams p;
  p.keys = {"dbname"};
  p.values = {conninfo};
  if (!password.empty()) {
    p.keys.push_back("password");
    p.values.push_back(password);
  }
  p.keys.push_back("fallback_application_name");
  p.values.push_back("relaysvc");
  // Pointers are taken only after both vectors are full, because growing a vector moves its
  // strings and would leave earlier c_str() pointers dangling.
  for (size_t i = 0; i < p.keys.size(); ++i) {
    p.key_ptrs.push_back(p.keys[i].c_str());
    p.value_ptrs.push_back(p.values[i].c_str());
  }
  p.key_ptrs.push_back(nullptr);
  p.value_ptrs.push_back(nullptr);
  return p;
}

}  // namespace kel::sqlstore
