/*
 * Fills the unit template's @...@ placeholders after refusing any argument with characters systemd
 * would split or expand; directories lose their trailing slashes, and the Documentation line is
 * dropped.
 */
#include "relaycfg/unit_file.h"

#include "packaging/unit_template.h"
#include "platform/install_paths.h"

namespace kel::relaycfg {
namespace {

// Searching resumes after the inserted text, so text that contains `from` is not replaced again:
// "a" with from "a" and to "aa" gives "aa" and stops.
void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

// "/opt/kel/" becomes "/opt/kel"; a lone "/" stays "/".
std::string WithoutSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Bytes 128 and above pass, so UTF-8 paths are accepted.
bool PlainUnitPath(std::string_view path) {
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '%' || c == '\\' || c == '"' || c == '\'' || c == ';')
      return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> UnitText(const std::string& program_dir, const std::string& data_root,
                                    const std::string& user) {
  if (!PlainUnitPath(program_dir) || !PlainUnitPath(data_root) || !PlainUnitPath(user))
    return std::nullopt;
  std::string unit = packaging::kUnitTemplate;
  ReplaceAll(&unit, "@KEL_DISPLAY_NAME@", "Kel SMS/MMS Gateway");
  ReplaceAll(&unit, "Documentation=file://@KEL_DOC_DIR@/README.md\n", "");
  ReplaceAll(&unit, "@KEL_USER@", user);
  ReplaceAll(&unit, "@KEL_GROUP@", user);
  ReplaceAll(&unit, "@KEL_SUPPLEMENTARY_GROUPS@", install::kSupplementaryGroups);
  ReplaceAll(&unit, "@KEL_DATA_ROOT@", WithoutSlash(data_root));
  ReplaceAll(&unit, "@KEL_PROGRAM_DIR@", WithoutSlash(program_dir));
  // A build tree under /home must stay readable to the service.
  ReplaceAll(&unit, "@KEL_PROTECT_HOME@", "read-only");
  return unit;
}

}  // namespace kel::relaycfg
