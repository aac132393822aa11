// Files that send requests name by a parameter (settings documents, ring
// tones): looked up in one folder under the data root, the requesting
// user's own "<folder>/<user>/" first, then "<folder>/" itself.
//
// The requested name is one file name: no '/', '\', wildcard, control
// character or leading '.', at most 99 characters, matched ignoring case,
// with `extension` added when it has none. A file over `max_octets` is never
// read. Refusals name the file with `label` ("OTA settings file not found:
// x") for the invalid-parameter page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel::http {

struct StoredFileKind {
  std::string_view folder;     // "OTA"
  std::string_view label;      // "OTA settings file"
  std::string_view extension;  // ".xml"
  size_t max_octets;
};

// The file's text, or nullopt with *failure.
std::optional<std::string> ReadStoredFile(const StoredFileKind& kind, const std::string& user,
                                          std::string_view name, std::string* failure);

}  // namespace kel::http
