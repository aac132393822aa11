// The content of a small file that is read often and changes rarely (a page
// template): kept in memory and read again only when the file's identity,
// size or modification time changes, so each use costs one stat().
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

namespace kel {

class FileCache {
 public:
  // The current content of `path` (one path at a time: another path
  // replaces what is kept); false when it cannot be read.
  bool Get(const std::string& path, std::string* out);

 private:
  std::mutex mu_;
  std::string path_;      // guarded by mu_
  bool valid_ = false;    // guarded by mu_
  dev_t dev_ = 0;         // guarded by mu_
  ino_t ino_ = 0;         // guarded by mu_
  off_t size_ = 0;        // guarded by mu_
  int64_t mtime_ns_ = 0;  // guarded by mu_
  std::string content_;   // guarded by mu_
};

}  // namespace kel
