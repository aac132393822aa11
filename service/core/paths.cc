/*
 * Resolves the service's directories from configuration, or from defaults under the program data
 * directory, and turns account names into directory paths. Configured reads a key, falls back to a
 * default name, ensures a trailing slash and creates only the default directories it is asked to.
 * The account helpers build on UsersDir and SafeAccountName.
 */
#include "service/core/paths.h"

#include "platform/files.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

std::string Configured(std::string_view key, std::string_view default_name, bool create,
                       userstore::IniFile file = userstore::IniFile::kMain,
                       std::string_view section = kMainSection) {
  // Reads the key from the given INI file and section, at most 259 characters. The value is empty
  // when the key is unset.
  std::string value = userstore::IniGet(file, section, key, "", 259);
  std::string dir = value.empty() ? ProgramDataDir() + std::string(default_name) : value;
  dir = fs::WithSlash(dir);
  // Only a default directory is created, and only for callers passing create. A configured path is
  // used exactly as given.
  if (create && value.empty()) (void)fs::MakeDirs(dir);
  return dir;
}

}  // namespace

std::string ProgramDataDir() { return userstore::ProgramDataDir(); }
std::string PrivateDataDir() { return userstore::PrivateDataDir(); }
std::string SmppSessionFlagDir() { return PrivateDataDir() + "SMPPData/ActiveUsers/"; }
std::string LogDir() { return userstore::LogDir(); }
std::string DebugLogDir() { return userstore::DebugLogDir(); }

std::string QueueDir() { return Configured("QDir", "Q", false); }
std::string BulkQueueDir() { return Configured("BulkQDir", "BULKQ", true); }
std::string InboundDir() { return Configured("SmsInDir", "SMS-IN", false); }
std::string MmsInboundDir() { return Configured("MMSDir", "MMS-IN", true); }
std::string UsersDir() { return Configured("UsersDir", "USERS", false); }
std::string MmscDataDir() {
  return Configured("DataDir", "MMSCDATA", true, userstore::IniFile::kMmsc, "MMSC");
}

std::string MailOutDir() { return ProgramDataDir() + "MMSCOUT/"; }

std::string VaspQueueDir() {
  return Configured("VASPQDir", "VASPQ", false, userstore::IniFile::kMmsc, "MMSC");
}

std::string SafeAccountName(std::string_view account) {
  std::string name(account);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  // Replacement runs before this check, so "a/b" gives "a_b", ".." gives "_.." and "" gives "_".
  // None of them can be a step upward.
  if (name == "." || name == ".." || name.empty()) name.insert(name.begin(), '_');
  return name;
}

std::string AccountDir(std::string_view account) {
  // Neither UsersDir nor the account directory is created here; callers that write must make them.
  return UsersDir() + SafeAccountName(account) + "/";
}

std::string AccountQueueDir(std::string_view account) { return AccountDir(account) + "Q/"; }

}  // namespace kel::core
