/*
 * Keeps one file's content in memory. Content trusts a recent lookup, and otherwise runs stat and
 * reads the file again only when its stamp has changed. The bytes are shared through a shared_ptr,
 * and Get copies them.
 */
#include "platform/file_cache.h"

#include <sys/stat.h>

#include "platform/clock.h"
#include "platform/files.h"

namespace kel {

bool FileCache::Recent(const std::string& path, uint32_t now) const {
  // A recheck_ms_ of 0 turns this shortcut off, so every call runs stat.
  return recheck_ms_ != 0 && looked_ && path == path_ && TickElapsed(now, looked_at_) < recheck_ms_;
}

bool FileCache::Get(const std::string& path, std::string* out) {
  std::shared_ptr<const std::string> content = Content(path);
  if (content) *out = *content;
  return content != nullptr;
}

std::shared_ptr<const std::string> FileCache::Content(const std::string& path) {
  uint32_t now = TickMs();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Recent(path, now)) return content_;
  }
  // stat runs without the lock, so two callers may both look, and the later one's result is
  // stored.
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  fs::FileStamp stamp = fs::StampOf(st);
  std::lock_guard<std::mutex> lock(mu_);
  // This is computed before path_ is overwritten, so a switch to another path always reads the
  // file again.
  bool same = valid_ && path == path_ && stamp == stamp_;
  path_ = path;
  looked_ = true;
  looked_at_ = now;
  if (!exists) {
    valid_ = false;
    content_.reset();
    return nullptr;
  }
  if (!same) {
    auto content = std::make_shared<std::string>();
    valid_ = fs::ReadFile(path_, content.get()).ok();
    // The old content is dropped before the check, so a failed read leaves null.
    content_.reset();
    if (!valid_) return nullptr;
    content_ = std::move(content);
    stamp_ = stamp;
  }
  return content_;
}

}  // namespace kel
