/*
 * Resolves a requested name to one stored file and reads it. The name is checked first, then
 * looked up ignoring case in the user's folder and then the shared folder. Only a regular file
 * within the size limit is read, and every refusal fills *failure and yields nullopt.
 */
#include "service/http/send/stored_files.h"

#include <sys/stat.h>

#include <vector>

#include "platform/files.h"
#include "service/core/paths.h"

namespace kel::http {
namespace {

constexpr size_t kNameMax = 99;

bool SafeFileName(std::string_view name) {
  // Bytes from 128 up pass this check, so UTF-8 names are allowed; the leading-dot rule also
  // refuses "." and "..".
  if (name.empty() || name.size() > kNameMax || name.front() == '.') return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '*' || c == '?' || static_cast<unsigned char>(c) < 32)
      return false;
  return true;
}

// The path of `name` in `dir` matched ignoring case, or "".
std::string FindIn(const std::string& dir, std::string_view name) {
  std::vector<std::string> names;
  // A listing failure counts as not found; when several case variants match, the first one listed
  // is used.
  if (!fs::ListDir(dir, name, fs::EntryKind::kFile, &names).ok() || names.empty()) return "";
  return dir + names.front();
}

std::string FindStoredFile(const StoredFileKind& kind, const std::string& user,
                           std::string_view name) {
  std::string root = core::ProgramDataDir() + std::string(kind.folder) + "/";
  std::vector<std::string> dirs;
  if (!user.empty()) dirs.push_back(root + core::SafeAccountName(user) + "/");
  dirs.push_back(root);
  // The extension is tried only for names without any dot: for the OTA kind, "Apn" tries Apn and
  // then Apn.xml in OTA/<user>/, then both in OTA/.
  bool add_extension = name.find('.') == std::string_view::npos;
  for (const std::string& dir : dirs) {
    if (std::string path = FindIn(dir, name); !path.empty()) return path;
    if (!add_extension) continue;
    if (std::string path = FindIn(dir, std::string(name) + std::string(kind.extension));
        !path.empty())
      return path;
  }
  return "";
}

}  // namespace

std::optional<std::string> ReadStoredFile(const StoredFileKind& kind, const std::string& user,
                                          std::string_view name, std::string* failure) {
  std::string label(kind.label), shown(name);
  if (!SafeFileName(name)) {
    *failure = "Invalid " + label + " name: " + shown;
    return std::nullopt;
  }
  std::string path = FindStoredFile(kind, user, name);
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *failure = label + " not found: " + shown;
    return std::nullopt;
  }
  std::string text;
  // The size is checked before reading and again after it, since the file can change between stat
  // and the read.
  if (static_cast<size_t>(st.st_size) > kind.max_octets) {
    *failure = label + " too large: " + shown;
  } else if (!fs::ReadFile(path, &text).ok() || text.size() > kind.max_octets) {
    *failure = label + " cannot be read: " + shown;
  } else {
    return text;
  }
  return std::nullopt;
}

}  // namespace kel::http
