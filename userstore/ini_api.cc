// The configuration calls: C exports and their C++ counterparts.
//
// Reads copy from the cached file under its lock (no allocation on the C
// path). Writes check their arguments first: a section, key or value that
// could change the structure of the file (a line break, a ']' in a section
// name, a '=' in a key) is refused, so text from a request can never add
// other keys or sections.

#include <string>
#include <utility>
#include <vector>

#include "userstore/ini_store.h"
#include "userstore/internal.h"
#include "userstore/userstore.h"

namespace userstore {
namespace {

using ini::IniData;

// Copies the stored value, or def (empty when null), into the caller's buffer while ini::WithData
// holds the data. It returns the characters copied, without the terminator: a 10-character value
// in a buffer of size 4 comes back as its first 3 and returns 3. A null section or key reads as
// absent, so the default is copied.
unsigned GetString(IniFile file, const char* section, const char* key, const char* def,
                   char* buffer, unsigned size) {
  // A null or zero-sized buffer gets nothing, not even a terminator.
  if (buffer == nullptr || size == 0) return 0;
  unsigned copied = 0;
  ini::WithData(file, [&](const IniData& data) {
    const std::string* value =
        (section != nullptr && key != nullptr) ? data.Find(section, key) : nullptr;
    copied = internal::CopyToBuffer(
        value ? std::string_view(*value) : std::string_view(def ? def : ""), buffer, size);
  });
  return copied;
}

// Returns true on success. Otherwise it reports one line such as "user store: cannot set [sms]
// port in <path>: <message>", drops the " in <path>" part when the file has no path, and returns
// false.
bool Report(IniFile file, std::string_view what, const kel::Status& st) {
  if (st.ok()) return true;
  std::string path = ini::PathOf(file);
  internal::ReportError("user store: cannot " + std::string(what) +
                        (path.empty() ? std::string() : " in " + path) + ": " + st.message());
  return false;
}

// Gives "[section] key", or just "[section]" for the empty key that DeleteSection passes.
std::string Describe(std::string_view section, std::string_view key) {
  std::string out = std::string(1, '[').append(section).append("]");
  if (!key.empty()) out.append(1, ' ').append(key);
  return out;
}

bool SetValue(IniFile file, std::string_view section, std::string_view key,
              std::string_view value) {
  std::string what = "set " + Describe(section, key);
  // The checks run in order, and only the first failure is reported. The file is edited only when
  // section, key and value all pass.
  kel::Status st = ini::CheckSection(section);
  if (st.ok()) st = ini::CheckKey(key);
  if (st.ok()) st = ini::CheckValue(value);
  if (st.ok()) {
    st = ini::Edit(file, [&](std::vector<ini::Line>* lines) {
      return ini::SetValue(lines, section, key, value);
    });
  }
  return Report(file, what, st);
}

bool DeleteKey(IniFile file, std::string_view section, std::string_view key) {
  std::string what = "delete " + Describe(section, key);
  // A deletion checks section and key; there is no value to check.
  kel::Status st = ini::CheckSection(section);
  if (st.ok()) st = ini::CheckKey(key);
  if (st.ok()) {
    st = ini::Edit(
        file, [&](std::vector<ini::Line>* lines) { return ini::DeleteKey(lines, section, key); });
  }
  return Report(file, what, st);
}

bool DeleteSection(IniFile file, std::string_view section) {
  std::string what = "delete " + Describe(section, "");
  kel::Status st = ini::CheckSection(section);
  if (st.ok()) {
    st = ini::Edit(
        file, [&](std::vector<ini::Line>* lines) { return ini::DeleteSection(lines, section); });
  }
  return Report(file, what, st);
}

// The null arguments choose the operation: no key deletes the whole section, and no value deletes
// just that key. A null section is reported and returns 0.
int WriteString(IniFile file, const char* section, const char* key, const char* value) {
  if (section == nullptr) return Report(file, "write", kel::Status::Error(EINVAL, "no section"));
  if (key == nullptr) return DeleteSection(file, section);
  if (value == nullptr) return DeleteKey(file, section, key);
  return SetValue(file, section, key, value);
}

}  // namespace

// Unlike GetString, this returns a std::string and cuts either the value or the default to
// max_chars bytes. substr accepts a max_chars larger than the text, so a large maximum keeps the
// whole value.
std::string IniGet(IniFile file, std::string_view section, std::string_view key,
                   std::string_view def, size_t max_chars) {
  std::string out;
  ini::WithData(file, [&](const IniData& data) {
    const std::string* value = data.Find(section, key);
    std::string_view v = value ? std::string_view(*value) : def;
    out.assign(v.substr(0, max_chars));
  });
  return out;
}

bool IniSet(IniFile file, std::string_view section, std::string_view key, std::string_view value) {
  return SetValue(file, section, key, value);
}

bool IniDeleteKey(IniFile file, std::string_view section, std::string_view key) {
  return DeleteKey(file, section, key);
}

bool IniDeleteSection(IniFile file, std::string_view section) {
  return DeleteSection(file, section);
}

std::vector<std::string> IniSectionNames(IniFile file) {
  std::vector<std::string> names;
  // The names are copied out inside the callback, so the caller keeps no reference into the cached
  // data after it returns.
  ini::WithData(file, [&](const IniData& data) { names = data.SectionNames(); });
  return names;
}

std::vector<std::pair<std::string, std::string>> IniSection(IniFile file,
                                                            std::string_view section) {
  std::vector<std::pair<std::string, std::string>> entries;
  ini::WithData(file, [&](const IniData& data) {
    // An absent section leaves the result empty, the same as a section with no keys.
    if (const auto* found = data.Section(section)) entries = *found;
  });
  return entries;
}

std::string IniPath(IniFile file) { return ini::PathOf(file); }

uint64_t IniVersion(IniFile file) { return ini::Version(file); }

}  // namespace userstore

