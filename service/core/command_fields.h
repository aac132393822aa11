// Commands the gateway runs for a message or a file (2-way commands, the
// callback for a received MMS): "@@NAME@@" fields filled into a URL or
// program command, and the environment the program gets.
//
// Fields are written "@@NAME@@" (any letter case) and replaced in one pass,
// so a value is never read again as a field. In a URL or mailto command the
// values are percent-encoded. A program command is first split into its
// arguments and the fields are replaced inside each argument after the
// program name; the program is started without a shell, so a field can
// only ever add text to an argument the configuration already has.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::core {

// Name (without the "@@") and value of each field.
using CommandFields = std::vector<std::pair<std::string_view, std::string>>;

// Percent-encoding of URL commands: every octet but letters, digits and
// ` $ ' ( ) - . / : = @ [ ] ^ _ { | } ~ becomes "%XX".
std::string UrlEncodeValue(std::string_view value);

// The fields replaced in `command` (values encoded when `encode`), cut at
// 8191 characters.
std::string FillCommand(std::string_view command, const CommandFields& fields, bool encode);

// A program command as its argument vector: split, then filled argument by
// argument (never the program name).
std::vector<std::string> ProgramArguments(std::string_view command, const CommandFields& fields);

// The whole environment of a program the gateway starts: PATH and LANG (the
// service's, else "/usr/local/bin:/usr/bin:/bin" and "C.UTF-8") and
// RELAY_HOME (the data root); nothing else of the service's environment.
std::vector<std::string> ProgramEnvironment();

}  // namespace kel::core
