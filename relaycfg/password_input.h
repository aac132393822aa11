// Reading a password for the account commands: from the terminal without
// echo (asked twice, both must match), or, when standard input is not a
// terminal, as its first line (so scripts can pipe one in). Never from the
// command line, where every user's `ps` would show it.
#pragma once

#include <optional>
#include <string>

namespace kel::relaycfg {

// nullopt with *error when no password could be read or the two entries
// differ. A trailing CR and LF are not part of the password.
std::optional<std::string> ReadPassword(const std::string& account, std::string* error);

}  // namespace kel::relaycfg
