#include "service/queue/queue_walk.h"

#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/paths.h"
#include "service/core/threads.h"
#include "service/queue/queue_compact.h"
#include "service/queue/queue_dirs.h"

namespace kel::queue {
namespace {

// An empty sub-queue goes once nothing was created or removed in it for this
// long. Left in place, every pass would list it again: thousands of drained
// per-user folders make an idle queue cost as much as a busy one. The wait
// keeps a folder that a writer has just made (and is about to fill) alive.
constexpr int64_t kEmptySubQueueGraceSeconds = 10;

bool SkipMms(std::string_view subqueue) { return IsMmsSubQueue(subqueue); }
bool SkipKept(std::string_view subqueue) { return EqualsNoCase(subqueue, kKeptSubQueue); }

}  // namespace

std::vector<std::string> SortedEntries(const std::string& dir, std::string_view pattern,
                                       fs::EntryKind kind) {
  std::vector<std::string> names;
  (void)fs::ListDir(dir, pattern, kind, &names);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsMmsSubQueue(std::string_view subqueue) {
  return StartsWithNoCase(subqueue, kMmsSubQueuePrefix);
}

Status QueueWalk::Open(const std::string& root, std::string_view pattern, Options options) {
  Close();
  root_ = fs::WithSlash(root);
  pattern_ = std::string(pattern);
  options_ = options;
  // One listing gives the root's files and its sub-queues.
  std::vector<std::string> dirs;
  Status st = fs::ListFilesAndDirs(root_, pattern_, &root_files_, &dirs);
  if (!st.ok()) return st;
  subqueues_.reserve(dirs.size() + 1);
  subqueues_.emplace_back();  // the root itself
  for (std::string& d : dirs)
    if (options_.leave_out.empty() || !EqualsNoCase(d, options_.leave_out))
      subqueues_.push_back(std::move(d));
  // A drained root that a backlog left large is replaced by a fresh one.
  if (options_.remove_empty && root_files_.empty() && subqueues_.size() == 1)
    (void)CompactQueueRoot(root_, options_.leave_out);
  return Status::Ok();
}

bool QueueWalk::EnterNextSubQueue() {
  while (next_subqueue_ < subqueues_.size()) {
    subqueue_ = subqueues_[next_subqueue_++];
    files_.clear();
    next_file_ = 0;
    if (subqueue_.empty()) {
      files_ = std::move(root_files_);
      root_files_.clear();
    } else if (!fs::ListDir(root_ + subqueue_ + "/", pattern_, fs::EntryKind::kFile, &files_)
                    .ok()) {
      continue;
    }
    if (!files_.empty()) return true;
    if (!subqueue_.empty()) RemoveIfStale(subqueue_);
  }
  files_.clear();
  return false;
}

void QueueWalk::RemoveIfStale(const std::string& subqueue) {
  if (!options_.remove_empty) return;
  std::string dir = root_ + subqueue;
  int64_t changed = 0;
  if (!fs::ModifyTime(dir, &changed)) return;
  if (UnixNow() - changed > kEmptySubQueueGraceSeconds) (void)fs::RemoveEmptyDir(dir);
}

bool QueueWalk::Next(std::string* relative) {
  for (;;) {
    if (next_file_ < files_.size()) {
      const std::string& name = files_[next_file_++];
      *relative = subqueue_.empty() ? name : subqueue_ + "/" + name;
      return true;
    }
    if (!EnterNextSubQueue()) return false;
  }
}

void QueueWalk::SkipRestOfSubQueue() { next_file_ = files_.size(); }

void QueueWalk::Close() {
  subqueues_.clear();
  root_files_.clear();
  files_.clear();
  next_subqueue_ = 0;
  next_file_ = 0;
  subqueue_.clear();
}

QueueWalk::Options InboundWalkOptions() { return QueueWalk::Options{.leave_out = kKeptSubQueue}; }

size_t CountQueueFiles(const std::string& root, std::string_view pattern,
                       bool (*skip)(std::string_view subqueue), bool stop_on_flag) {
  std::string base = fs::WithSlash(root);
  std::vector<std::string> dirs, files;
  size_t count = 0;
  if (fs::ListDir(base, pattern, fs::EntryKind::kFile, &files).ok()) count += files.size();
  if (!fs::ListDir(base, "*", fs::EntryKind::kDirectory, &dirs).ok()) return count;
  for (const std::string& d : dirs) {
    if (stop_on_flag && core::StopRequested()) break;
    if (skip && skip(d)) continue;
    if (fs::ListDir(base + d + "/", pattern, fs::EntryKind::kFile, &files).ok())
      count += files.size();
  }
  return count;
}

QueueSizes CountQueues() {
  QueueSizes sizes;
  sizes.outbound = static_cast<unsigned>(CountQueueFiles(core::QueueDir(), "*.REQ", SkipMms));
  std::string inbound = core::InboundDir();
  sizes.inbound = static_cast<unsigned>(CountQueueFiles(inbound, "*.IN", SkipKept) +
                                        CountQueueFiles(inbound, "*.REC", SkipKept));
  sizes.receipts = static_cast<unsigned>(CountQueueFiles(inbound, "*.RCT", SkipKept));
  return sizes;
}

unsigned CountOutboundFiles() {
  return static_cast<unsigned>(CountQueueFiles(core::QueueDir(), "*.REQ", nullptr, true));
}

}  // namespace kel::queue
