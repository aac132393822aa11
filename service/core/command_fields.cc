/*
 * Fills "@@NAME@@" fields of configured commands with message values and builds what a started
 * program receives. FillCommand makes a single left-to-right pass over the command.
 * ProgramArguments splits the command and fills each argument after the first without encoding.
 * ProgramEnvironment does not use the fields.
 */
#include "service/core/command_fields.h"

#include <cstdlib>

#include "platform/process.h"
#include "platform/text.h"
#include "service/core/paths.h"

namespace kel::core {

namespace {

constexpr size_t kMaxFilled = 8191;

bool KeepsUnencoded(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("`$'()-./:=@[]^_{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string UrlEncodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (KeepsUnencoded(c)) {
      out += ch;
    } else {
      out += '%';
      out += HexEncode(std::string_view(&ch, 1));
    }
  }
  return out;
}

std::string FillCommand(std::string_view command, const CommandFields& fields, bool encode) {
  std::string out;
  size_t i = 0;
  while (i < command.size()) {
    bool replaced = false;
    // Fields are tried in vector order, and the first name that matches case-insensitively between
    // two "@@" wins; for field "TO" in "x@@to@@y", len is 6 and i jumps from 1 to 7, so the
    // inserted value is never rescanned.
    if (command.compare(i, 2, "@@") == 0) {
      for (const auto& [name, value] : fields) {
        size_t len = name.size() + 4;
        if (i + len > command.size() || command.compare(i + 2 + name.size(), 2, "@@") != 0 ||
            !EqualsNoCase(command.substr(i + 2, name.size()), name))
          continue;
        out += encode ? UrlEncodeValue(value) : value;
        i += len;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += command[i++];
    // Copying stops once 8191 characters are out; a value that overshoots is cut back by the
    // resize below.
    if (out.size() >= kMaxFilled) break;
  }
  if (out.size() > kMaxFilled) out.resize(kMaxFilled);
  return out;
}

std::vector<std::string> ProgramArguments(std::string_view command, const CommandFields& fields) {
  std::vector<std::string> argv = SplitCommandLine(command);
  for (size_t i = 1; i < argv.size(); ++i) argv[i] = FillCommand(argv[i], fields, false);
  return argv;
}

std::vector<std::string> ProgramEnvironment() {
  auto value = [](const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return std::string(name) + "=" + (v != nullptr && *v != '\0' ? v : fallback);
  };
  return {value("PATH", "/usr/local/bin:/usr/bin:/bin"), value("LANG", "C.UTF-8"),
          "RELAY_HOME=" + ProgramDataDir()};
}

}  // namespace kel::core
