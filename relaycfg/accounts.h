// Account management from the command line:
//
//   relaycfg /LISTUSERS
//   relaycfg /ADDUSER <name> [Field=value ...]      (asks for the password)
//   relaycfg /MODIFYUSER <name> Field=value ...
//   relaycfg /SETPASSWORD <name>                    (asks for the password)
//   relaycfg /DELETEUSER <name>
//   relaycfg /SETADMINPASSWORD [<name>]             (asks for the password)
//
// Fields are the account record's, by name (FullName, MessageLimitPerDay,
// EnableWebLogin, EnableSmppLogin, ...; kAccountFields lists them); flags
// take the settings' yes/no rule. The password is read by ReadPassword(),
// never from an argument: "Password=..." is refused. Changes go through the
// user store as the data root's owner, so a running service sees them on its
// next look-up. With "SQLStoreConnection" set in [RELAYCFG] the accounts
// are the ones the service keeps in the SQL store (libsqlstore.so), and
// the switches read and change them there. /SETADMINPASSWORD writes the web administrator's name
// ("AdminUser", when given) and password (as a salted hash,
// "AdminPassword") into [RELAYCFG] of RELAYCFG.INI. Results go to standard
// output, errors to standard error; the exit code is 0 on success and 1 on
// any error.
#pragma once

#include <string>
#include <vector>

namespace kel::relaycfg {

// The account switches without their "/" or "-" ("ADDUSER" ...).
const std::vector<const char*>& AccountSwitches();

// Carries out the account switch found at args[at]; the arguments after it
// are its operands. Returns the exit code.
int RunAccountCommand(const std::vector<std::string>& args, size_t at,
                      const std::string& data_root);

}  // namespace kel::relaycfg