using userstore::IniFile;
using userstore::internal::NoThrow;
using userstore::internal::NoThrowVoid;

extern "C" {

// A null path is passed on as the empty string.
US_API void SMSIniSetFilename(const char* path) {
  NoThrowVoid([&] { userstore::ini::SetPath(IniFile::kMain, path ? path : ""); });
}
US_API void MMSCIniSetFilename(const char* path) {
  NoThrowVoid([&] { userstore::ini::SetPath(IniFile::kMmsc, path ? path : ""); });
}
US_API void SharedVolumeIniSetFilename(const char* path) {
  NoThrowVoid([&] { userstore::ini::SetPath(IniFile::kSharedVolume, path ? path : ""); });
}

// The three readers differ only in the file they read.
US_API unsigned SMSIniGetProfileString(const char* section, const char* key, const char* def,
                                       char* buffer, unsigned size) {
  return NoThrow(
      0u, [&] { return userstore::GetString(IniFile::kMain, section, key, def, buffer, size); });
}
US_API unsigned MMSCIniGetProfileString(const char* section, const char* key, const char* def,
                                        char* buffer, unsigned size) {
  return NoThrow(
      0u, [&] { return userstore::GetString(IniFile::kMmsc, section, key, def, buffer, size); });
}
US_API unsigned SharedVolumeIniGetProfileString(const char* section, const char* key,
                                                const char* def, char* buffer, unsigned size) {
  return NoThrow(0u, [&] {
    return userstore::GetString(IniFile::kSharedVolume, section, key, def, buffer, size);
  });
}

// Returns WriteString's result: 1 on success, and 0 on any refusal or failure.
US_API int SMSIniWriteProfileString(const char* section, const char* key, const char* value) {
  return NoThrow(0, [&] { return userstore::WriteString(IniFile::kMain, section, key, value); });
}
US_API int MMSCIniWriteProfileString(const char* section, const char* key, const char* value) {
  return NoThrow(0, [&] { return userstore::WriteString(IniFile::kMmsc, section, key, value); });
}

}  // extern "C"
