// Readers the integration tests share for what the service wrote under its
// data root: the inbound queue's files, a key of a message file, and the
// daily outbound logs.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace kel::testing {

// name -> content of the files under "SMS-IN/" whose extension is `ext`
// (ignoring case). The inbound threads process ".in" and ".rec" files as
// they arrive; a message that no command or account wants is kept as a
// ".SMS" copy of the stored bytes, which counts for both.
inline std::map<std::string, std::string> InboundFiles(const std::string& home,
                                                       const std::string& ext) {
  std::map<std::string, std::string> out;
  bool processed_too = ext == "in" || ext == "rec";
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home + "SMS-IN/", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string found = it->path().extension().string();
    if (!it->is_regular_file() ||
        !(EqualsNoCase(found, "." + ext) || (processed_too && found == ".SMS")))
      continue;
    std::string text;
    (void)fs::ReadFile(it->path().string(), &text);
    out[it->path().filename().string()] = text;
  }
  return out;
}

// The first content that holds `needle`, or "".
inline std::string WithText(const std::map<std::string, std::string>& files,
                            const std::string& needle) {
  for (const auto& [name, content] : files)
    if (content.find(needle) != std::string::npos) return content;
  return "";
}

// The value of `key=` in a message file's text, or "<none>".
inline std::string FileKey(const std::string& content, const std::string& key) {
  size_t at = content.find("\r\n" + key + "=");
  if (at == std::string::npos) return "<none>";
  at += key.size() + 3;
  return content.substr(at, content.find("\r\n", at) - at);
}

// path -> content of the outbound queue's message files (".req", any case)
// anywhere under "Q/".
inline std::map<std::string, std::string> OutboundQueueFiles(const std::string& home) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home + "Q/", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || !EqualsNoCase(it->path().extension().string(), ".req")) continue;
    std::string text;
    (void)fs::ReadFile(it->path().string(), &text);
    out[it->path().string()] = text;
  }
  return out;
}

// Every daily outbound log in date order (a run may cross midnight).
inline std::string OutboundLogs(const std::string& home) {
  std::vector<std::string> names;
  (void)fs::ListDir(home, "SMSOUT-*.LOG", fs::EntryKind::kFile, &names);
  std::sort(names.begin(), names.end());
  std::string text, part;
  for (const std::string& name : names)
    if (fs::ReadFile(home + name, &part).ok()) text += part;
  return text;
}

}  // namespace kel::testing
