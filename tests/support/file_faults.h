// Makes file operations under a directory fail for the life of the object,
// as a full disk would: the nth and every later operation of one kind whose
// path starts with the prefix fails with the given errno (ENOSPC unless
// told). Lifting the fault (Clear() or the destructor) lets them through again.
#pragma once

#include <errno.h>

#include <atomic>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace kel::testing {

class FileFaults {
 public:
  FileFaults(fs::FileOp op, std::string prefix, int nth = 1, int error = ENOSPC)
      : op_(op), prefix_(std::move(prefix)), nth_(nth), error_(error) {
    fs::SetFileFaultHook([this](fs::FileOp op, std::string_view path) {
      if (op != op_ || !path.starts_with(prefix_)) return 0;
      int seen = ++seen_;
      if (seen < nth_) return 0;
      ++failed_;
      return error_;
    });
  }
  ~FileFaults() { Clear(); }
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  void Clear() { fs::SetFileFaultHook({}); }
  // How many operations were made to fail so far.
  int failed() const { return failed_.load(); }

 private:
  fs::FileOp op_;
  std::string prefix_;
  int nth_;
  int error_;
  std::atomic<int> seen_{0};
  std::atomic<int> failed_{0};
};

}  // namespace kel::testing
