// The service's base directories. Each comes from a [RELAYCFG] key (at most
// 259 characters) or a default under the program data directory, and ends
// with '/'. Directories are created when first asked for only where noted;
// queue writers create theirs on demand when a file cannot be created.
#pragma once

#include <string>
#include <string_view>

namespace kel::core {

std::string ProgramDataDir();  // ends with '/'
std::string PrivateDataDir();
std::string LogDir();
std::string DebugLogDir();

std::string QueueDir();       // "QDir", default "Q"
std::string BulkQueueDir();   // "BulkQDir", default "BULKQ" (created)
std::string InboundDir();     // "SmsInDir", default "SMS-IN"
std::string MmsInboundDir();  // "MMSDir", default "MMS-IN" (created)
std::string UsersDir();       // "UsersDir", default "USERS"
std::string MmscDataDir();    // [MMSC] "DataDir" of MMSC.INI, default "MMSCDATA" (created)
std::string VaspQueueDir();   // [MMSC] "VASPQDir" of MMSC.INI, default "VASPQ"
std::string MailOutDir();     // "MMSCOUT": e-mail files ("*.RFC") for the mail relay
// The SMPP server's session flags: one file per bound session, named after
// the peer, port, bind kind and account and ending in ".FLG", held with a
// shared lock while the session lasts (PrivateDataDir() + "SMPPData/ActiveUsers/").
inline constexpr std::string_view kSmppSessionFlagPattern = "*.FLG";
std::string SmppSessionFlagDir();

// An account name made safe as one path component: '/', '\\' and NUL become
// '_', and ".", ".." and "" get a leading '_'. Account names come from
// requests and message files, so they must never climb out of UsersDir().
std::string SafeAccountName(std::string_view account);
// UsersDir() + SafeAccountName(name) + '/'.
std::string AccountDir(std::string_view account);
// AccountDir(account) + "Q/".
std::string AccountQueueDir(std::string_view account);

}  // namespace kel::core
