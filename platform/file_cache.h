// The content of a small file that is read often and changes rarely (a page
// template): kept in memory and read again only when the file's identity,
// size or modification time changes. Each use costs one stat(), or none when
// the file was looked at less than `recheck_ms` ago (a change is then
// noticed that much later). A reader that keeps something made from the
// content (a parsed template) can tell a change by the shared content's
// address: a read of the file always makes a new one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files.h"

namespace kel {

class FileCache {
 public:
  explicit FileCache(uint32_t recheck_ms = 0) : recheck_ms_(recheck_ms) {}

  // The current content of `path` (one path at a time: another path
  // replaces what is kept); false when it cannot be read.
  bool Get(const std::string& path, std::string* out);
  // The same without a copy: null when the file cannot be read.
  std::shared_ptr<const std::string> Content(const std::string& path);

 private:
  // The kept answer for `path` when it was looked at recently enough.
  bool Recent(const std::string& path, uint32_t now) const;

  const uint32_t recheck_ms_;
  std::mutex mu_;
  std::string path_;                            // guarded by mu_
  bool valid_ = false;                          // guarded by mu_
  bool looked_ = false;                         // guarded by mu_; looked_at_ holds a time
  uint32_t looked_at_ = 0;                      // guarded by mu_; tick of the last stat()
  fs::FileStamp stamp_;                         // guarded by mu_
  std::shared_ptr<const std::string> content_;  // guarded by mu_; null unless valid_
};

}  // namespace kel
