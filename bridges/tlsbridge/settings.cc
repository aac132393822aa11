#include "bridges/tlsbridge/settings.h"

#include <mutex>

#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::tls {

namespace {

constexpr const char* kMainIniName = "RELAYCFG.INI";
constexpr const char* kMainSection = "RELAYCFG";

// The bridge reads the main INI file of the program that loaded it; a
// program that registered none gets RELAYCFG.INI in the program data
// directory, as everywhere else in the gateway.
void EnsureMainIni() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (userstore::IniPath(userstore::IniFile::kMain).empty()) {
      std::string path = userstore::ProgramDataDir() + kMainIniName;
      SMSIniSetFilename(path.c_str());
    }
  });
}

std::string Read(const char* key, const char* def) {
  EnsureMainIni();
  return userstore::IniGet(userstore::IniFile::kMain, kMainSection, key, def);
}

}  // namespace

ClientSettings ReadClientSettings() {
  ClientSettings s;
  std::string ca(kel::TrimBlanks(Read("SSLCAFile", "")));
  if (!ca.empty() && ca.front() != '/') ca = userstore::ProgramDataDir() + ca;
  s.ca_file = ca;
  s.verify = kel::ParseBool(Read("SSLVerifyServer", "Yes"));
  return s;
}

std::string ServerCertPath() { return userstore::PrivateDataDir() + kServerCertFile; }
std::string ServerKeyPath() { return userstore::PrivateDataDir() + kServerKeyFile; }
std::string ServerRequestPath() { return userstore::PrivateDataDir() + kServerRequestFile; }

}  // namespace kel::tls
